#include "main/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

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

// Removes `name` in `parent` when it is this user's folder and its lock is free. The lock stays
// taken while the folder goes, so no desktop can start using it meanwhile.
void remove_if_stale(int parent, const std::filesystem::path& parent_path, const char* name) {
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
    std::error_code ignored;
    std::filesystem::remove_all(parent_path / name, ignored);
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
            remove_if_stale(::dirfd(dir.get()), parent, entry->d_name);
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
