#pragma once
// Test fixtures of the update component: temporary folders, tar.gz archives written entry by
// entry (so that hostile ones can be made too), and minisign keys and signatures made with the
// minisign tool.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace sablo::updates::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct Entry {
    enum class Kind { file, folder, symlink, hardlink, char_device, fifo };
    std::string path;
    Kind kind = Kind::file;
    std::string content;  // file bytes, or the target of a link
    mode_t mode = 0644;
    std::string data = {};  // bytes that a hard link carries, as the pax format allows
};

// A tar archive of `entries`, gzip-compressed unless `gzip` is false. A hard link with data is
// written by hand, after a pax extended header, since libarchive writes none.
std::vector<std::uint8_t> make_archive(const std::vector<Entry>& entries, bool gzip = true);

// The entries of a well-formed bundle whose sablo-desktop is the shell script `program`.
std::vector<Entry> bundle_entries(const std::string& program);

struct KeyPair {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string public_key;  // base64 text of the public-key file, as the configuration has it
};

KeyPair make_key_pair(const std::filesystem::path& folder);

// Base64 text of a minisign signature file over `data`.
std::string sign(const KeyPair& keys, std::span<const std::uint8_t> data, bool legacy = false);

std::string base64_of(std::span<const std::uint8_t> bytes);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void write_text(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644);
std::string read_text(const std::filesystem::path& path);

// Every path below `root` with its kind and content, for comparing trees before and after.
std::string describe_tree(const std::filesystem::path& root);

}  // namespace sablo::updates::testing
