/*
 * Builds a small, valid PNG byte string for tests without any image library. make_png lays out the
 * raw scanlines, wraps them in a zlib stream of stored deflate blocks ending with an Adler-32 sum,
 * and puts that into IHDR, IDAT and IEND chunks. chunk frames each of these with put32 lengths and
 * a crc32 over its type and data.
 */
#pragma once
// A small real PNG made by the test: 8-bit RGB, stored (uncompressed) deflate blocks.

#include <cstdint>
#include <string>

namespace sablo::testing {

// Bitwise CRC-32 with the reflected polynomial, as PNG chunks need. The 0u - (crc & 1u) mask is
// all ones when the low bit is set and zero otherwise, so there is no branch.
inline std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends the value big-endian, high byte first.
inline void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The CRC covers the type and the data but not the length.
inline void chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + data;
    png += body;
    put32(png, crc32(body));
}

// A width x height picture of a gradient.
inline std::string make_png(int width, int height) {
    // Each row is a zero filter byte followed by three bytes per pixel. For width 2 and height 1
    // that is 7 bytes, and the red values are 0 and 127.
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw += '\0';  // no filter
        for (int x = 0; x < width; ++x) {
            raw += static_cast<char>(x * 255 / width);
            raw += static_cast<char>(y * 255 / height);
            raw += static_cast<char>(128);
        }
    }
    std::string zlib = "\x78\x01";
    // Adler-32 over the uncompressed bytes, written after the blocks.
    std::uint32_t a = 1, b = 0;
    for (unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    // Stored blocks hold at most 65535 bytes. The at == 0 term still emits one empty final block
    // when raw is empty.
    for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        std::size_t length = std::min<std::size_t>(65535, raw.size() - at);
        // Only the block that reaches the end of raw is marked final.
        zlib += static_cast<char>(at + length >= raw.size() ? 1 : 0);
        zlib += static_cast<char>(length & 0xFF);
        zlib += static_cast<char>(length >> 8);
        zlib += static_cast<char>(~length & 0xFF);
        zlib += static_cast<char>((~length >> 8) & 0xFF);
        zlib += raw.substr(at, length);
    }
    put32(zlib, (b << 16) | a);
    std::string header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);
    std::string png = "\x89PNG\r\n\x1a\n";
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib);
    chunk(png, "IEND", "");
    return png;
}

}  // namespace sablo::testing
