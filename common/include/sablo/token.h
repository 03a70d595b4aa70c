#pragma once
// Random tokens: 32 bytes from the system's secure source as unpadded base64url (43 characters).
// Used for preview ids, the sign-in state and its verifier. Safe to call from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sablo {

// Unpadded base64url (RFC 4648 section 5) of `bytes`.
std::string base64url(std::span<const std::uint8_t> bytes);

// A fresh random token. Throws std::runtime_error only when the system's random source fails.
std::string random_token();

// True when `text` is exactly 43 characters of the base64url alphabet.
bool is_token(std::string_view text);

}  // namespace sablo
