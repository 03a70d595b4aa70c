#pragma once
// Minisign signatures checked with libsodium (Ed25519, BLAKE2b-512 for prehashed signatures).
// A key or signature is given as the base64 text of its whole minisign file, which is how the
// configuration and the update feed carry them. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace sablo::updates {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The key from the base64 text of a minisign public-key file (comment line, then key line).
// Fails with a short reason (never shown to the user) when the text is not such a file.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// True only when `signature_base64` (the base64 text of a minisign signature file) was made by
// `key` over `message`, both the signature and the global signature of its trusted comment.
// Both the prehashed ("ED") and the legacy ("Ed") form are accepted.
[[nodiscard]] bool verify_signature(std::span<const std::uint8_t> message,
                                    std::string_view signature_base64, const PublicKey& key);

}  // namespace sablo::updates
