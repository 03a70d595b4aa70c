/*
 * Tests the handler that serves registered previews by id. It covers how a single Range value is
 * parsed against the file size, the status, headers and body of each answer, the origin checks,
 * and the size caps. Each SchemeTest registers files into its own Media through register_preview,
 * then sends requests through answer_media_request with "/" plus the id as the path. Answers list
 * their headers in a fixed order, which some tests check by index.
 */
#include "media/scheme.h"

#include <gtest/gtest.h>

#include "main/testing/temp_dir.h"

namespace sablo::media {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using sablo::testing::TempDir;

// For a ten-byte file the last byte is 9. An end past it is cut, so "5-100" becomes 5-9. A suffix
// "-4" takes the last four bytes, 6-9, and a suffix longer than the file takes all of it. One '+'
// before each number is allowed. A start at or past the size, a reversed range, a zero suffix,
// spaces, an upper-case unit, several ranges, too many digits, a doubled or stray sign, or a
// missing part all give no range.
TEST(ParseRange, FollowsTheRangeRulesForATenByteFile) {
    struct Case {
        const char* value;
        std::optional<ByteRange> range;
    };
    const Case cases[] = {
        {"bytes=0-", ByteRange{0, 9}},
        {"bytes=2-5", ByteRange{2, 5}},
        {"bytes=5-100", ByteRange{5, 9}},
        {"bytes=-4", ByteRange{6, 9}},
        {"bytes=-20", ByteRange{0, 9}},
        {"bytes=+2-+5", ByteRange{2, 5}},
        {"bytes=9-9", ByteRange{9, 9}},
        {"bytes=10-", std::nullopt},
        {"bytes=5-3", std::nullopt},
        {"bytes=-0", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=", std::nullopt},
        {"", std::nullopt},
        {"bytes= 2-5", std::nullopt},
        {"bytes=2-5 ", std::nullopt},
        {"Bytes=2-5", std::nullopt},
        {"bytes=0-1,3-4", std::nullopt},
        {"bytes=99999999999999999999-", std::nullopt},
        {"bytes=++2-5", std::nullopt},
        {"bytes=+-5", std::nullopt},
        {"bytes=2", std::nullopt},
        {"bytes=-+", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_range(c.value, 10), c.range);
    }
}

// With a 100 MiB size, an open range "0-" is cut to kRangeLimit bytes, so it ends at kRangeLimit -
// 1. The suffix of 5000000 starts at big - 5000000 and is cut the same way.
TEST(ParseRange, CutsToFourMebibytesAndNeverOverflows) {
    const std::uint64_t big = 100ULL << 20;
    EXPECT_EQ(parse_range("bytes=0-", big), (ByteRange{0, kRangeLimit - 1}));
    EXPECT_EQ(parse_range("bytes=-5000000", big),
              (ByteRange{big - 5000000, big - 5000000 + kRangeLimit - 1}));
    // At the top of the 64-bit range, start + kRangeLimit would wrap around. The answer still ends
    // at max - 1, the last byte of a file of size max.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(parse_range("bytes=18446744073709551000-", max),
              (ByteRange{18446744073709551000ULL, max - 1}));
    // An empty file has no byte to serve, so even "0-0" gives no range.
    EXPECT_EQ(parse_range("bytes=0-0", 0), std::nullopt);
}

class SchemeTest : public ::testing::Test {
  protected:
    // Returns an empty id when registration fails, so the test goes on and its requests get 404.
    std::string register_file(std::string_view name, std::string_view content,
                              Slot slot = Slot::input) {
        auto id = register_preview(media, dir.write(name, content), slot);
        EXPECT_TRUE(id);
        return id.value_or("");
    }
    // Makes a sparse file of the given size in the result slot. Success is not checked here; a
    // failure shows up later as a wrong status.
    std::string register_sized(std::string_view name, std::uint64_t size) {
        auto file = dir.write(name, "");
        std::filesystem::resize_file(file, size);
        return register_preview(media, file, Slot::result).value_or("");
    }
    MediaResponse get(const std::string& id, Headers headers = {}, std::string method = "GET") {
        return answer_media_request(media, {std::move(method), "/" + id, std::move(headers)});
    }

