#pragma once
// The answers of the preview URL scheme: a read-only, range-aware file server for the two files
// of `Media`. The shell hands each request over (custom scheme or loopback HTTP) and sends back
// the response; this code never sees the scheme or the host.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/media.h"

namespace sablo::media {

struct MediaRequest {
    std::string method;
    std::string uri;  // path and query, as received (not decoded)
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
};

struct MediaResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order to send
    std::vector<std::uint8_t> body;
};

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    bool operator==(const ByteRange&) const = default;
};

inline constexpr std::uint64_t kWholeFileLimit = 33554432;  // 32 MiB
inline constexpr std::uint64_t kRangeLimit = 4194304;       // 4 MiB

// The page's two origins (custom-scheme and http forms), compared byte for byte.
inline constexpr std::string_view kPageOrigins[] = {"sablo://localhost", "http://sablo.localhost"};

// The answer to one request. Never fails. Holds the Media lock while it reads (at most 32 MiB
// whole, 4 MiB for a range). Blocking: run it on the blocking pool.
MediaResponse answer_media_request(Media& media, const MediaRequest& request,
                                   std::span<const std::string_view> page_origins = kPageOrigins);

// One "bytes=" range of a file of `size` bytes, cut to 4 MiB, or none.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size);

// The range that the request's Range field asks for in a file of `size` bytes, before the 4 MiB
// cut; none without a usable one.
std::optional<ByteRange> requested_range(const MediaRequest& request, std::uint64_t size);

// What a 206 answer holds, from its Content-Range ("bytes S-E/T"): the span and the file's size.
// None for any other answer, or (with BodyCheck::span) one whose body is not that span; a HEAD
// answer, which has no body, is read with BodyCheck::none.
struct AnsweredRange {
    ByteRange span;
    std::uint64_t size = 0;
};
enum class BodyCheck { span, none };
std::optional<AnsweredRange> answered_range(const MediaResponse& response,
                                            BodyCheck body = BodyCheck::span);

// A response with `status`, only Cache-Control: no-store, and no body.
MediaResponse no_store_response(int status);

}  // namespace sablo::media
