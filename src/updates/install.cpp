#include "updates/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace sablo::updates {
namespace {

constexpr std::string_view kRootName = "Sablo";
constexpr std::string_view kProgramName = "sablo-desktop";

using Failure = std::unexpected<std::string>;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, reporting a failed close (a write that did not reach the file system).
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_;
};

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveDeleter>;

// Removes a folder with everything in it when dropped, unless released.
class FolderOwner {
  public:
    explicit FolderOwner(std::filesystem::path path) : path_(std::move(path)) {}
    FolderOwner(const FolderOwner&) = delete;
    FolderOwner& operator=(const FolderOwner&) = delete;
    ~FolderOwner() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Permission bits only, and no writing for group or others: set-id bits from an archive are
// never kept, and no other local user may change the installed program.
mode_t installed_mode(mode_t mode) {
    return mode & 0755;
}

// The owner keeps write access so that the folder's own entries can follow.
mode_t folder_mode(mode_t mode) {
    return installed_mode(mode) | 0700;
}

// An entry's path as components below `Sablo/`; "." and empty components are dropped.
std::expected<std::vector<std::string>, std::string> entry_components(std::string_view path,
                                                                      const UnpackLimits& limits) {
    if (path.size() > kMaxPathBytes) return Failure("a path too long");
    if (path.starts_with('/')) return Failure("absolute path in the archive");
    std::vector<std::string> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        path = slash == path.npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return Failure("\"..\" in the archive");
        if (part.size() > kMaxNameBytes) return Failure("a name too long");
        parts.emplace_back(part);
        // Sablo/ itself and the names below it.
        if (parts.size() > limits.depth + 1) return Failure("folders nested too deep");
    }
    if (parts.empty() || parts.front() != kRootName) return Failure("archive entry outside Sablo/");
    parts.erase(parts.begin());
    return parts;
}

// A link target stays inside `Sablo/` when it is relative, climbs no higher than the folder,
// and has no ".." after its first ordinary name, so no link it passes through can lead it out.
bool link_stays_inside(std::string_view target, std::size_t depth) {
    if (target.empty() || target.starts_with('/')) return false;
    std::size_t climbs = 0;
    bool descended = false;
    while (!target.empty()) {
        auto slash = target.find('/');
        auto part = target.substr(0, slash);
        target = slash == target.npos ? std::string_view{} : target.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (descended) return false;
            ++climbs;
        } else {
            descended = true;
        }
    }
    return climbs <= depth;
}