    Media media;
    TempDir dir;
};

// Every refusal carries only this header.
const Headers kNoStoreOnly{{"Cache-Control", "no-store"}};

TEST_F(SchemeTest, AnswersTheRangeTable) {
    std::string id = register_file("clip.mp4", "0123456789");
    struct Case {
        std::optional<std::string> range;
        int status;
        std::optional<std::string> content_range;
        std::string body;
    };
    const Case cases[] = {
        {std::nullopt, 200, std::nullopt, "0123456789"},
        {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=2-5", 206, "bytes 2-5/10", "2345"},
        {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
        {"bytes=-4", 206, "bytes 6-9/10", "6789"},
        {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=+2-+5", 206, "bytes 2-5/10", "2345"},
        {"bytes=10-", 416, "bytes */10", ""},
        {"bytes=5-3", 416, "bytes */10", ""},
        {"", 416, "bytes */10", ""},
        {"bytes=0-1,3-4", 416, "bytes */10", ""},
        {"bytes=\x01"
         "0-",
         200, std::nullopt, "0123456789"},  // not visible ASCII: no range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("(none)"));
        Headers headers;
        if (c.range) headers.emplace_back("Range", *c.range);
        auto response = get(id, headers);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(std::string(response.body.begin(), response.body.end()), c.body);
        if (c.status == 416) {
            EXPECT_EQ(response.headers, (Headers{{"Content-Range", *c.content_range},
                                                 {"Cache-Control", "no-store"}}));
            continue;
        }
        // Successful answers list headers in this order, and Content-Range is added last only for
        // a 206.
        Headers expected{{"Content-Type", "video/mp4"},
                         {"Content-Length", std::to_string(c.body.size())},
                         {"Accept-Ranges", "bytes"},
                         {"Cache-Control", "no-store"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Content-Security-Policy", "default-src 'none'"}};
        if (c.content_range) expected.emplace_back("Content-Range", *c.content_range);
        EXPECT_EQ(response.headers, expected);
    }
}

// HEAD gives the range's status and its Content-Length, which is header 1: 2-5 is four bytes. The
// body stays empty.
TEST_F(SchemeTest, HeadGivesTheLengthWithoutABody) {
    std::string id = register_file("clip.mp4", "0123456789");
    auto response = get(id, {{"Range", "bytes=2-5"}}, "HEAD");
    EXPECT_EQ(response.status, 206);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.headers[1], (std::pair<std::string, std::string>{"Content-Length", "4"}));
}

// Only GET and HEAD are allowed (405 otherwise). The path must be exactly "/" plus the id: a
// query, even an empty one, a percent escape, a shorter id or an unknown one gives 404. Any Origin
// header outside the page origins, including "null" and an empty one, gives 403.
TEST_F(SchemeTest, RefusesBadRequestsWithOnlyNoStore) {
    std::string id = register_file("clip.mp4", "0123456789");
    std::string changed = id;
    // Flips the case of the first character, which shows that ids are matched with case.
    changed[0] = changed[0] == 'a' ? 'A' : 'a';
    struct Case {
        const char* what;
        MediaRequest request;
        int status;
    };
    const Case cases[] = {
        {"post", {"POST", "/" + id, {}}, 405},
        {"query", {"GET", "/" + id + "?t=1", {}}, 404},
        {"empty query", {"GET", "/" + id + "?", {}}, 404},
        {"case changed", {"GET", "/" + changed, {}}, 404},
        {"short path", {"GET", "/" + id.substr(1), {}}, 404},
        {"escaped", {"GET", "/%41" + id.substr(1), {}}, 404},
        {"unknown id", {"GET", "/" + std::string(43, 'Q'), {}}, 404},
        {"origin null", {"GET", "/" + id, {{"Origin", "null"}}}, 403},
        {"foreign origin", {"GET", "/" + id, {{"Origin", "https://example.com"}}}, 403},
        {"empty origin", {"GET", "/" + id, {{"Origin", ""}}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto response = answer_media_request(media, c.request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers, kNoStoreOnly);
        EXPECT_TRUE(response.body.empty());
    }
    // A broken lock answers 503 instead of 404.
    media.slots.mark_broken();
    EXPECT_EQ(get(id).status, 503);
}

// Each page origin is echoed back as the last header. With no Origin header,
// Content-Security-Policy is last.
TEST_F(SchemeTest, EchoesOnlyThePageOrigins) {
    std::string id = register_file("photo.png", "png");
    for (std::string_view origin : kPageOrigins) {
        auto response = get(id, {{"Origin", std::string(origin)}});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.headers.back(),
                  (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", origin}));
    }
    auto plain = get(id);
    EXPECT_EQ(plain.headers.back().first, "Content-Security-Policy");
    // An Origin holding a control byte counts as absent: it is neither refused with 403 nor
    // echoed.
    auto control = get(id, {{"Origin", "https://evil\x01"}});  // treated as no origin
    EXPECT_EQ(control.status, 200);
    EXPECT_EQ(control.headers.back().first, "Content-Security-Policy");
}

TEST_F(SchemeTest, CapsWholeFileAnswersAndServesLargeFilesInRanges) {
    std::string large = register_sized("large.mp4", 100ULL << 20);
    // A plain GET of a 100 MiB file is refused with 413. HEAD still answers 200 and reports the
    // full length.
    EXPECT_EQ(get(large).status, 413);
    auto head = get(large, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers[1].second, std::to_string(100ULL << 20));
    auto range = get(large, {{"Range", "bytes=0-"}});
    EXPECT_EQ(range.status, 206);
    // The range "0-" is cut to kRangeLimit bytes, and header 6, Content-Range, reads 0-4194303, so
    // the limit is 4194304 bytes.
    EXPECT_EQ(range.body.size(), kRangeLimit);
    EXPECT_EQ(range.headers[6].second, "bytes 0-4194303/" + std::to_string(100ULL << 20));

    // kWholeFileLimit is inclusive: that size is served whole, and one byte more is refused.
    std::string exact = register_sized("exact.mp4", kWholeFileLimit);
    EXPECT_EQ(get(exact).status, 200);
    std::string over = register_sized("over.mp4", kWholeFileLimit + 1);
    EXPECT_EQ(get(over).status, 413);
}

TEST_F(SchemeTest, OldIdsAndShrunkFilesAreNotServed) {
    std::string first = register_file("a.png", "png", Slot::result);
    // Registering an input empties the result slot, so the earlier result id stops resolving.
    std::string input = register_file("b.png", "png");  // empties the result slot
    EXPECT_EQ(get(first).status, 404);
    EXPECT_EQ(get(input).status, 200);

    auto file = dir.write("c.mp4", "0123456789");
    auto id = register_preview(media, file, Slot::result).value();
    // The size is read again at each request, so after the file shrinks, "0-" returns only the 4
    // bytes that are left.
    std::filesystem::resize_file(file, 4);
    EXPECT_EQ(get(id, {{"Range", "bytes=0-"}}).body.size(), 4u);
    std::filesystem::resize_file(file, 0);
    // Once the file is emptied, a plain GET answers 413, not an empty 200.
    EXPECT_EQ(get(id).status, 413);
    // Clearing makes the remaining input id unknown too.
    clear_previews(media);
    EXPECT_EQ(get(input).status, 404);
}

}  // namespace
}  // namespace sablo::media
