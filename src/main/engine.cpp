/*
 * Checks the worker folder against its manifest before the worker may run. verify_engine strips
 * trailing separators from the folder path and reads worker-integrity.json from the folder's
 * parent. It parses the manifest into a key-to-digest map, then has Walk hash every regular file
 * under the folder. The two maps must be equal, so an extra, missing or altered file fails. A
 * symbolic link anywhere fails the walk, other special files are skipped, and every failure is one
 * fixed user sentence.
 */
#include "main/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "main/text.h"
#include "media/unique_fd.h"
#include "sablo/sha256.h"
#include "sablo/strict_json.h"

namespace sablo {
namespace {

constexpr std::string_view kLocateResources = "Unable to locate app resources";
constexpr std::string_view kInvalidManifest = "Invalid engine manifest";
constexpr std::string_view kBuildWorker = "The local engine is missing. Build the worker first.";
constexpr std::string_view kUnableToVerify = "Unable to verify the local engine";
constexpr std::string_view kReinstall = "Engine verification failed. Reinstall Sablo.";
constexpr std::string_view kInvalidPath = "Invalid engine path";
constexpr std::string_view kEngineMissing = "The local engine is missing.";

using Failure = std::unexpected<std::string>;
using DigestMap = std::map<std::string, std::string>;

Failure fail(std::string_view sentence) {
    return Failure(std::string(sentence));
}

// fstat on the open descriptor checks the type of the file actually being read, not whatever the
// path names afterwards.
bool is_regular(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Owns an EVP_MD_CTX freed with EVP_MD_CTX_free; ctx is null when allocation failed, which hash
// checks before use.
struct DigestContext {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

// The walk: depth first, each folder in the system's order, never following a link.
class Walk {
  public:
    // One 65,536-byte read buffer is reused for every file hashed during the walk.
    explicit Walk(std::filesystem::path root) : root_(std::move(root)), buffer_(65536) {}

    // lstat, so a root that is itself a link fails with kReinstall instead of being followed. A
    // root that is a regular file is hashed under the empty key.
    std::expected<DigestMap, std::string> run() {
        struct stat info {};
        if (::lstat(root_.c_str(), &info) != 0) return fail(kUnableToVerify);
        if (auto step = visit(root_, info); !step) return Failure(step.error());
        return std::move(digests_);
    }

  private:
    std::expected<void, std::string> visit(const std::filesystem::path& path,
                                           const struct stat& info) {
        // Entries that are neither links, files nor folders add nothing to the computed map, so a
        // manifest listing one cannot match.
        if (S_ISLNK(info.st_mode)) return fail(kReinstall);
        if (S_ISREG(info.st_mode)) return record(path);
        if (S_ISDIR(info.st_mode)) return descend(path);
        return {};
    }

    std::expected<void, std::string> descend(const std::filesystem::path& folder) {
        std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
        if (!dir) return fail(kUnableToVerify);
        for (;;) {
            // errno is cleared because readdir returns null both at the end and on error; only a
            // changed errno tells the two apart.
            errno = 0;
            dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0) return fail(kUnableToVerify);
                return {};
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            // Measured relative to the open directory with AT_SYMLINK_NOFOLLOW, so a link is
            // reported as a link, which visit then refuses.
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                return fail(kUnableToVerify);
            }
            // Recursion depth follows folder nesting, and the first failure anywhere ends the
            // whole walk.
            if (auto step = visit(folder / name, info); !step) return step;
        }
    }

    std::expected<void, std::string> record(const std::filesystem::path& path) {
        auto digest = hash(path);
        if (!digest) return Failure(digest.error());
        auto key = key_of(path);
        if (!key) return Failure(key.error());
        digests_[*key] = *digest;
        return {};
    }

    std::expected<std::string, std::string> hash(const std::filesystem::path& path) {
        // O_NOFOLLOW and O_NONBLOCK: an entry swapped for a link or a pipe after the walk saw it
        // is neither followed nor waited on, and only a regular file is hashed.
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!file || !is_regular(file.get())) return fail(kUnableToVerify);
        DigestContext digest;
        if (!digest.ctx || EVP_DigestInit_ex(digest.ctx.get(), EVP_sha256(), nullptr) != 1) {
            return fail(kUnableToVerify);
        }
        for (;;) {
            ssize_t got = ::read(file.get(), buffer_.data(), buffer_.size());
            // A read interrupted by a signal is retried; a zero-byte read marks the end of the
            // file.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail(kUnableToVerify);
            if (got == 0) break;
            if (EVP_DigestUpdate(digest.ctx.get(), buffer_.data(), static_cast<std::size_t>(got)) !=
                1) {
                return fail(kUnableToVerify);
            }
        }
        std::array<std::uint8_t, 32> bytes{};
        unsigned int length = 0;
        // SHA-256 yields 32 bytes, and any other length is treated as failure. to_hex turns them
        // into the text compared against the manifest's values.
        if (EVP_DigestFinal_ex(digest.ctx.get(), bytes.data(), &length) != 1 || length != 32) {
            return fail(kUnableToVerify);
        }
        return to_hex(bytes);
    }

