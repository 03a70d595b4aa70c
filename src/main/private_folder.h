#pragma once
// The private processing folder of a run: "sablo-" and six random letters or digits in the
// temporary folder. The owner removes it with everything in it when released; a failure to remove
// it is ignored, and so is a folder that someone else removed already.

#include <expected>
#include <filesystem>
#include <string>

namespace sablo {

class PrivateFolder {
  public:
    // Creates a new folder in `parent` (default mode: 0777 less the umask), drawing another name
    // when one exists. Fails with "Unable to create private processing folder".
    static std::expected<PrivateFolder, std::string> create(const std::filesystem::path& parent);

    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&& other) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() { remove(); }

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;
    std::filesystem::path path_;
};

// The user's temporary folder: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporary_folder();

}  // namespace sablo
