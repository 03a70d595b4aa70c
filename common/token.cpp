/*
 * Encodes bytes as unpadded base64url and draws tokens of 32 random bytes from OpenSSL's source;
 * is_token checks the shape such tokens have, since 32 bytes always encode to exactly 43
 * characters.
 */
#include "sablo/token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace sablo {
namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string base64url(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Exact unpadded length: 32 bytes reserve (128 + 2) / 3 = 43 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four 6-bit alphabet indices from the top down.
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte gives two characters and two give three, with no '=' padding.
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string random_token() {
    std::array<std::uint8_t, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("secure random source unavailable");
    }
    std::string token = base64url(bytes);
    // The raw bytes are cleared once encoded, although the returned token still carries them in
    // encoded form.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

bool is_token(std::string_view text) {
    // The length is checked first, then every character must be in the base64url alphabet.
    if (text.size() != 43) return false;
    for (const char c : text) {
        if (kAlphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace sablo
