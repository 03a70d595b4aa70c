#pragma once
// The private processing folder of a run: "sablo-" and six random letters or digits in the
// temporary folder, 0700, holding an flock on its file "lock" for as long as it is in use. The
// owner removes it with everything in it when released; a failure to remove it is ignored, and so
// is a folder that someone else removed already.

#include <expected>
#include <filesystem>
#include <string>

#include "media/unique_fd.h"

namespace sablo {

class PrivateFolder {
  public:
    // Creates a new folder in `parent` (0700 whatever the umask) with its lock taken. Fails with
    // "Unable to create private processing folder".
    static std::expected<PrivateFolder, std::string> create(const std::filesystem::path& parent);

    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&& other) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() { remove(); }

    const std::filesystem::path& path() const { return path_; }

  private:
    PrivateFolder(std::filesystem::path path, UniqueFd lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}
    void remove() noexcept;
    std::filesystem::path path_;
    UniqueFd lock_;  // released only once the folder is gone
};

// Removes this user's private folders in `parent` that no running desktop holds: those left by a
// desktop that was killed or crashed, holding nothing but a run's files (lock, input copy,
// result). A folder whose lock is held, one without a lock file (still being made), one holding
// anything else, another user's and anything that is not a plain folder are left alone.
void remove_stale_private_folders(const std::filesystem::path& parent) noexcept;

// The user's temporary folder: TMPDIR when set and not empty (made absolute), else /tmp.
std::filesystem::path temporary_folder();

}  // namespace sablo
