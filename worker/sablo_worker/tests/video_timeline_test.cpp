// The arithmetic of the video path: output times of kept ranges, sample-exact sound cuts and
// their fades.

#include <gtest/gtest.h>

#include "audio.h"

namespace sablo::worker {
namespace {

// The two kept ranges are 4.2 s and 3.2 s long, so output time restarts at 0 at 1.0 and the second
// range begins at output 4.2.
const Timeline kTwoRanges({{1.0, 5.2}, {5.8, 9.0}});

// Output time is t minus the range's start plus the lengths of earlier ranges: 3.0 maps to 3.0 −
// 1.0 = 2.0, and 6.0 maps to 4.2 + (6.0 − 5.8) = 4.4.
TEST(Timeline, JoinsKeptRangesWithoutGaps) {
    struct Case {
        double t;
        std::optional<double> out;
    };
    const std::vector<Case> cases = {
        {0.5, std::nullopt},         // before the first range
        {1.0 - 5e-8, 0.0 - 5e-8},    // within the slack of its left edge
        {3.0, 2.0},                  //
        {5.2 - 5e-8, std::nullopt},  // the right edge is not kept, slack included
        {5.5, std::nullopt},         // in the cut
        {6.0, 4.4},                  //
        {9.0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const auto out = kTwoRanges.output_time(c.t);
        ASSERT_EQ(out.has_value(), c.out.has_value());
        if (out) {
            EXPECT_NEAR(*out, *c.out, 1e-12);
        }
    }
}

// Each expected piece reads as range index, frame sample where keeping starts, frame sample where
// it stops, and output sample, at 48000 samples per second: a frame at 5.19 keeps 0.01 s = 480
// samples and stamps them at 4.19 × 48000 = 201120.
TEST(AudioPieces, CutSampleExactlyAndStampOnTheOutputTimeline) {
    struct Case {
        const char* name;
        double t;
        int count;
        std::vector<AudioPiece> pieces;
    };
    const std::vector<Case> cases = {
        {"before every range", 0.0, 1024, {}},
        {"across the start of the first range", 0.99, 1024, {{0, 480, 1024, 0}}},
        {"inside the first range", 2.0, 1024, {{0, 0, 1024, 48000}}},
        {"across the cut's start", 5.19, 1024, {{0, 0, 480, 201120}}},
        {"across the cut's end", 5.79, 1024, {{1, 480, 1024, 201600}}},
        {"one frame spanning the whole cut",
         5.1,
         48000,
         {{0, 0, 4800, 196800}, {1, 33600, 48000, 201600}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audio_pieces(kTwoRanges, c.t, c.count), c.pieces);
    }
}

// Gain is the distance to the nearer edge divided by 0.03, capped at 1.
TEST(FadeGain, RampsOverThirtyMillisecondsAtBothEdges) {
    const Range range{2.0, 4.0};
    const Range short_range{2.0, 2.04};
    struct Case {
        double time;
        const Range& range;
        float gain;
    };
    const std::vector<Case> cases = {
        {2.0, range, 0.0f},
        {2.015, range, 0.5f},
        {2.03, range, 1.0f},
        {3.0, range, 1.0f},
        {4.0 - 0.015, range, 0.5f},
        {4.0, range, 0.0f},
        {2.02, short_range, 2.0f / 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_NEAR(fade_gain(c.time, c.range), c.gain, 1e-6);
    }
}

}  // namespace
}  // namespace sablo::worker
