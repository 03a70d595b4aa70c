/*
 * Computes SHA-256 through OpenSSL's EVP interface, either over a byte span in one call or over a
 * file read in chunks, and turns any digest into lower-case hexadecimal with to_hex.
 */
#include "sablo/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace sablo {
namespace {
// Deleter that lets unique_ptr free the digest context on every return path of sha256_file_hex.
struct MdFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdFree>;
}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
    Digest out{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // The high nibble comes first, so byte 0xba becomes "ba" and a 32-byte digest gives 64
        // characters.
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    MdContext ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    // One mebibyte is read at a time; a read of 0 ends the loop as end of file, EINTR is retried,
    // and any other error makes the result none.
    std::vector<std::uint8_t> buffer(1 << 20);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    Digest digest{};
    unsigned int len = 0;
    // The descriptor is already closed here; a null context, a failed update or a failed final
    // step all give none.
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return std::nullopt;
    return to_hex(digest);
}

}  // namespace sablo
