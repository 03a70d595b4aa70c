#pragma once
// SHA-256 of bytes and of files, as lower-case hexadecimal text. Any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace sablo {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal of any bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Digest of the whole file at `path`, read in chunks; none when it cannot be opened or read.
// Follows symbolic links: callers that must refuse links check before calling.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace sablo