// Opens the folder `name` in `parent`, never through a link; with `create`, makes it first when
// it is missing (0755: a folder that the archive only implies).
std::expected<Fd, std::string> enter(int parent, const char* name, bool create) {
    const bool made = create && ::mkdirat(parent, name, 0700) == 0;
    if (create && !made && errno != EEXIST) return Failure("cannot make a folder");
    Fd next(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Failure("a folder in the archive is not a folder");
    if (made && ::fchmod(next.get(), 0755) != 0) return Failure("cannot set a mode");
    return next;
}

// The folder `parts[0, count)` below `root`, opened in one call that passes no link and never
// leaves `root`; where that call is missing, name by name. The error is errno's.
std::expected<Fd, int> open_below(int root, const std::vector<std::string>& parts,
                                  std::size_t count) {
    if (count == 0) {
        Fd same(::dup(root));
        if (!same) return std::unexpected(errno);
        return same;
    }
    std::string path;
    for (std::size_t i = 0; i < count; ++i) (path += parts[i]) += '/';
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    Fd opened(static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how)));
    if (opened) return opened;
    // No such call (an older kernel, or a sandbox that filters it): the walk below.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return std::unexpected(errno);
    Fd current(::dup(root));
    for (std::size_t i = 0; current && i < count; ++i) {
        current = Fd(::openat(current.get(), parts[i].c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!current) return std::unexpected(errno);
    return current;
}

// The folders of the last few entries stay open. Another entry's folder is opened in one call
// from `Sablo/`, and only the names that do not exist yet are made one by one, so the time an
// entry takes grows with its own path and with what it makes, never with how the entries before
// it were laid out (entries taking turns between two deep chains cost about what flat ones do).
class FolderStack {
  public:
    explicit FolderStack(Fd root) : root_(std::move(root)) {}
    [[nodiscard]] int root() const { return root_.get(); }

    // The folder that holds the last of `parts`, made where missing.
    std::expected<int, std::string> parent_of(const std::vector<std::string>& parts) {
        const std::size_t wanted = parts.size() - 1;
        if (wanted == 0) return root_.get();
        std::string key;
        for (std::size_t i = 0; i < wanted; ++i) (key += parts[i]) += '/';
        const auto known = std::ranges::find(recent_, key, &Open::path);
        if (known != recent_.end()) {
            std::rotate(recent_.begin(), known, known + 1);  // the most recent first
            return recent_.front().folder.get();
        }
        auto deepest = deepest_existing(parts, wanted);
        if (!deepest) return Failure(deepest.error());
        auto& [have, folder] = *deepest;
        for (std::size_t i = have; i < wanted; ++i) {
            auto next = enter(folder.get(), parts[i].c_str(), true);
            if (!next) return Failure(next.error());
            folder = std::move(*next);
        }
        if (recent_.size() == kKeptOpen) recent_.pop_back();
        recent_.insert(recent_.begin(), Open{std::move(key), std::move(folder)});
        return recent_.front().folder.get();
    }

  private:
    // The longest of the first `wanted` names that already is a folder, and that folder: tried
    // whole first (the usual case), then found by halving, since every shorter one exists too.
    std::expected<std::pair<std::size_t, Fd>, std::string> deepest_existing(
        const std::vector<std::string>& parts, std::size_t wanted) const {
        auto tried = open_below(root_.get(), parts, wanted);
        if (tried) return std::pair{wanted, std::move(*tried)};
        if (tried.error() != ENOENT) return Failure("a folder in the archive is not a folder");
        std::size_t found = 0, missing = wanted;  // parts[0, found) exists, [0, missing) not
        while (missing - found > 1) {
            const std::size_t middle = found + (missing - found) / 2;
            auto probe = open_below(root_.get(), parts, middle);
            if (probe) {
                found = middle;
            } else if (probe.error() == ENOENT) {
                missing = middle;
            } else {
                return Failure("a folder in the archive is not a folder");
            }
        }
        auto folder = open_below(root_.get(), parts, found);
        if (!folder) return Failure("a folder in the archive is not a folder");
        return std::pair{found, std::move(*folder)};
    }

    struct Open {
        std::string path;  // below the root, each name followed by "/"
        Fd folder;
    };
    static constexpr std::size_t kKeptOpen = 8;

    Fd root_;
    std::vector<Open> recent_;  // the most recently used first
};

// The folder that holds the last of `parts`, opened from `root`; nothing is made.
std::expected<Fd, std::string> open_existing_parent(int root,
                                                    const std::vector<std::string>& parts) {
    auto parent = open_below(root, parts, parts.size() - 1);
    if (!parent) return Failure("a folder in the archive is not a folder");
    return std::move(*parent);
}

// Writes the entry's data, which the budget already counted at its declared size; more than
// that is refused.
std::expected<void, std::string> write_file(archive* reader, int parent, const char* name,
                                            mode_t mode, std::uint64_t declared) {
    Fd file(::openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return Failure("cannot create a file (duplicate entry?)");
    std::array<char, 64 * 1024> buffer{};
    std::uint64_t left = declared;
    while (true) {
        la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
        if (n < 0) return Failure("archive data is damaged");
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > left) return Failure("unpacks to too many bytes");
        left -= static_cast<std::uint64_t>(n);
        for (la_ssize_t done = 0; done < n;) {
            ssize_t w = ::write(file.get(), buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return Failure("cannot write a file");
            done += w;
        }
    }
    if (::fchmod(file.get(), installed_mode(mode)) != 0 || !file.close()) {
        return Failure("cannot finish a file");
    }
    return {};
}

std::expected<void, std::string> make_folder(int parent, const char* name, mode_t mode) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        return Failure("cannot make a folder");
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return Failure("a folder in the archive is not a folder");
    }
    if (::fchmodat(parent, name, folder_mode(mode), 0) != 0) return Failure("cannot set a mode");
    return {};
}

