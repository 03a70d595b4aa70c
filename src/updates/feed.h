#pragma once
// The update feed: its address for this program, and reading its answer. The service answers
// 204 when nothing newer is offered, or 200 with a JSON object {version, notes, pub_date, url,
// signature}; `signature` is the base64 text of the update's minisign signature file. Pure
// functions; any thread.

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/url.h"

namespace sablo::updates {

// One offer of the feed, as the update component keeps it.
struct Offer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    Url url;
    std::string signature;
    long timeout_seconds = 0;  // the download's total time-out; 0 means the transfer's default
};

// A semantic version (MAJOR.MINOR.PATCH, optional pre-release and build), ordered by precedence.
struct Version {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;  // identifiers; empty for a release

    [[nodiscard]] std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// The feed address: the endpoint with {{target}}, {{arch}} and {{current_version}} filled in.
[[nodiscard]] std::string feed_address(std::string_view endpoint, std::string_view target,
                                       std::string_view arch, std::string_view current_version);

// What one check found: an offer newer than the running version, or nothing (none).
using CheckResult = std::optional<Offer>;

// Reads the feed's answer. An answer that is not one of the two forms above, whose version is
// not a semantic version or whose download address does not parse fails with a short reason
// (never shown to the user). An offer not newer than `current_version` counts as nothing.
[[nodiscard]] std::expected<CheckResult, std::string> read_feed_answer(
    long http_status, std::string_view body, std::string_view current_version);

}  // namespace sablo::updates
