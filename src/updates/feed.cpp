/*
 * Builds the feed address, and turns the feed's HTTP status and body into a check result after
 * checking each field. Semantic versions are parsed into numbers and pre-release identifiers and
 * ordered by precedence. read_feed_answer checks the required string fields first, then the
 * optional text fields, then parses both versions and the download address. Only after all of that
 * does it compare versions, so a malformed answer fails even when its offer is not newer.
 */
#include "updates/feed.h"

#include <algorithm>
#include <charconv>

#include "sablo/strict_json.h"

namespace sablo::updates {
namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// A numeric part: digits without a leading zero.
std::optional<unsigned long long> numeric(std::string_view s) {
    // "0" passes but "07" does not; from_chars also fails when the digits overflow unsigned long
    // long, so a twenty-five-digit part is refused.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Empty parts are kept: "1..2" gives "1", "", "2", and "" gives one empty part, which the
// identifier and digit checks then reject.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
        if (dot == s.npos) return parts;
        start = dot + 1;
    }
}

// Two numeric identifiers compare by length, then by text, which matches numeric order because
// parse_version refuses leading zeros: "9" < "10". A numeric identifier ranks below an
// alphanumeric one, and two alphanumeric ones compare byte by byte.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    bool a_num = is_digits(a), b_num = is_digits(b);
    if (a_num && b_num) {
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a <=> b;
    }
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

// Absent or null gives no value. A non-string clears `ok`, and once `ok` is false every later call
// also returns no value.
std::optional<std::string> optional_text(const nlohmann::json& answer, const char* key, bool& ok) {
    auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) ok = false;
    return ok ? std::optional(it->get<std::string>()) : std::nullopt;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
        c != 0) {
        return c;
    }
    // A release ranks above every pre-release of the same numbers.
    if (prerelease.empty() != other.prerelease.empty()) {
        return prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // When every shared identifier is equal, the longer list ranks higher: "1.0.0-alpha" <
    // "1.0.0-alpha.1".
    for (std::size_t i = 0; i < std::min(prerelease.size(), other.prerelease.size()); ++i) {
        if (auto c = compare_identifiers(prerelease[i], other.prerelease[i]); c != 0) return c;
    }
    return prerelease.size() <=> other.prerelease.size();
}

std::optional<Version> parse_version(std::string_view text) {
    // Build metadata is checked and then dropped, so it never affects precedence. It is cut first
    // so that a dash inside it, as in "1.0.0+build-5", is not taken as the start of a pre-release.
    auto plus = text.find('+');
    if (plus != text.npos) {
        auto build = split_dots(text.substr(plus + 1));
        if (!std::ranges::all_of(build, is_identifier)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::vector<std::string> prerelease;
    auto dash = text.find('-');
    if (dash != text.npos) {
        for (auto id : split_dots(text.substr(dash + 1))) {
            // A numeric pre-release identifier with a leading zero, such as "01", is refused.
            if (!is_identifier(id) || (is_digits(id) && !numeric(id))) return std::nullopt;
            prerelease.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    return Version{*major, *minor, *patch, std::move(prerelease)};
}

std::string feed_address(std::string_view endpoint, std::string_view target, std::string_view arch,
                         std::string_view current_version) {
    std::string out(endpoint);
    auto replace = [&out](std::string_view name, std::string_view value) {
        // The search resumes after the inserted value, so a value that contains its own
        // placeholder is not expanded again and the loop ends.
        for (auto at = out.find(name); at != out.npos; at = out.find(name, at + value.size())) {
            out.replace(at, name.size(), value);
        }
    };
    replace("{{target}}", target);
    replace("{{arch}}", arch);
    replace("{{current_version}}", current_version);
    return out;
}

std::expected<CheckResult, std::string> read_feed_answer(long http_status, std::string_view body,
                                                         std::string_view current_version) {
    // 204 is a successful check with nothing offered; any status other than 204 or 200 fails.
    if (http_status == 204) return CheckResult{};
    if (http_status != 200) return std::unexpected("unexpected HTTP status");
    auto answer = parse_strict(body);
    if (!answer || !answer->is_object()) return std::unexpected("answer is not a JSON object");
    const auto version = answer->find("version");
    const auto url = answer->find("url");
    const auto signature = answer->find("signature");
    if (version == answer->end() || !version->is_string() || url == answer->end() ||
        !url->is_string() || signature == answer->end() || !signature->is_string()) {
        return std::unexpected("answer lacks version, url or signature");
    }
    bool ok = true;
    Offer offer;
    offer.notes = optional_text(*answer, "notes", ok);
    offer.pub_date = optional_text(*answer, "pub_date", ok);
    if (!ok) return std::unexpected("notes or pub_date is not text");

    offer.version = version->get<std::string>();
    auto offered = parse_version(offer.version);
    auto running = parse_version(current_version);
    if (!offered || !running) return std::unexpected("version is not a semantic version");
    auto parsed_url = parse_url(url->get<std::string>());
    if (!parsed_url) return std::unexpected("download address does not parse");
    // Equal versions count as nothing, the same as an older offer.
    if (*offered <= *running) return CheckResult{};

    offer.url = std::move(*parsed_url);
    offer.signature = signature->get<std::string>();
    return CheckResult{std::move(offer)};
}

}  // namespace sablo::updates
