/*
 * Decodes UTF-8 one sequence at a time through sequence_length: is_valid_utf8 uses it to accept or
 * reject, utf8_lossy to copy or replace byte by byte. local_path turns a picker's answer into a
 * path, matching scheme and host through fold_ascii and percent-decoding the rest. file_extension
 * checks what it returns with is_valid_utf8.
 */
#include "main/text.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace sablo {
namespace {

// Length of the valid UTF-8 sequence at the front of `bytes`, or 0 when it is not valid.
std::size_t sequence_length(std::string_view bytes) {
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // Both callers loop only while the view is non-empty, so the lead byte is always in range.
    std::uint8_t lead = at(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // Bounds for the second byte; the narrowed ones reject overlong forms after E0 and F0,
    // surrogates after ED and code points above U+10FFFF after F4. E0 9F 80 fails because 0x9F is
    // below 0xA0.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is invalid, checked before any continuation byte
    // is read.
    if (bytes.size() < length) return 0;
    if (at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    }
    return length;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: "%4" at the end stays literal, while "%41" becomes "A" and its
        // two digits are skipped.
        int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            out += '%';  // a stray percent sign stays as it is
            continue;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t length = sequence_length(bytes);
        if (length == 0) return false;
        bytes.remove_prefix(length);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t length = sequence_length(bytes);
        if (length == 0) {
            // One replacement per bad byte, then decoding resumes at the next: E0 80 gives two
            // replacements, since 0x80 cannot start a sequence.
            out += "\xEF\xBF\xBD";
            length = 1;
        } else {
            out.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return out;
}

std::optional<std::filesystem::path> local_path(const PickedFile& answer) {
    // A path is taken unchanged, an empty one too: the steps after this refuse it.
    if (answer.form == PickedFile::Form::path) return std::filesystem::path(answer.value);
    std::string_view url = answer.value;
    constexpr std::string_view kScheme = "file://";
    if (url.size() < kScheme.size() || fold_ascii(url.substr(0, kScheme.size())) != kScheme) {
        return std::nullopt;
    }
    url.remove_prefix(kScheme.size());
    auto slash = url.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string host = fold_ascii(url.substr(0, slash));
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string_view path = url.substr(slash);
    // Query and fragment are cut before decoding, so an escaped %3F stays part of the name.
    path = path.substr(0, path.find_first_of("?#"));
    std::string decoded = percent_decode(path);
    // A %00 escape would put a NUL into the path, which a file name cannot hold.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(decoded);
}

std::optional<std::string> file_extension(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    // A name that only starts with a dot, such as .profile, has no extension; a.tar.gz gives gz,
    // and a trailing dot gives none.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string extension = name.substr(dot + 1);
    if (extension.empty() || !is_valid_utf8(extension)) return std::nullopt;
    return extension;
}

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
    return std::filesystem::path(resolved);
}

std::string fold_ascii(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

}  // namespace sablo