    // The key is the path below the root with leading slashes dropped: root /opt/w and file
    // /opt/w/lib/a.so give "lib/a.so". The bytes pass through utf8_lossy, and backslashes become
    // slashes.
    std::expected<std::string, std::string> key_of(const std::filesystem::path& path) const {
        const std::string& full = path.native();
        const std::string& root = root_.native();
        // The worker folder itself, when it is a regular file, has the empty key.
        if (full.size() < root.size() || full.compare(0, root.size(), root) != 0) {
            return fail(kInvalidPath);
        }
        std::string_view relative = std::string_view(full).substr(root.size());
        while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
        std::string key = utf8_lossy(relative);
        for (char& c : key) {
            if (c == '\\') c = '/';
        }
        return key;
    }

    std::filesystem::path root_;
    std::vector<unsigned char> buffer_;
    DigestMap digests_;
};

// The manifest's whole text; none when it cannot be opened or read (a folder among others).
std::optional<std::string> read_manifest(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO placed there, and O_NOCTTY keeps a terminal
    // device from becoming the controlling terminal. The descriptor must then be a regular file.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file || !is_regular(file.get())) return std::nullopt;
    std::string text;
    std::array<char, 8192> buffer{};
    for (;;) {
        ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace

std::expected<std::filesystem::path, std::string> worker_dir(Platform& platform) {
    auto resources = platform.resource_dir();
    if (!resources) return fail(kLocateResources);
    return *resources / "resources" / "worker";
}

// stat follows links, unlike the walk. verify_engine calls this only after a walk that refused
// every link, so there it confirms that sablo-worker exists as a regular file.
bool worker_ready(const std::filesystem::path& worker_folder) {
    struct stat info {};
    return ::stat((worker_folder / "sablo-worker").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A top level that is not an object, or any member that is not a string, fails. An empty object
// parses to an empty map, which verify_engine reports as kBuildWorker.
std::expected<DigestMap, std::string> parse_manifest(std::string_view text) {
    // A key written twice is allowed: the later value counts.
    const auto value = parse_strict(text, RepeatedKeys::later_counts);
    if (!value || !value->is_object()) return fail(kInvalidManifest);
    DigestMap map;
    for (const auto& [key, member] : value->items()) {
        if (!member.is_string()) return fail(kInvalidManifest);
        map[key] = member.get<std::string>();
    }
    return map;
}

std::expected<std::filesystem::path, std::string> verify_engine(
    const std::filesystem::path& worker_folder) {
    // Strips trailing separators so "/a/worker/" becomes "/a/worker" and parent_path names the
    // folder holding the manifest. A path with no relative part, such as "/", is refused.
    std::filesystem::path folder = worker_folder;
    while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
    if (!folder.has_relative_path()) return fail(kInvalidManifest);
    auto text = read_manifest(folder.parent_path() / "worker-integrity.json");
    // A manifest that is unreadable or not valid UTF-8 is reported as an unbuilt worker, not as an
    // invalid manifest.
    if (!text || !is_valid_utf8(*text)) return fail(kBuildWorker);
    auto manifest = parse_manifest(*text);
    if (!manifest) return Failure(manifest.error());
    if (manifest->empty()) return fail(kBuildWorker);
    auto computed = Walk(folder).run();
    if (!computed) return Failure(computed.error());
    // Map equality compares keys and digest text exactly, so a manifest key or digest spelled
    // differently from the walk's output fails.
    if (*computed != *manifest) return fail(kReinstall);
    // Catches a folder and manifest that agree with each other but lack the sablo-worker program.
    if (!worker_ready(folder)) return fail(kEngineMissing);
    return folder / "sablo-worker";
}

}  // namespace sablo
