/*
 * Checks minisign signatures with libsodium. A key or signature arrives as base64 of its whole
 * minisign file: that is decoded, split into lines, and its key line is decoded from base64 again
 * to reach the algorithm tag, the key id and the raw bytes. Both public functions start libsodium
 * once through sodium_ready before any other call. verify_signature parses the signature file and
 * requires its key id to match the key's. It then checks the signature over the message (or over
 * its BLAKE2b-512 digest in the prehashed form), and finally the global signature over the
 * signature bytes followed by the trusted comment.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace sablo::updates {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trailing space belongs to the prefix, so the stored trusted comment starts after it; the
// global signature is checked over exactly that remainder.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// A function-local static is initialised once even with concurrent callers, so sodium_init runs a
// single time and every later call returns the cached outcome.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Every 4 base64 characters give at most 3 bytes, plus 3 of slack; 8 characters get a 9-byte
// buffer. Decoding stops at the first character that is not base64, and requiring `end` to reach
// the text's end refuses any trailing extra, such as a line break.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    // Shrinks to the bytes actually decoded; padding makes this fewer than the buffer, e.g. "QQ=="
    // yields 1 byte.
    out.resize(length);
    return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Lines of a minisign file; a final line break is optional, CR before LF is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Empty text gives no lines. "a\n" gives one line, while "a\n\n" gives two ("a" and ""),
    // because only a break at the very end adds no line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == text.npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Filled from a 74-byte key line: a 2-byte algorithm tag, the 8-byte key id, then the 64-byte
// signature.
struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

std::optional<Signature> parse_signature(std::string_view base64_file) {
    auto file = decode_base64(base64_file);
    if (!file) return std::nullopt;
    auto text = as_text(*file);
    auto lines = lines_of(text);
    // Exactly four lines: untrusted comment, signature line, trusted comment, global signature
    // line. A blank fifth line, from a doubled final break, makes the file unparseable.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix)) {
        return std::nullopt;
    }
    auto body = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    if (!body || body->size() != 2 + 8 + crypto_sign_BYTES || !global ||
        global->size() != crypto_sign_BYTES) {
        return std::nullopt;
    }
    Signature sig;
    // The tag must be 'E' then either 'D' (signature over the BLAKE2b-512 digest) or 'd'
    // (signature over the message itself); any other tag is refused.
    if ((*body)[0] != 'E') return std::nullopt;
    if ((*body)[1] == 'D') {
        sig.prehashed = true;
    } else if ((*body)[1] != 'd') {
        return std::nullopt;
    }
    std::copy_n(body->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(body->begin() + 10, crypto_sign_BYTES, sig.signature.begin());
    sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::copy(global->begin(), global->end(), sig.global_signature.begin());
    return sig;
}

bool verify_detached(std::span<const std::uint8_t> message,
                     const std::array<std::uint8_t, crypto_sign_BYTES>& signature,
                     const PublicKey& key) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.key.data()) == 0;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
    if (!sodium_ready()) return std::unexpected("libsodium could not start");
    auto file = decode_base64(base64_file);
    if (!file) return std::unexpected("not base64");
    auto text = as_text(*file);
    auto lines = lines_of(text);
    // A public-key file has exactly two lines, and its key line decodes to 2 + 8 + 32 = 42 bytes;
    // only the "Ed" tag is accepted for a key.
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
        return std::unexpected("not a minisign public-key file");
    }
    auto body = decode_base64(lines[1]);
    if (!body || body->size() != 2 + 8 + 32 || (*body)[0] != 'E' || (*body)[1] != 'd') {
        return std::unexpected("not an Ed25519 minisign key");
    }
    PublicKey key;
    std::copy_n(body->begin() + 2, 8, key.key_id.begin());
    std::copy_n(body->begin() + 10, 32, key.key.begin());
    return key;
}

bool verify_signature(std::span<const std::uint8_t> message, std::string_view signature_base64,
                      const PublicKey& key) {
    if (!sodium_ready()) return false;
    auto sig = parse_signature(signature_base64);
    // A key-id mismatch ends the check before any signature is verified.
    if (!sig || sig->key_id != key.key_id) return false;

    bool body_ok = false;
    if (sig->prehashed) {
        // A 64-byte BLAKE2b digest with no key, so the prehashed signature is verified over those
        // 64 bytes instead of the message.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr,
                           0);
        body_ok = verify_detached(digest, sig->signature, key);
    } else {
        body_ok = verify_detached(message, sig->signature, key);
    }
    if (!body_ok) return false;

    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // binds that comment to this signature.
    std::vector<std::uint8_t> global_message(sig->signature.begin(), sig->signature.end());
    global_message.insert(global_message.end(), sig->trusted_comment.begin(),
                          sig->trusted_comment.end());
    return verify_detached(global_message, sig->global_signature, key);
}

}  // namespace sablo::updates
