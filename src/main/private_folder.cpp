#include "main/private_folder.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace sablo {
namespace {

constexpr std::string_view kFolderError = "Unable to create private processing folder";
constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_name(std::string_view prefix) {
    std::array<unsigned char, 6> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    std::string name(prefix);
    // 62 letters: 256 % 62 leaves a slight bias, which is harmless for a folder name.
    for (unsigned char b : bytes) name += kAlphanumeric[b % kAlphanumeric.size()];
    return name;
}

}  // namespace

std::expected<PrivateFolder, std::string> PrivateFolder::create(
    const std::filesystem::path& parent) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = random_name("sablo-");
        if (name.empty()) break;
        std::filesystem::path path = parent / name;
        if (::mkdir(path.c_str(), 0777) == 0) return PrivateFolder(std::move(path));
        if (errno != EEXIST) break;
    }
    return std::unexpected(std::string(kFolderError));
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void PrivateFolder::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

std::filesystem::path temporary_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
    return "/tmp";
}

}  // namespace sablo
