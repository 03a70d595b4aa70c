/*
 * Saves a finished result under a user-chosen path without replacing an existing file. copy_result
 * opens the destination's resolved parent folder and creates a randomly named hidden temporary
 * there. It copies the source into it and fsyncs it, then moves it to the final name with a
 * no-replace rename, falling back to link plus unlink. TemporaryFile removes the temporary on
 * every early return, and only a completed move keeps it.
 */
#include "main/export.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "main/text.h"
#include "media/unique_fd.h"

namespace sablo {
namespace {

constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kCopyFailed = "Unable to save result. Check free disk space.";
constexpr std::string_view kMoveFailed =
    "File already exists or cannot be saved. Choose a new filename.";

using Failure = std::unexpected<std::string>;
Failure fail(std::string_view sentence) {
    return Failure(std::string(sentence));
}

// Set once renameat2 is found missing; later moves go straight to link and unlink.
std::atomic<bool> exclusive_rename_missing{false};

// ".tmp" plus six characters picked from kAlphanumeric by byte modulo 62. An empty string means
// RAND_bytes failed, and create_temporary then gives up.
std::string temporary_name() {
    std::array<unsigned char, 6> bytes{};
    std::string name = ".tmp";
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    for (unsigned char b : bytes) name += kAlphanumeric[b % kAlphanumeric.size()];
    return name;
}

// The temporary file in the folder, owned: removed again unless kept.
class TemporaryFile {
  public:
    TemporaryFile(int folder, std::string name, UniqueFd file)
        : folder_(folder), name_(std::move(name)), file_(std::move(file)) {}
    TemporaryFile(TemporaryFile&&) = default;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    // Removes by name relative to the folder descriptor, which must still be open. copy_result
    // keeps that true by declaring `folder` before `temporary`, so the folder is closed after the
    // temporary is removed.
    ~TemporaryFile() {
        if (!kept_ && file_) ::unlinkat(folder_, name_.c_str(), 0);
    }
    int fd() const { return file_.get(); }
    const std::string& name() const { return name_; }
    void keep() { kept_ = true; }

  private:
    int folder_;
    std::string name_;
    UniqueFd file_;
    bool kept_ = false;
};

std::optional<TemporaryFile> create_temporary(int folder) {
    // O_EXCL makes creation fail on a taken name. Only EEXIST leads to another random name, for up
    // to 65536 tries; any other error ends the attempt.
    for (int attempt = 0; attempt < 65536; ++attempt) {
        std::string name = temporary_name();
        if (name.empty()) return std::nullopt;
        int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);  // whatever the umask
            return TemporaryFile(folder, std::move(name), UniqueFd(fd));
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// Reads in 8,192-byte pieces and loops on short writes. A write returning 0 counts as failure, so
// the inner loop cannot spin.
bool copy_into(int from, int to) {
    std::array<char, 8192> buffer{};
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        const char* data = buffer.data();
        auto left = static_cast<std::size_t>(got);
        while (left > 0) {
            ssize_t put = ::write(to, data, left);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            data += put;
            left -= static_cast<std::size_t>(put);
        }
    }
}

// fsync is retried only on EINTR; the data must reach the disk before the final name appears.
bool flush(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// RENAME_NOREPLACE fails with EEXIST when the name is taken. ENOSYS is remembered so later moves
// skip renameat2, while EINVAL falls back only this time. linkat also refuses an existing name,
// and after it the temporary name is unlinked, leaving the file under the final name.
bool move_exclusive(int folder, const std::string& from, const std::string& to) {
    if (!exclusive_rename_missing.load()) {
        if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno == ENOSYS) exclusive_rename_missing.store(true);
        if (errno != ENOSYS && errno != EINVAL) return false;
    }
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
    ::unlinkat(folder, from.c_str(), 0);
    return true;
}

// A destination without a parent, such as a bare "out.mp4", or the root itself is refused.
// Otherwise the parent goes through resolved_path.
std::optional<std::filesystem::path> canonical_folder(const std::filesystem::path& destination) {
    std::filesystem::path parent = destination.parent_path();
    if (parent.empty() || destination == destination.root_path()) return std::nullopt;
    return resolved_path(parent);
}

}  // namespace

std::expected<void, std::string> copy_result(const std::filesystem::path& destination,
                                             const std::filesystem::path& source) {
    auto folder_path = canonical_folder(destination);
    if (!folder_path) return fail("Invalid output folder");
    // The name is later used relative to the folder descriptor, so the temporary and the move both
    // stay inside the checked folder.
    std::string name = destination.filename().string();
    if (name.empty() || name == "." || name == "..") return fail("Invalid output name");
    UniqueFd folder(::open(folder_path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail("Invalid output folder");

    auto temporary = create_temporary(folder.get());
    if (!temporary) return fail("Unable to save here");
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!from) return fail("Result is unavailable");
    if (!copy_into(from.get(), temporary->fd())) return fail(kCopyFailed);
    if (!flush(temporary->fd())) return fail("Unable to save result");
    if (!move_exclusive(folder.get(), temporary->name(), name)) return fail(kMoveFailed);
    temporary->keep();
    return {};
}

}  // namespace sablo
