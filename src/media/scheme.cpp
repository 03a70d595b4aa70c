/*
 * Serves preview-scheme requests from the files held in `Media`'s two slots, by id, as a whole
 * file or one byte range. `answer_media_request` checks the method, the path and the Origin before
 * it takes the `Media` lock. It then finds the preview, sizes its open file with fstat, chooses a
 * span, and reads that span with pread while still holding the lock. Range text always goes
 * through `uncut_range`: `requested_range` returns that range as asked, `parse_range` cuts it to
 * `kRangeLimit`, and `answered_range` reads a 206 answer's Content-Range back into a span and a
 * size.
 */
#include "media/scheme.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "sablo/ascii.h"
#include "sablo/token.h"

namespace sablo::media {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Names are compared without regard to ASCII case, and only the first match counts, so a repeated
// field's later values are ignored.
const std::string* first_field(const Fields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (equals_ignoring_case(key, name)) return &value;
    }
    return nullptr;
}

const std::string* first_header(const MediaRequest& request, std::string_view name) {
    return first_field(request.headers, name);
}

// Visible ASCII and tab only; anything else makes a header count as absent.
bool is_clean_header_value(std::string_view value) {
    // An empty value passes, because `all_of` over no characters is true.
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
    });
}

// "+"? digits, fitting 64 bits unsigned; none for anything else (an empty text included).
std::optional<std::uint64_t> parse_number(std::string_view text) {
    // A lone "+" becomes empty and is refused. Digits past 64 bits, such as
    // "18446744073709551616", make `from_chars` fail and give none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Whether a request's Origin lets it be served, and the value to echo.
enum class OriginVerdict { serve_plain, serve_echo, refuse };

OriginVerdict judge_origin(const MediaRequest& request,
                           std::span<const std::string_view> page_origins) {
    const std::string* origin = first_header(request, "Origin");
    if (origin == nullptr || !is_clean_header_value(*origin)) return OriginVerdict::serve_plain;
    for (std::string_view allowed : page_origins) {
        if (*origin == allowed) return OriginVerdict::serve_echo;
    }
    return OriginVerdict::refuse;
}

// pread may return fewer bytes than asked, so it loops and retries on EINTR. A zero read, such as
// a file that shrank after fstat, gives false.
bool read_span(int fd, std::uint64_t start, std::uint64_t length, std::vector<std::uint8_t>& out) {
    out.resize(length);
    std::uint64_t done = 0;
    while (done < length) {
        ssize_t got =
            ::pread(fd, out.data() + done, length - done, static_cast<off_t>(start + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

MediaResponse no_store_response(int status) {
    return MediaResponse{status, {{"Cache-Control", "no-store"}}, {}};
}

namespace {

// One "bytes=" range of a file of `size` bytes as asked, or none.
std::optional<ByteRange> uncut_range(std::string_view value, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    // A zero size is refused here, because `size - 1` below would wrap.
    if (size == 0 || !value.starts_with(kUnit)) return std::nullopt;
    value.remove_prefix(kUnit.size());
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first_text = value.substr(0, dash);
    std::string_view second_text = value.substr(dash + 1);

    ByteRange range;
    // Suffix form: "bytes=-100" on a 1000-byte file gives 900-999; on a 10-byte file the suffix
    // exceeds the size and gives 0-9.
    if (first_text.empty()) {
        auto suffix = parse_number(second_text);
        if (!suffix || *suffix == 0) return std::nullopt;
        range.start = *suffix > size ? 0 : size - *suffix;
        range.end = size - 1;
    } else {
        auto first = parse_number(first_text);
        if (!first) return std::nullopt;
        range.start = *first;
        range.end = size - 1;
        if (!second_text.empty()) {
            auto second = parse_number(second_text);
            if (!second) return std::nullopt;
            // An end past the file is cut back, so "bytes=5-99" on 10 bytes gives 5-9.
            range.end = std::min(*second, size - 1);
        }
    }
    // "bytes=10-" on a 10-byte file gives none, and so does "bytes=7-3".
    if (range.start >= size || range.end < range.start) return std::nullopt;
    return range;
}

}  // namespace

std::optional<ByteRange> requested_range(const MediaRequest& request, std::uint64_t size) {
    const std::string* value = first_header(request, "Range");
    if (value == nullptr || !is_clean_header_value(*value)) return std::nullopt;
    return uncut_range(*value, size);
}

std::optional<AnsweredRange> answered_range(const MediaResponse& response, BodyCheck body) {
    const std::string* value = first_field(response.headers, "Content-Range");
    if (response.status != 206 || value == nullptr) return std::nullopt;
    std::string_view text = *value;
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const auto start = parse_number(text.substr(0, dash));
    const auto end = parse_number(text.substr(dash + 1, slash - dash - 1));
    const auto size = parse_number(text.substr(slash + 1));
    // The parts must agree: start ≤ end < size.
    if (!start || !end || !size || *end < *start || *end >= *size) return std::nullopt;
    // With `BodyCheck::span`, the body must hold exactly end - start + 1 bytes.
    if (body == BodyCheck::span && response.body.size() != *end - *start + 1) return std::nullopt;
    return AnsweredRange{{*start, *end}, *size};
}

std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
    auto range = uncut_range(value, size);
    if (!range) return std::nullopt;
    // The cap is start + kRangeLimit - 1, held at the 64-bit maximum near overflow. For example,
    // "bytes=0-" on 64 MiB gives 0-4194303.
    std::uint64_t cap = range->start > std::numeric_limits<std::uint64_t>::max() - (kRangeLimit - 1)
                            ? std::numeric_limits<std::uint64_t>::max()
                            : range->start + (kRangeLimit - 1);
    range->end = std::min(range->end, cap);
    return range;
}

MediaResponse answer_media_request(Media& media, const MediaRequest& request,
                                   std::span<const std::string_view> page_origins) {
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head) return no_store_response(405);
    // Any query is refused. The path must be "/" plus a 43-character token, which is 44 bytes.
    if (request.uri.find('?') != std::string::npos) return no_store_response(404);
    std::string_view path = request.uri;
    if (path.size() != 44 || path.front() != '/' || !is_token(path.substr(1))) {
        return no_store_response(404);
    }
    OriginVerdict origin = judge_origin(request, page_origins);
    // The origin is judged before the lock is taken, so a refused origin never waits on it.
    if (origin == OriginVerdict::refuse) return no_store_response(403);

    auto slots = media.slots.lock();
    // A broken lock answers 503.
    if (!slots) return no_store_response(503);
    std::string_view id = path.substr(1);
    const Preview* preview = nullptr;
    // The input slot is searched first, then the result slot.
    if ((*slots)->input && (*slots)->input->id == id) {
        preview = &*(*slots)->input;
    } else if ((*slots)->result && (*slots)->result->id == id) {
        preview = &*(*slots)->result;
    }
    if (preview == nullptr) return no_store_response(404);

    struct stat info {};
    if (::fstat(preview->file.get(), &info) != 0) return no_store_response(404);
    auto size = static_cast<std::uint64_t>(info.st_size);
    // The sign is checked on `st_size` itself, because a negative value would wrap to a huge
    // number in the cast. Empty files and files past `kMaxFileBytes` get 413.
    if (info.st_size < 1 || size > kMaxFileBytes) return no_store_response(413);

    std::optional<ByteRange> range;
    const std::string* range_header = first_header(request, "Range");
    if (range_header != nullptr && is_clean_header_value(*range_header)) {
        range = parse_range(*range_header, size);
        if (!range) {
            return MediaResponse{416,
                                 {{"Content-Range", "bytes */" + std::to_string(size)},
                                  {"Cache-Control", "no-store"}},
                                 {}};
        }
    }
    // A ranged request or a HEAD may name a file above 32 MiB; a GET with no range may not, since
    // it would read the whole file.
    if (!range && !head && size > kWholeFileLimit) return no_store_response(413);

    // The size is at least 1 here, so `size - 1` cannot wrap.
    ByteRange span = range.value_or(ByteRange{0, size - 1});
    std::uint64_t length = span.end - span.start + 1;
    MediaResponse response{range ? 206 : 200, {}, {}};
    // A HEAD skips the read, but its Content-Length still gives the span's length.
    if (!head && !read_span(preview->file.get(), span.start, length, response.body)) {
        return no_store_response(500);
    }
    response.headers = {
        {"Content-Type", std::string(preview->mime)},
        {"Content-Length", std::to_string(length)},
        {"Accept-Ranges", "bytes"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy", "default-src 'none'"},
    };
    if (range) {
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                                           std::to_string(span.end) + "/" +
                                                           std::to_string(size));
    }
    // `serve_echo` is given only when a clean Origin matched, so the lookup is non-null and sends
    // back that exact value.
    if (origin == OriginVerdict::serve_echo) {
        response.headers.emplace_back("Access-Control-Allow-Origin",
                                      *first_header(request, "Origin"));
    }
    return response;
}

}  // namespace sablo::media
