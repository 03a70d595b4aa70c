/*
 * Table tests of DownloadMeter. Chunks are fed through add with an optional announced length, and
 * only the answer to the last chunk is checked. Progress is then checked as a whole percent that
 * never passes 99 and is 0 without a usable announced length.
 */
#include "updates/download_meter.h"

#include <gtest/gtest.h>

namespace sablo::updates {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(DownloadMeter, RaisesTooLargeFromTheAnnouncedLengthOrTheCount) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> chunks;
        std::optional<std::uint64_t> announced;
        bool last_accepted;
    };
    const Case cases[] = {
        {"exactly the cap announced and sent",
         {kLargestUpdate / 2, kLargestUpdate / 2},
         kLargestUpdate,
         true},
        {"one byte over announced", {1}, kLargestUpdate + 1, false},
        {"a huge announced length", {1}, kMax, false},
        {"unannounced, one byte over", {kLargestUpdate, 1}, std::nullopt, false},
        {"announced small, sent too much", {kLargestUpdate, 1}, 10, false},
        {"a count that would wrap", {kMax, kMax}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadMeter meter;
        bool accepted = true;
        // Each add overwrites accepted, so a case compares only the last chunk's answer. In the
        // first case, two halves of kLargestUpdate with the cap announced are still accepted.
        for (auto chunk : c.chunks) accepted = meter.add(chunk, c.announced);
        EXPECT_EQ(accepted, c.last_accepted);
    }
    // In plain unsigned arithmetic, kMax plus 5 would wrap round to 4. received must instead stay
    // at kMax, so a wrapped sum can never slip back under the cap.
    DownloadMeter wrapping;
    (void)wrapping.add(kMax, std::nullopt);
    (void)wrapping.add(5, std::nullopt);
    EXPECT_EQ(wrapping.received(), kMax) << "the sum stops at the largest value";
}

TEST(DownloadMeter, ShowsProgressUpTo99OnlyWithAnAnnouncedLength) {
    struct Case {
        std::uint64_t received;
        std::optional<std::uint64_t> announced;
        double progress;
    };
    const Case cases[] = {
        {0, 100, 0},
        {49, 100, 49},
        {50, 100, 50},
        {100, 100, 99},
        {150, 100, 99},
        {12345, std::nullopt, 0},
        {10, 0, 0},
        {kLargestUpdate, kLargestUpdate, 99},
        {kLargestUpdate / 3, kLargestUpdate, 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        DownloadMeter meter;
        (void)meter.add(c.received, c.announced);
        // The expected values are whole percents rounded down: 49 of 100 gives 49, and a third of
        // kLargestUpdate gives 33. 100 and 150 of 100 both stop at 99. An absent or zero announced
        // length gives 0 rather than a division by zero.
        EXPECT_EQ(meter.progress(c.announced), c.progress);
    }
}

}  // namespace
}  // namespace sablo::updates
