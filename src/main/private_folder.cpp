#include "main/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sablo {
namespace {

constexpr std::string_view kFolderError = "Unable to create private processing folder";
constexpr std::string_view kPrefix = "sablo-";
constexpr const char* kLockName = "lock";
// The lock file is made and locked under this name, then renamed: a lock file that another
// desktop can see is always one whose owner has it locked already.
constexpr const char* kNewLockName = "lock.new";

bool is_private_folder_name(std::string_view name) {
    if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
    for (char c : name.substr(kPrefix.size())) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// The lock of the fresh folder `folder`, taken; empty when it cannot be made.
UniqueFd take_new_lock(int folder) {
    UniqueFd lock(
        ::openat(folder, kNewLockName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock || ::fchmod(lock.get(), 0600) != 0) return {};
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return {};
    if (::renameat(folder, kNewLockName, folder, kLockName) != 0) return {};
    return lock;
}

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether `name` is one of the files a run makes in its folder: the lock, the input copy (its
// extension folded to lower case), and the result, whole or partly written.
bool is_run_file(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        kLockName,   "input.jpg",  "input.jpeg", "input.png",  "input.mp4",
        "input.mov", "input.mkv",  "result.png", "result.mp4",
    };
    return std::ranges::find(kNames, name) != std::ranges::end(kNames);
}

// The names in the open folder `folder`, when every entry is a regular file that a run makes;
// none when anything else is there (the folder is then not a run's, whatever its name says).
std::optional<std::vector<std::string>> run_files_in(int folder) {
    int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::nullopt;
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listing));
    if (!dir) {
        ::close(listing);
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) return errno == 0 ? std::optional(std::move(names)) : std::nullopt;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (!is_run_file(name) ||
            ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            return std::nullopt;
        }
        names.emplace_back(name);
    }
}

// Removes `name` in `parent` when it is this user's folder, holds nothing but a run's files and
// its lock is free. Everything goes through the descriptors checked, never by the path again, and
// the lock stays taken while the folder goes, so no desktop can start using it meanwhile.
void remove_if_stale(int parent, const char* name) {
    struct stat entry {};
    if (::fstatat(parent, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(entry.st_mode) || entry.st_uid != ::geteuid()) return;
    UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return;
    struct stat opened {};
    if (::fstat(folder.get(), &opened) != 0 || opened.st_ino != entry.st_ino ||
        opened.st_dev != entry.st_dev) {
        return;
    }
    UniqueFd lock(
        ::openat(folder.get(), kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock) return;
    struct stat lock_info {};
    if (::fstat(lock.get(), &lock_info) != 0 || !S_ISREG(lock_info.st_mode)) return;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;  // a running desktop's
    auto names = run_files_in(folder.get());
    if (!names) return;
    for (const auto& file : *names) ::unlinkat(folder.get(), file.c_str(), 0);
    // Only an empty folder goes: one that a rename put under this name meanwhile stays if it
    // holds anything.
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

std::expected<PrivateFolder, std::string> PrivateFolder::create(
    const std::filesystem::path& parent) {
    std::string pattern = (parent / "sablo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(kFolderError));
    std::filesystem::path path = pattern;
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd lock;
    // mkdtemp asks for 0700, but a umask could take more away.
    if (folder && ::fchmod(folder.get(), 0700) == 0) lock = take_new_lock(folder.get());
    if (!lock) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        return std::unexpected(std::string(kFolderError));
    }
    return PrivateFolder(std::move(path), std::move(lock));
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.path_.clear();
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        lock_ = std::move(other.lock_);
        other.path_.clear();
    }
    return *this;
}

void PrivateFolder::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
    lock_.reset();
}

void remove_stale_private_folders(const std::filesystem::path& parent) noexcept {
    std::unique_ptr<DIR, CloseDir> dir(::opendir(parent.c_str()));
    if (!dir) return;
    for (;;) {
        dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) return;
        if (!is_private_folder_name(entry->d_name)) continue;
        try {
            remove_if_stale(::dirfd(dir.get()), entry->d_name);
        } catch (...) {
            // Out of memory for a path: the folder waits for the next start.
        }
    }
}

std::filesystem::path temporary_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir == nullptr || *tmpdir == '\0') return "/tmp";
    std::filesystem::path folder = tmpdir;
    if (folder.is_absolute()) return folder;
    // The worker is started in the private folder: a relative path would name another place.
    std::error_code failed;
    auto absolute = std::filesystem::absolute(folder, failed);
    return failed ? folder : absolute;
}

}  // namespace sablo