std::expected<void, std::string> make_hard_link(int root, const char* target_path, int parent,
                                                const char* name, const UnpackLimits& limits) {
    auto target = entry_components(target_path, limits);
    if (!target) return Failure(target.error());
    if (target->empty()) return Failure("hard link to the folder itself");
    auto target_parent = open_existing_parent(root, *target);
    if (!target_parent) return Failure(target_parent.error());
    struct stat st {};
    if (::fstatat(target_parent->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        return Failure("hard link to something that is not an unpacked file");
    }
    if (::linkat(target_parent->get(), target->back().c_str(), parent, name, 0) != 0) {
        return Failure("cannot make a hard link");
    }
    return {};
}

// What the archive may still unpack.
struct Budget {
    const UnpackLimits& limits;
    std::size_t entries_left = limits.entries;
};

// Every byte the archive inflates counts, whatever carries it: the headers and the data of the
// entries before this one, read or skipped (libarchive's count of what it took from the gzip
// stream), and this entry's declared size, checked before any of its data is read or skipped.
// So a hard link or anything else that carries data costs what a file does. The declared size.
std::expected<std::uint64_t, std::string> take_from_budget(archive* reader, archive_entry* entry,
                                                           Budget& budget) {
    if (budget.entries_left == 0) return Failure("too many entries");
    --budget.entries_left;
    const la_int64_t inflated = archive_filter_bytes(reader, 0);
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (inflated < 0 || size < 0) return Failure("the archive is damaged");
    const std::uint64_t limit = budget.limits.bytes;
    if (static_cast<std::uint64_t>(inflated) > limit ||
        static_cast<std::uint64_t>(size) > limit - static_cast<std::uint64_t>(inflated)) {
        return Failure("unpacks to too many bytes");
    }
    return static_cast<std::uint64_t>(size);
}

std::expected<void, std::string> unpack_entry(archive* reader, archive_entry* entry,
                                              FolderStack& folders, Budget& budget) {
    const auto declared = take_from_budget(reader, entry, budget);
    if (!declared) return Failure(declared.error());
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) return Failure("unreadable entry name");
    auto parts = entry_components(path, budget.limits);
    if (!parts) return Failure(parts.error());
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry);
    if (parts->empty()) {  // "Sablo/" itself
        if (type != AE_IFDIR) return Failure("Sablo is not a folder");
        if (::fchmod(folders.root(), folder_mode(mode)) != 0) return Failure("cannot set a mode");
        return {};
    }
    auto parent = folders.parent_of(*parts);
    if (!parent) return Failure(parent.error());
    const char* name = parts->back().c_str();

    if (const char* target = archive_entry_hardlink(entry); target != nullptr) {
        return make_hard_link(folders.root(), target, *parent, name, budget.limits);
    }
    switch (type) {
        case AE_IFREG:
            return write_file(reader, *parent, name, mode, *declared);
        case AE_IFDIR:
            return make_folder(*parent, name, mode);
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || std::string_view(target).size() > kMaxPathBytes ||
                !link_stays_inside(target, parts->size() - 1)) {
                return Failure("link that leaves the folder");
            }
            if (::symlinkat(target, *parent, name) != 0) return Failure("cannot make a link");
            return {};
        }
        default:
            return Failure("device file, fifo or socket in the archive");
    }
}

std::expected<void, std::string> has_program(int root) {
    struct stat st {};
    if (::fstatat(root, kProgramName.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
        return Failure("the new folder holds no sablo-desktop");
    }
    return {};
}

}  // namespace

std::expected<void, std::string> unpack_bundle(std::span<const std::uint8_t> archive,
                                               const std::filesystem::path& destination,
                                               const UnpackLimits& limits) {
    Reader reader(archive_read_new());
    if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
        return Failure("not a gzip-compressed tar");
    }
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
        return Failure("not gzip-compressed");
    }
    Fd destination_fd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!destination_fd) return Failure("cannot open the new folder");
    if (::mkdirat(destination_fd.get(), kRootName.data(), 0700) != 0) {
        return Failure("cannot make the new Sablo folder");
    }
    Fd root(::openat(destination_fd.get(), kRootName.data(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return Failure("cannot open the new Sablo folder");

    FolderStack folders(std::move(root));
    Budget budget{limits};
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return Failure("the archive is damaged");
        if (auto done = unpack_entry(reader.get(), entry, folders, budget); !done) return done;
    }
    return has_program(folders.root());
}

std::expected<void, std::string> install_bundle(std::span<const std::uint8_t> archive,
                                                const std::filesystem::path& bundle,
                                                const UnpackLimits& limits) {
    const auto parent = bundle.parent_path();
    std::string pattern = (parent / ".sablo-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return Failure("cannot make a folder beside the bundle");
    FolderOwner staging{std::filesystem::path(pattern)};

    if (auto unpacked = unpack_bundle(archive, staging.path(), limits); !unpacked) return unpacked;
    const auto fresh = staging.path() / kRootName;
    {
        // Everything new reaches the disk before it becomes the installed program.
        Fd sync_fd(::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!sync_fd || ::syncfs(sync_fd.get()) != 0) return Failure("cannot flush the new folder");
    }
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
        return Failure("cannot swap the bundle");
    }
    // The old bundle now sits in the staging folder, which goes when `staging` is dropped.
    return {};
}

}  // namespace sablo::updates
