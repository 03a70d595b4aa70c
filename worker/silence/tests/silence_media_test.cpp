// Quiet-pause detection on real sound: speech made with espeak-ng and joined by a known pause.

#include <gtest/gtest.h>

#include "media_fixture.h"
#include "sablo/silence.h"

namespace sablo::silence {
namespace {

using media_testing::MediaTest;
using media_testing::quoted;

// Folder holding the model and its manifest, which every call checks.
const std::filesystem::path kModels = std::filesystem::path(SABLO_WORKER_DIR) / "models";

class SilenceMedia : public MediaTest {};

TEST_F(SilenceMedia, CutsTheLongPauseBetweenSentencesKeepingItsEdges) {
    double first_end = 0.0;
    // A 2 s pause is long enough to cut, with padding left at both of its ends.
    const auto clip = speech_clip("speech.mp4", 2.0, &first_end);
    int heartbeats = 0;
    // No end is given, so the video stream's duration bounds the analysis and the last kept range.
    const auto kept = detect_ranges(clip, 0.0, std::nullopt, kModels, [&] { ++heartbeats; });
    ASSERT_TRUE(kept.has_value()) << kept.error();
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_DOUBLE_EQ(kept->front().left, 0.0);
    // The cut starts 0.2 s after the first sentence falls quiet (espeak-ng ends its sound with
    // a little quiet of its own) and ends 0.2 s before the second sentence begins.
    EXPECT_NEAR(kept->front().right, first_end, 0.3);
    EXPECT_NEAR(kept->back().left, first_end + 2.0 - 0.2, 0.15);
    EXPECT_GT(kept->back().left - kept->front().right, 1.2);
    // The last range ends at the video stream's duration, which is expected to match the container
    // within 50 ms.
    EXPECT_NEAR(kept->back().right, duration(clip), 0.05);
    EXPECT_EQ(heartbeats, 0);  // fewer than 500 windows
}

TEST_F(SilenceMedia, AnalysesOnlyInsideTheTrim) {
    double first_end = 0.0;
    const auto clip = speech_clip("speech.mp4", 2.0, &first_end);
    // Trimmed to the first sentence only: nothing long enough to cut.
    const auto kept = detect_ranges(clip, 0.0, first_end, kModels, {});
    ASSERT_TRUE(kept.has_value()) << kept.error();
    ASSERT_EQ(kept->size(), 1u);
    // The single range ends exactly at the trim end, because kept_ranges closes with the cursor up
    // to end.
    EXPECT_DOUBLE_EQ(kept->front().right, first_end);
}

TEST_F(SilenceMedia, RefusesSoundItCannotUse) {
    struct Case {
        const char* name;
        std::string arguments;
        const char* sentence;
    };
    const std::string pattern = "-f lavfi -i testsrc=size=160x120:rate=30:duration=1 ";
    const std::string tone = "-f lavfi -i sine=frequency=440:duration=1 ";
    // The first two cases fail on stream counts before any analysis; the tone is decoded but never
    // reaches the speech threshold.
    const std::vector<Case> cases = {
        {"no sound", pattern + "-c:v libx264 -preset ultrafast",
         "Silence removal needs a video with one audio track."},
        {"two sound tracks",
         pattern + tone + tone + "-map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a aac",
         "Silence removal needs a video with one audio track."},
        {"a tone without voice", pattern + tone + "-c:v libx264 -preset ultrafast -c:a aac",
         "No clear speech found. Turn off silence removal to keep the full clip."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same clip name in the test's folder.
        const auto clip = ffmpeg("clip.mp4", c.arguments);
        const auto kept = detect_ranges(clip, 0.0, std::nullopt, kModels, {});
        ASSERT_FALSE(kept.has_value());
        EXPECT_EQ(kept.error(), c.sentence);
    }
}

TEST_F(SilenceMedia, CountsCoverArtAsASecondVideoStream) {
    const auto speech = speech_clip("speech.mp4", 1.0);
    const auto cover = ffmpeg("cover.png", "-f lavfi -i color=red:size=64x64 -frames:v 1");
    // The attached picture is still a video stream to the demuxer, so the file has two video
    // streams and is refused although its speech would do.
    const auto clip =
        ffmpeg("covered.mp4", "-i " + quoted(speech) + " -i " + quoted(cover) +
                                  " -map 0 -map 1 -c copy -disposition:v:1 attached_pic");
    const auto kept = detect_ranges(clip, 0.0, std::nullopt, kModels, {});
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error(), "Silence removal needs a video with one audio track.");
}

}  // namespace
}  // namespace sablo::silence
