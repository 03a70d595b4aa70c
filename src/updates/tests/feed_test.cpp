/*
 * Tests of the update feed: semantic version parsing and precedence, filling the placeholders of
 * the feed address template, and reading the server's answer into an offer. read_feed_answer gives
 * a two-layer result. The outer layer has no value when the answer cannot be read. The inner one
 * is empty when there is simply no offer, as for status 204 or a version not newer than the
 * running one.
 */
#include "updates/feed.h"

#include <gtest/gtest.h>

namespace sablo::updates {
namespace {

TEST(Version, OrdersBySemanticVersionPrecedence) {
    // Each is lower than the next.
    const char* ordered[] = {"0.1.1",      "0.1.2-alpha",  "0.1.2-alpha.1", "0.1.2-alpha.beta",
                             "0.1.2-beta", "0.1.2-beta.2", "0.1.2-beta.11", "0.1.2-rc.1",
                             "0.1.2",      "0.1.10",       "0.2.0",         "1.0.0",
                             "10.0.0"};
    // Only neighbouring pairs are compared, so the whole chain relies on the order being
    // transitive. The pairs cover numeric prerelease parts compared as numbers (beta.2 before
    // beta.11), shorter prereleases before longer ones, and a prerelease below its release.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
        auto a = parse_version(ordered[i]), b = parse_version(ordered[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(*a, *b);
    }
    // Build metadata after the plus sign takes no part in comparison, so the two parse to equal
    // versions.
    EXPECT_EQ(*parse_version("0.2.0+build.7"), *parse_version("0.2.0"));
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
    // Each text breaks a rule: exactly three numeric parts, no leading zero in a number or numeric
    // prerelease part, no empty prerelease, build or dotted part, no prefix or surrounding space,
    // no sign, and no part too large for its integer type.
    for (const char* text :
         {"", "0.2", "0.2.0.1", "v0.2.0", "01.2.0", "0.2.0-", "0.2.0-01", "0.2.0+", "0.2.0-a..b",
          "0.2.x", " 0.2.0", "-1.0.0", "99999999999999999999.0.0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_version(text).has_value());
    }
}

TEST(FeedAddress, FillsInTargetArchAndVersion) {
    EXPECT_EQ(feed_address("https://app.sablo.example/api/desktop/updates/{{target}}/{{arch}}/"
                           "{{current_version}}",
                           "linux", "x86_64", "0.1.2"),
              "https://app.sablo.example/api/desktop/updates/linux/x86_64/0.1.2");
}

constexpr const char* kOffer =
    R"({"version":"0.2.0","notes":"Notes","pub_date":"2026-12-01T09:00:00Z",)"
    R"("url":"https://app.sablo.example/api/desktop/download","signature":"c2ln"})";

TEST(FeedAnswer, ReadsAnOffer) {
    // The last argument is the running version; an offer is only made for a version newer than it.
    auto found = read_feed_answer(200, kOffer, "0.1.2");
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    const Offer& offer = **found;
    EXPECT_EQ(offer.version, "0.2.0");
    EXPECT_EQ(offer.notes, "Notes");
    EXPECT_EQ(offer.url.request_target(), "https://app.sablo.example/api/desktop/download");
    EXPECT_EQ(offer.signature, "c2ln");
}

TEST(FeedAnswer, NoOfferForNoContentOrNoNewerVersion) {
    struct Case {
        long status;
        std::string body;
    };
    const Case cases[] = {
        {204, ""},
        {200, R"({"version":"0.1.2","url":"https://a.example/","signature":"x"})"},
        {200, R"({"version":"0.1.1","url":"https://a.example/","signature":"x"})"},
        {200, R"({"version":"0.1.2-rc.1","url":"https://a.example/","signature":"x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // An equal version, an older one and a prerelease of the running version (0.1.2-rc.1 ranks
        // below 0.1.2) all succeed with no offer rather than failing.
        auto found = read_feed_answer(c.status, c.body, "0.1.2");
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->has_value());
    }
}

TEST(FeedAnswer, NotesMayBeMissingOrNull) {
    for (const char* body :
         {R"({"version":"0.2.0","url":"https://a.example/","signature":"x"})",
          R"({"version":"0.2.0","notes":null,"url":"https://a.example/","signature":"x"})"}) {
        SCOPED_TRACE(body);
        auto found = read_feed_answer(200, body, "0.1.2");
        ASSERT_TRUE(found && found->has_value());
        // A missing notes key and an explicit null both leave notes empty instead of failing.
        EXPECT_FALSE((*found)->notes.has_value());
    }
}

TEST(FeedAnswer, FailsOnAnUnreadableAnswer) {
    struct Case {
        long status;
        std::string body;
    };
    // A 500 or 404 fails even with a valid body. So do an empty body, a non-object, and text or a
    // zero byte after the object. A repeated key fails, as do a version that is not semantic or
    // not a string, a missing url or signature, an unparsable url, and notes that are neither
    // string nor null.
    const Case cases[] = {
        {500, ""},
        {404, kOffer},
        {200, ""},
        {200, "[]"},
        {200, std::string(kOffer) + "x"},
        {200, std::string(kOffer) + std::string("\0x", 2)},
        {200,
         R"({"version":"0.2.0","version":"0.3.0","url":"https://a.example/","signature":"x"})"},
        {200, R"({"version":"0.2","url":"https://a.example/","signature":"x"})"},
        {200, R"({"version":2,"url":"https://a.example/","signature":"x"})"},
        {200, R"({"version":"0.2.0","signature":"x"})"},
        {200, R"({"version":"0.2.0","url":"https://a.example/"})"},
        {200, R"({"version":"0.2.0","url":"not a url","signature":"x"})"},
        {200, R"({"version":"0.2.0","notes":7,"url":"https://a.example/","signature":"x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_FALSE(read_feed_answer(c.status, c.body, "0.1.2").has_value());
    }
}

}  // namespace
}  // namespace sablo::updates
