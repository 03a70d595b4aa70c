#include "updates/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace sablo::updates {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return default_port(scheme).has_value();
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string clean_input(std::string_view text) {
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

enum class EncodeSet { fragment, special_query, path, userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x21 || c > 0x7E) return true;
    auto in = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != chars.npos;
    };
    switch (set) {
        case EncodeSet::fragment:
            return in("\"<>`");
        case EncodeSet::special_query:
            return in("\"#<>'");
        case EncodeSet::path:
            return in("\"#<>?`{}");
        case EncodeSet::userinfo:
            return in("\"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

std::string percent_encode(std::string_view s, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int d = hex_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate: too large anyway
    }
    return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == s.npos ? s.npos : at - start));
        if (at == s.npos) return parts;
        start = at + 1;
    }
}

bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x' &&
           std::ranges::all_of(last.substr(2), [](char c) { return hex_value(c) >= 0; });
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    auto last_limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Pieces in lower-case hexadecimal, the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        auto v = pieces[static_cast<std::size_t>(i)];
        std::string piece;
        do {
            piece.insert(piece.begin(), hex[v & 15]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
    std::string text(inside);
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    std::array<std::uint16_t, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) {
        pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    return serialize_ipv6(pieces);
}

bool is_forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Punycode (RFC 3492) of a label's part after "xn--", in lower case; none when it does not
// decode.
std::optional<std::u32string> punycode_decode(std::string_view input) {
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    constexpr std::uint32_t most = 0xFFFFFFFF;
    auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    std::u32string output;
    // The basic code points come before the last "-"; with none before it, it is a digit.
    auto delimiter = input.rfind('-');
    if (delimiter != input.npos && delimiter > 0) {
        for (char c : input.substr(0, delimiter)) output.push_back(static_cast<unsigned char>(c));
        input.remove_prefix(delimiter + 1);
    }
    std::uint32_t n = 128, i = 0, bias = 72;
    std::size_t at = 0;
    while (at < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (at >= input.size()) return std::nullopt;
            const char c = input[at++];
            std::uint32_t digit = 0;
            if (c >= 'a' && c <= 'z') {
                digit = static_cast<std::uint32_t>(c - 'a');
            } else if (is_digit(c)) {
                digit = static_cast<std::uint32_t>(c - '0') + 26;
            } else {
                return std::nullopt;
            }
            if (digit > (most - i) / w) return std::nullopt;
            i += digit * w;
            const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
            if (digit < t) break;
            if (w > most / (base - t)) return std::nullopt;
            w *= base - t;
        }
        const auto points = static_cast<std::uint32_t>(output.size() + 1);
        bias = adapt(i - old_i, points, old_i == 0);
        if (i / points > 0x10FFFF - n) return std::nullopt;
        n += i / points;
        i %= points;
        output.insert(output.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return output;
}

// True when a label written "xn--..." stands for a Unicode label that the URL standard's domain
// to ASCII would keep. Beyond decoding, only the code points that are never valid in a label
// are checked, not the whole Unicode mapping: the host stays in its ASCII form either way.
bool is_valid_punycode_label(std::string_view label) {
    auto decoded = punycode_decode(label.substr(4));
    if (!decoded || std::ranges::all_of(*decoded, [](char32_t c) { return c < 0x80; })) {
        return false;
    }
    if (decoded->starts_with(U"xn--")) return false;
    return std::ranges::none_of(*decoded, [](char32_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 'A' && c <= 'Z') || c == '.' ||
               (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) ||
               (c & 0xFFFE) == 0xFFFE;
    });
}

// The host of a special URL. Non-ASCII names are refused rather than mapped: an update host
// is plain ASCII, and refusing keeps look-alike names from ever comparing equal.
std::optional<std::string> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    std::string domain = lowered(percent_decode(input));
    if (domain.empty()) return std::nullopt;
    for (char c : domain) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || is_forbidden_domain_byte(u)) return std::nullopt;
    }
    for (auto label : split(domain, '.')) {
        if (label.starts_with("xn--") && !is_valid_punycode_label(label)) return std::nullopt;
    }
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

bool is_single_dot(std::string_view s) {
    return s == "." || lowered(s) == "%2e";
}

bool is_double_dot(std::string_view s) {
    auto l = lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string parse_path(std::string_view raw) {
    std::string text(raw);
    std::ranges::replace(text, '\\', '/');
    std::string_view rest = text;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    auto buffers = split(rest, '/');
    std::vector<std::string> segments;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        bool last = i + 1 == buffers.size();
        auto buffer = percent_encode(buffers[i], EncodeSet::path);
        if (is_double_dot(buffer)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(buffer)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(std::move(buffer));
        }
    }
    std::string path;
    for (const auto& s : segments) path += "/" + s;
    return path.empty() ? "/" : path;
}

std::optional<std::string> parse_scheme(std::string_view& rest) {
    if (rest.empty() || !is_alpha(rest[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
        ++i;
    }
    if (i >= rest.size() || rest[i] != ':') return std::nullopt;
    auto scheme = lowered(rest.substr(0, i));
    rest.remove_prefix(i + 1);
    return scheme;
}

bool parse_authority(std::string_view authority, Url& url) {
    auto at = authority.rfind('@');
    if (at != authority.npos) {
        auto userinfo = authority.substr(0, at);
        auto colon = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::userinfo);
        if (colon != userinfo.npos) {
            url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
        }
        authority.remove_prefix(at + 1);
    }
    std::size_t colon = authority.npos;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close != authority.npos && close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            colon = close + 1;
        }
    } else {
        colon = authority.find(':');
    }
    auto host = parse_host(authority.substr(0, colon));
    if (!host) return false;
    url.host = std::move(*host);
    if (colon == authority.npos) return true;
    auto port_text = authority.substr(colon + 1);
    if (port_text.empty()) return true;
    if (!std::ranges::all_of(port_text, is_digit)) return false;
    std::uint64_t port = 0;
    for (char c : port_text) {
        port = port * 10 + static_cast<std::uint64_t>(c - '0');
        if (port > 65535) return false;
    }
    if (port != *default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
    return true;
}

}  // namespace

std::string Url::request_target() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    return out;
}

std::optional<Url> parse_url(std::string_view text) {
    auto input = clean_input(text);
    std::string_view rest = input;
    auto scheme = parse_scheme(rest);
    if (!scheme) return std::nullopt;
    Url url;
    url.scheme = std::move(*scheme);
    if (!is_special(url.scheme)) {
        url.path = std::string(rest);
        return url;
    }
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    auto authority_end = rest.find_first_of("/\\?#");
    if (!parse_authority(rest.substr(0, authority_end), url)) return std::nullopt;
    rest = authority_end == rest.npos ? std::string_view{} : rest.substr(authority_end);

    auto hash = rest.find('#');
    if (hash != rest.npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    if (question != rest.npos) {
        url.query = percent_encode(rest.substr(question + 1), EncodeSet::special_query);
        rest = rest.substr(0, question);
    }
    url.path = parse_path(rest);
    return url;
}

bool is_trusted_download(const Url& url, std::string_view service_host) {
    return url.scheme == "https" && url.host && *url.host == service_host && !url.port &&
           url.username.empty() && url.password.empty() && url.path == "/api/desktop/download";
}

}  // namespace sablo::updates
