// The real sablo-worker on real clips: what the video path writes, and what it refuses.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <sstream>

#include "media_fixture.h"

namespace sablo::worker {
namespace {

namespace fs = std::filesystem;
using media_testing::MediaTest;
using media_testing::quoted;
using media_testing::seconds;
using media_testing::shell;
using media_testing::streams_of;
using nlohmann::json;

// H.264 in 4:2:0 needs even sides; 4:4:4 carries an odd width.
const std::string kOddCodec = " -c:v libx264 -preset ultrafast -pix_fmt yuv444p";
const std::string kH264ForColours = " -c:v libx264 -preset ultrafast -pix_fmt yuv420p";

// The worker binary, found in the directory that SABLO_WORKER_DIR names at build time; run() and
// FacesOnKeepTheFramesInOrder start it through the shell.
const fs::path kWorker = fs::path(SABLO_WORKER_DIR) / "sablo-worker";
// The one message an error event carries when a file cannot be read through; the refusals in
// VideoRefusal expect their own sentences instead.
const std::string kGeneric =
    "Unable to process this media. Check the file format and available disk space.";

// Builds the edits of a job: every field starts at its neutral value (no end, original crop, sound
// kept, no faces, no regions, no silence removal), so a test names only what it changes, as in
// edits({{"mute", true}}).
json edits(json changes = json::object()) {
    json e = {{"start", 0},
              {"end", nullptr},
              {"crop", "original"},
              {"mute", false},
              {"detect_faces", false},
              {"regions", json::array()},
              {"remove_silence", false}};
    // update replaces top-level keys with the values in changes and adds any new ones; a nested
    // value such as regions is replaced whole, not merged.
    e.update(changes);
    return e;
}

// What one run of the worker gave back: its exit status and each line of its standard output as a
// parsed JSON event, in the order written.
struct Outcome {
    // Stays -1 when the worker did not exit normally, for example when a signal ended it.
    int status = -1;
    std::vector<json> events;
    // The final event, which the tests treat as the summary of the run (complete or error); events
    // must not be empty when this is called.
    const json& last() const { return events.back(); }
    // Names of the phase events in the order emitted, repeats kept, so a test can compare the
    // whole sequence.
    std::vector<std::string> phases() const {
        std::vector<std::string> names;
        for (const auto& e : events) {
            if (e["type"] == "phase") names.push_back(e["phase"]);
        }
        return names;
    }
    // Every progress percentage in order, for checks that they never fall and stay below 100.
    std::vector<double> percents() const {
        std::vector<double> values;
        for (const auto& e : events) {
            if (e["type"] == "progress") values.push_back(e["percent"]);
        }
        return values;
    }
};

// Adds to MediaTest a way to run the real worker on a job and a fixed output path; each run
// rewrites job.txt and events.txt in the test's directory.
class VideoProgram : public MediaTest {
  protected:
    // Runs the worker on `input` with `options`; the result goes to result.mp4 beside it.
    // `environment` (assignments and a space) comes before the worker on the command line.
    Outcome run(const fs::path& input, const json& options, const std::string& mode = "blur",
                const std::string& environment = "") {
        // The worker reads one JSON line on standard input naming the edits, the input, the mode
        // and where to write.
        const json job = {{"edits", options},
                          {"input", input.string()},
                          {"mode", mode},
                          {"output", output().string()}};
        // The temporary stream is flushed and closed at the end of this statement, before the
        // worker is started to read the file.
        std::ofstream(file("job.txt")) << job.dump() << "\n";
        // The shell runs the command: any environment assignments apply to this one command,
        // standard input comes from job.txt and standard output goes to events.txt.
        const int status =
            std::system((environment + quoted(kWorker) + " < " + quoted(file("job.txt")) + " > " +
                         quoted(file("events.txt")))
                            .c_str());
        Outcome outcome;
        // A normal exit gives its code (0 on success, 1 on an error event, as the tests expect);
        // an abnormal end gives -1.
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::istringstream lines(media_testing::read_file(file("events.txt")));
        // Each output line is one JSON event; json::parse throws on a line that is not JSON, which
        // fails the test.
        for (std::string line; std::getline(lines, line);)
            outcome.events.push_back(json::parse(line));
        return outcome;
    }
    // The run only writes this file, so loops remove it before each case; a leftover from an
    // earlier case would otherwise satisfy probe checks or break EXPECT_FALSE(fs::exists(...)).
    fs::path output() const { return file("result.mp4"); }
};

// The source carries a title and a stream language; the output must drop both, along with any side
// data.
TEST_F(VideoProgram, WritesH264AndAacWithoutTheSourcesExtras) {
    const auto clip =
        pattern_clip("in.mp4", 2.0, "-metadata title=Secret -metadata:s:v:0 language=fra");
    // Turning faces on adds the finding_faces phase; the test pattern has no faces, so all 60
    // frames (2 s at 30 per second) are counted as without faces.
    const Outcome outcome = run(clip, edits({{"detect_faces", true}}));
    // On failure this stops the test and prints the last event, which holds the worker's message.
    ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
    EXPECT_EQ(outcome.phases(),
              (std::vector<std::string>{"finding_faces", "applying_blur", "finalising"}));
    EXPECT_EQ(outcome.last(), (json{{"type", "complete"},
                                    {"frames", 60},
                                    {"detections", 0},
                                    {"frames_without_faces", 60}}));
    const auto percents = outcome.percents();
    // Exactly six progress events are expected for this two-second clip.
    ASSERT_EQ(percents.size(), 6u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // Progress stops at or below 98; the complete event is what marks the end.
    EXPECT_LE(percents.back(), 98.0);

    const json probe = this->probe(output());
    // Two streams only: one video and one audio, with no data or subtitle tracks carried over.
    ASSERT_EQ(probe["streams"].size(), 2u);
    const json video = streams_of(probe, "video").at(0);
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["width"], 160);
    EXPECT_EQ(video["height"], 120);
    EXPECT_NEAR(seconds(video["duration"]), 2.0, 0.05);
    // No side data on the video stream, so no display matrix or similar entry comes through.
    EXPECT_FALSE(video.contains("side_data_list"));
    // A language tag may be present, but it must not be the source's fra.
    EXPECT_NE(video.value("tags", json::object()).value("language", ""), "fra");
    const json audio = streams_of(probe, "audio").at(0);
    EXPECT_EQ(audio["codec_name"], "aac");
    // ffprobe gives sample_rate as a string and channels as a number; the output is mono AAC at 48
    // kHz.
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], 1);
    EXPECT_NEAR(seconds(audio["duration"]), 2.0, 0.05);
    // The container-level title tag set on the source must be gone.
    EXPECT_FALSE(probe["format"].value("tags", json::object()).contains("title"));
}

// Trimming 1 to 2 s of a 3 s Matroska clip keeps 30 frames, and the output's timestamps are
// rebased so the first frame is at 0.
TEST_F(VideoProgram, TrimsPicturesAndSoundAndStartsAtZero) {
    const auto clip = pattern_clip("in.mkv", 3.0);
    const Outcome outcome = run(clip, edits({{"start", 1.0}, {"end", 2.0}}));
    ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
    EXPECT_EQ(outcome.last()["frames"], 30);
    const json probe = this->probe(output());
    const json video = streams_of(probe, "video").at(0);
    EXPECT_NEAR(seconds(video["start_time"]), 0.0, 1e-6);
    EXPECT_NEAR(seconds(video["duration"]), 1.0, 0.05);
    EXPECT_NEAR(seconds(streams_of(probe, "audio").at(0)["duration"]), 1.0, 0.05);
}

TEST_F(VideoProgram, TurnsAPhoneVideoUpright) {
    // Red on the left, blue on the right, marked to be shown a quarter turn clockwise.
    const auto flat =
        ffmpeg("flat.mp4",
               "-f lavfi -i color=red:size=160x240:rate=30:duration=0.5,pad=320:240:0:0:blue "
               "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
    // Copies the streams and sets rotate=270, which ffprobe reports as a display matrix with
    // rotation -90.
    const auto clip =
        ffmpeg("phone.mp4", "-i " + quoted(flat) + " -c copy -metadata:s:v:0 rotate=270");
    // Without the matrix the test would check nothing, so it stops here if the tool did not write
    // it.
    ASSERT_NE(probe(clip).dump().find("\"rotation\":-90"), std::string::npos);
    const Outcome outcome = run(clip, edits());
    ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
    const json video = streams_of(probe(output()), "video").at(0);
    // The stored picture is 320x240 (160 of red padded with 160 of blue); turned a quarter, the
    // output is 240 wide and 320 tall.
    EXPECT_EQ(video["width"], 240);
    EXPECT_EQ(video["height"], 320);
    EXPECT_FALSE(video.contains("side_data_list"));
    // Packed RGB of the first picture, three bytes per pixel, row by row: 240 × 320 × 3 = 230400
    // bytes.
    const std::string rgb = first_picture_rgb(output());
    ASSERT_EQ(rgb.size(), 240u * 320 * 3);
    // Reads the red byte of pixel (x, y); for (120, 60) that is (60 × 240 + 120) × 3 = 43560.
    const auto red_at = [&](int x, int y) {
        return static_cast<unsigned char>(rgb[(y * 240 + x) * 3]);
    };
    EXPECT_GT(red_at(120, 60), 200);  // the red half is now on top
    // Low in the lower half, where the blue has turned to.
    EXPECT_LT(red_at(120, 260), 50);
}

// Each rotation of the display matrix turns the pictures as the ffmpeg tool shows them, on a
// picture of four differently coloured quarters.
TEST_F(VideoProgram, TurnsEveryRotationAsPlayersShowIt) {
    // Four 80x60 quarters: red top left, lime top right, blue bottom left and white bottom right,
    // in a 160x120 picture.
    const auto flat = ffmpeg(
        "quarters.mp4",
        "-filter_complex \"color=red:s=80x60:d=0.5[a];color=lime:s=80x60:d=0.5[b];"
        "color=blue:s=80x60:d=0.5[c];color=white:s=80x60:d=0.5[d];[a][b]hstack[t];[c][d]hstack[u];"
        "[t][u]vstack\"" +
            kH264ForColours);
    // The colour (R, G, B) near each corner of a packed picture: TL, TR, BL, BR.
    const auto corners = [](const std::string& rgb, int width, int height) {
        // Samples eight pixels in from each corner, well inside each quarter and away from the
        // edges between colours.
        std::vector<std::array<int, 3>> found;
        for (const auto& [x, y] : {std::pair{8, 8}, std::pair{width - 9, 8},
                                   std::pair{8, height - 9}, std::pair{width - 9, height - 9}}) {
            // Offset of (x, y) in the packed picture, computed in size_t; for 160 wide, (151, 8)
            // gives (8 × 160 + 151) × 3 = 4293.
            const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
            // at() throws if the picture is smaller than width × height, so a wrong size fails the
            // test rather than reading past the end.
            found.push_back({static_cast<unsigned char>(rgb.at(at)),
                             static_cast<unsigned char>(rgb.at(at + 1)),
                             static_cast<unsigned char>(rgb.at(at + 2))});
        }
        return found;
    };
    // An upright clip is not among the cases; each of the three turns is remuxed from the same
    // quarters.
    for (const std::string rotate : {"90", "180", "270"}) {
        SCOPED_TRACE("rotate=" + rotate);
        fs::remove(output());
        const auto clip = ffmpeg(
            "turned.mp4", "-i " + quoted(flat) + " -c copy -metadata:s:v:0 rotate=" + rotate);
        const Outcome outcome = run(clip, edits());
        ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
        // A quarter turn either way swaps the sides, 160x120 becoming 120x160; a half turn keeps
        // them.
        const bool turned = rotate != "180";
        const int width = turned ? 120 : 160, height = turned ? 160 : 120;
        const json video = streams_of(probe(output()), "video").at(0);
        EXPECT_EQ(video["width"], width);
        EXPECT_EQ(video["height"], height);
        // Comparing against the tool's own rendering of the rotated source, rather than fixed
        // colours, checks both the direction and the amount of each turn.
        const auto want = corners(first_picture_rgb(clip), width, height);  // turned by the tool
        const auto got = corners(first_picture_rgb(output()), width, height);
        for (std::size_t i = 0; i < 4; ++i) {
            // Each channel may differ by up to 30, which leaves room for lossy coding of the
            // colours.
            for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(got[i][k], want[i][k], 30) << i;
        }
    }
}

// The PNG is added as a second video stream marked attached_pic, so the source has three streams;
// the output keeps one picture stream and one sound stream.
TEST_F(VideoProgram, DropsCoverArt) {
    const auto clip = pattern_clip("plain.mp4", 1.0);
    const auto cover = ffmpeg("cover.png", "-f lavfi -i color=red:size=64x64 -frames:v 1");
    const auto covered =
        ffmpeg("covered.mp4", "-i " + quoted(clip) + " -i " + quoted(cover) +
                                  " -map 0 -map 1 -c copy -disposition:v:1 attached_pic");
    ASSERT_EQ(probe(covered)["streams"].size(), 3u);
    const Outcome outcome = run(covered, edits());
    ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
    const json probe = this->probe(output());
    EXPECT_EQ(streams_of(probe, "video").size(), 1u);
    EXPECT_EQ(streams_of(probe, "audio").size(), 1u);
}

// Whether the sound is muted or absent, the output holds a single video stream. The 5.1 case
// passes only because it is muted; unmuted 5.1 is refused in VideoRefusal.
TEST_F(VideoProgram, LeavesTheSoundOutWhenMutedOrMissing) {
    struct Case {
        const char* name;
        std::string arguments;
        bool mute;
    };
    // The trailing space lets the codec arguments be appended directly.
    const std::string pattern = "-f lavfi -i testsrc=size=160x120:rate=30:duration=1 ";
    const std::vector<Case> cases = {
        {"no sound track, muted", pattern + "-c:v libx264 -preset ultrafast", true},
        {"no sound track, not muted", pattern + "-c:v libx264 -preset ultrafast", false},
        {"muted 5.1 sound",
         pattern + "-f lavfi -i sine=duration=1 -ac 6 -c:v libx264 -preset ultrafast -c:a aac",
         true},
    };
    // Each case writes a new in.mp4 and removes the previous output first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(output());
        const Outcome outcome = run(ffmpeg("in.mp4", c.arguments), edits({{"mute", c.mute}}));
        ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
        const json probe = this->probe(output());
        EXPECT_EQ(probe["streams"].size(), 1u);
        EXPECT_EQ(streams_of(probe, "video").size(), 1u);
    }
}

// Inputs right at the limits are accepted: 120 and 1 frames per second, an odd width when a crop
// makes it even, and an end up to 0.1 s past the duration (1.11 is refused in VideoRefusal).
TEST_F(VideoProgram, AcceptsTheEdgesOfEveryLimit) {
    struct Case {
        const char* name;
        std::string arguments;
        json options;
        int width;
        int height;
    };
    const std::string codec = " -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
    // For 161x120 cropped to 16:9, the expected 160x90 is 16:9 at an even width no larger than
    // 161.
    const std::vector<Case> cases = {
        {"120 frames per second", "-f lavfi -i testsrc=size=160x120:rate=120:duration=0.5" + codec,
         edits(), 160, 120},
        {"1 frame per second", "-f lavfi -i testsrc=size=160x120:rate=1:duration=2" + codec,
         edits(), 160, 120},
        {"an odd width cropped to 16:9",
         "-f lavfi -i testsrc=size=161x120:rate=30:duration=0.5" + kOddCodec,
         edits({{"crop", "16:9"}}), 160, 90},
        {"an end up to 0.1 s past the duration",
         "-f lavfi -i testsrc=size=160x120:rate=30:duration=1" + codec, edits({{"end", 1.09}}), 160,
         120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(output());
        // Each case encodes a fresh in.mp4 from its own arguments.
        const Outcome outcome = run(ffmpeg("in.mp4", c.arguments), c.options);
        ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
        const json video = streams_of(probe(output()), "video").at(0);
        EXPECT_EQ(video["width"], c.width);
        EXPECT_EQ(video["height"], c.height);
    }
}

// The output's sound must start quiet and reach full level within about 30 ms.
TEST_F(VideoProgram, FadesTheSoundInAtTheStart) {
    const auto clip = pattern_clip("in.mp4", 1.0);
    ASSERT_EQ(run(clip, edits()).status, 0);
    // Samples at 48 kHz, as the window comments below assume: 4800 samples make 100 ms.
    const std::vector<float> samples = sound(output());
    // Enough samples for the 100–200 ms reference window.
    ASSERT_GT(samples.size(), 9600u);
    // Root mean square over samples [from, to); callers always pass a range that is not empty.
    const auto rms = [&](std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += samples[i] * samples[i];
        return std::sqrt(sum / static_cast<double>(to - from));
    };
    const double steady = rms(4800, 9600);  // 100 to 200 ms
    // The reference must be clearly audible, or the ratios below would show nothing.
    EXPECT_GT(steady, 0.05);
    // 240 samples are 5 ms at 48 kHz; that stretch must stay under 35% of the steady level.
    EXPECT_LT(rms(0, 240), steady * 0.35);               // the first 5 ms
    EXPECT_NEAR(rms(1440, 1920), steady, steady * 0.1);  // 30 to 40 ms: full level
}

// With silence removal on, the pauses are cut from both pictures and sound. The phase list is the
// same whether muted or not, because finding silences still reads the sound.
TEST_F(VideoProgram, CutsQuietPausesFromPicturesAndSound) {
    const auto clip = speech_clip("speech.mp4", 2.0);
    // The source's length, measured before any cut, is the reference for the shortened output.
    const double before = duration(clip);
    for (const bool mute : {false, true}) {
        SCOPED_TRACE(mute ? "muted" : "with sound");
        fs::remove(output());
        const Outcome outcome = run(clip, edits({{"remove_silence", true}, {"mute", mute}}));
        ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
        EXPECT_EQ(outcome.phases(), (std::vector<std::string>{"applying_blur", "finding_silences",
                                                              "applying_blur", "finalising"}));
        const json probe = this->probe(output());
        const double video = seconds(streams_of(probe, "video").at(0)["duration"]);
        // The output must be at least 1.2 s and at most 2.2 s shorter than the source.
        EXPECT_LT(video, before - 1.2);
        EXPECT_GT(video, before - 2.2);
        const auto audio = streams_of(probe, "audio");
        // Muted gives no audio stream; otherwise the one audio stream must match the video's
        // length within 0.05 s.
        ASSERT_EQ(audio.size(), mute ? 0u : 1u);
        if (!mute) {
            // Sound and pictures must be cut by the same amount, within 0.05 s of each other.
            EXPECT_NEAR(seconds(audio.at(0)["duration"]), video, 0.05);
        }
    }
}

// Frame sizes and pixel formats of phones and small clips: FFmpeg's converters write whole blocks
// of pixels past the end of a row, which overran the upright picture of widths that are not
// multiples of 16, sometimes far enough to abort the worker.
TEST_F(VideoProgram, CompletesOnEveryFrameSizeAndPixelFormat) {
    // The trailing space lets a filter or codec be appended.
    const auto pattern = [](const std::string& size) {
        return "-f lavfi -i testsrc2=size=" + size + ":rate=30:duration=0.5 ";
    };
    const auto h264 = [](const std::string& format) {
        return " -c:v libx264 -preset ultrafast -pix_fmt " + format;
    };
    const auto vp9 = [](const std::string& format) {
        return " -c:v libvpx-vp9 -deadline realtime -pix_fmt " + format;
    };
    // A stream whose pictures change their size half-way.
    const fs::path first = ffmpeg("first.h264", pattern("360x640") + h264("yuv420p"));
    const fs::path second = ffmpeg("second.h264", pattern("426x240") + h264("yuv420p"));
    // The byte-wise cat is what makes the size change mid-stream.
    shell("cat " + quoted(first) + " " + quoted(second) + " > " + quoted(file("both.h264")));
    // A raw H.264 stream has no timestamps, so -r 30 gives it a rate before it is copied into a
    // container.
    const std::string resized = "-r 30 -i " + quoted(file("both.h264")) + " -c copy";
    struct Case {
        const char* name;
        std::string arguments;
        const char* extension;
        const char* rotate;  // the display matrix's angle, clockwise; empty for none
        json options;
        int width, height, frames;
    };
    // Each case gives the expected output size and frame count. Quarter turns swap the sides.
    // Odd-sized VP9 at 321x241 passes because its crop comes out even: 4:3 gives 320x240 and 16:9
    // gives 320x180. The size-changing stream gives 30 frames at the first picture's size.
    const std::vector<Case> cases = {
        {"portrait 360x640", pattern("360x640") + h264("yuv420p"), "mp4", "", edits(), 360, 640,
         15},
        {"426x240", pattern("426x240") + h264("yuv420p"), "mp4", "", edits(), 426, 240, 15},
        {"200x356", pattern("200x356") + h264("yuv420p"), "mp4", "", edits(), 200, 356, 15},
        {"98x62", pattern("98x62") + h264("yuv420p"), "mp4", "", edits(), 98, 62, 15},
        {"330x200 full range", pattern("330x200") + h264("yuvj420p"), "mp4", "", edits(), 330, 200,
         15},
        {"202x360 in 4:2:2", pattern("202x360") + h264("yuv422p"), "mov", "", edits(), 202, 360,
         15},
        {"426x240 in 4:2:2", pattern("426x240") + h264("yuv422p"), "mkv", "", edits(), 426, 240,
         15},
        {"330x200 in 10 bits", pattern("330x200") + h264("yuv420p10le"), "mp4", "", edits(), 330,
         200, 15},
        {"321x241 in 4:2:0, cropped", pattern("322x242") + "-vf scale=321:241" + vp9("yuv420p"),
         "mkv", "", edits({{"crop", "4:3"}}), 320, 240, 15},
        {"321x241 in 4:2:2, cropped", pattern("322x242") + "-vf scale=321:241" + vp9("yuv422p"),
         "mkv", "", edits({{"crop", "16:9"}}), 320, 180, 15},
        {"360x640 turned a quarter", pattern("360x640") + h264("yuv420p"), "mp4", "90", edits(),
         640, 360, 15},
        {"200x356 full range, turned back", pattern("200x356") + h264("yuvj420p"), "mp4", "270",
         edits(), 356, 200, 15},
        {"98x62 in 4:2:2, turned a half", pattern("98x62") + h264("yuv422p"), "mp4", "180", edits(),
         98, 62, 15},
        {"a size that changes", resized, "mkv", "", edits(), 360, 640, 30},
        {"a size that changes, turned", resized, "mp4", "90", edits(), 640, 360, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(output());
        const std::string name = std::string("clip.") + c.extension;
        fs::path clip = ffmpeg(name, c.arguments);
        // An empty rotate string starts with its terminating zero, so the clip is used as encoded;
        // otherwise it is remuxed with the given display angle.
        if (*c.rotate != '\0') {
            clip = ffmpeg(std::string("turned.") + c.extension,
                          "-i " + quoted(clip) + " -c copy -metadata:s:v:0 rotate=" + c.rotate);
        }
        const Outcome outcome = run(clip, c.options);
        ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
        EXPECT_EQ(outcome.last()["type"], "complete");
        // 0.5 s at 30 per second makes 15 frames; the size-changing stream has two such halves,
        // making 30.
        EXPECT_EQ(outcome.last()["frames"], c.frames);
        const json video = streams_of(probe(output()), "video").at(0);
        EXPECT_EQ(video["width"], c.width);
        EXPECT_EQ(video["height"], c.height);
    }
}

// --- Which frames come out ---

// Frames at 30 per second, each showing its own index as ten blocks of bits.
std::string indexed_frames(double seconds) {
    // 160x32 grey frames at 30 per second. Column block k (16 pixels wide) is 235 when bit k of
    // the frame number N is set and 16 otherwise, so ten blocks hold indices up to 1023. The
    // commas are escaped for the filter graph, and the trailing space lets arguments be appended.
    return "-f lavfi -i \"color=black:size=160x32:rate=30:duration=" + std::to_string(seconds) +
           ",format=gray,geq=lum='if(bitand(N\\,pow(2\\,floor(X/16)))\\,235\\,16)'\" ";
}
// -qp 0 codes losslessly, so the 16 and 235 levels survive exactly.
const std::string kLosslessH264 = " -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p";
// 5 s at 30 per second: 150 frames showing indices 0 to 149.
const std::string kIndexedFrames = indexed_frames(5) + kLosslessH264;

// Reads frame indices and presentation times back from files made of indexed_frames pictures, to
// check which frames and times the worker keeps.
class IndexedFrames : public VideoProgram {
  protected:
    // The index each frame of `media` shows, in the order they come out.
    std::vector<int> indices(const fs::path& media) const {
        const fs::path raw = file("frames.gray");
        // passthrough keeps each decoded frame once, with none duplicated or dropped to make a
        // constant rate.
        shell("ffmpeg -nostdin -v error -y -i " + quoted(media) +
              " -fps_mode passthrough -f rawvideo -pix_fmt gray " + quoted(raw));
        const std::string bytes = media_testing::read_file(raw);
        // 160 × 32 = 5120 grey bytes per frame.
        constexpr std::size_t kFrame = 160 * 32;
        std::vector<int> found;
        // Any partial frame left at the end is ignored.
        for (std::size_t at = 0; at + kFrame <= bytes.size(); at += kFrame) {
            int index = 0;
            for (int bit = 0; bit < 10; ++bit) {
                // Reads row 16 (the middle of 32), at the centre of the bit's block; bit 3 reads
                // offset 16 × 160 + 3 × 16 + 8 = 2616 within the frame.
                const auto sample = static_cast<unsigned char>(bytes[at + 16 * 160 + bit * 16 + 8]);
                // 128 lies between the 16 and 235 levels the frames are drawn with.
                if (sample > 128) index |= 1 << bit;
            }
            found.push_back(index);
        }
        return found;
    }

    // The presentation time of the output's first frame.
    double first_frame_time(const fs::path& media) const { return frame_times(media).at(0); }

    // The presentation times of every frame of `media`, in order.
    std::vector<double> frame_times(const fs::path& media) const {
        const fs::path out = file("times.txt");
        // One pts_time per line in CSV form, taken only from the video stream.
        shell("ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 " +
              quoted(media) + " > " + quoted(out));
        std::vector<double> times;
        std::istringstream lines(media_testing::read_file(out));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) times.push_back(std::stod(line));  // side data adds empty lines
        }
        return times;
    }
};

// All integers from first to last inclusive; empty when first is greater than last.
std::vector<int> counting(int first, int last) {
    std::vector<int> all;
    for (int i = first; i <= last; ++i) all.push_back(i);
    return all;
}

// A trim keeps exactly the frames whose times fall in [start, end) and starts the output so that
// the first kept frame keeps its distance from the trim's start.
TEST_F(IndexedFrames, ATrimKeepsExactlyItsFrames) {
    struct Case {
        const char* name;
        std::string extra;  // for the clip
        json options;
        int first, last;
        double first_time;
    };
    // At 30 per second, 2 to 4 s keeps frames 60 to 119; 2.01 to 4.01 skips frame 60 (at 2.0 s)
    // and keeps frame 120 (at 4.0 s). With an offset of 1.5 s, the trim is measured from the
    // stream's first frame, so 0 to 1 keeps frames 0 to 29.
    const std::vector<Case> cases = {
        {"2 to 4", "", edits({{"start", 2.0}, {"end", 4.0}}), 60, 119, 0.0},
        // Frame 61 is at 2.0333 s: 0.0233 s after the start of the trim.
        {"2.01 to 4.01", "", edits({{"start", 2.01}, {"end", 4.01}}), 61, 120, 61.0 / 30 - 2.01},
        {"a stream that starts at 1.5 s", " -output_ts_offset 1.5",
         edits({{"start", 0.0}, {"end", 1.0}}), 0, 29, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(output());
        // The clip is encoded again for each case, because the offset case adds arguments.
        const Outcome outcome = run(ffmpeg("indexed.mp4", kIndexedFrames + c.extra), c.options);
        ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
        EXPECT_EQ(indices(output()), counting(c.first, c.last));
        // Within 1 ms: 0 for whole-second trims, and 61/30 − 2.01 ≈ 0.0233 s for the second case.
        EXPECT_NEAR(first_frame_time(output()), c.first_time, 0.001);
    }
}

// The face lanes hand frames back in the order they came, on one processor and on all.
TEST_F(IndexedFrames, FacesOnKeepTheFramesInOrder) {
    // The clip is made once and reused by both runs.
    const fs::path clip = ffmpeg("indexed.mp4", kIndexedFrames);
    // taskset -c 0 pins the worker to one processor; the empty prefix lets it use all of them.
    for (const std::string prefix : {"taskset -c 0 ", ""}) {
        SCOPED_TRACE(prefix);
        fs::remove(output());
        const json job = {{"edits", edits({{"detect_faces", true}})},
                          {"input", clip.string()},
                          {"mode", "blur"},
                          {"output", output().string()}};
        // The job is written here rather than through run(), because run() offers no prefix that
        // comes before the environment.
        std::ofstream(file("job.txt")) << job.dump() << "\n";
        // Events are discarded; only the frames written to the output are checked.
        shell(prefix + quoted(kWorker) + " < " + quoted(file("job.txt")) + " > /dev/null");
        // All 150 frames, each once and in order.
        EXPECT_EQ(indices(output()), counting(0, 149));
    }
}

// After a silence cut, the sound under a picture is the source's sound at the time that picture
// shows: the cross-correlation of the two peaks at no lag.
TEST_F(IndexedFrames, SoundFollowsThePicturesAcrossACut) {
    double first_end = 0;
    // speech_clip also reports a time through first_end, which the search below uses as its
    // reference point.
    const fs::path spoken = speech_clip("spoken.mp4", 2.0, &first_end);
    const double length = duration(spoken);
    // Indexed pictures over the speech track from joined.wav, cut to the speech's length so that
    // each picture names the source time it was shown at (index / 30).
    const fs::path clip =
        ffmpeg("clip.mp4", indexed_frames(length) + "-i " + quoted(file("joined.wav")) +
                               kLosslessH264 + " -c:a aac -t " + std::to_string(length));
    const Outcome outcome = run(clip, edits({{"remove_silence", true}}));
    ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
    const std::vector<int> shown = indices(output());
    const std::vector<double> times = frame_times(output());
    ASSERT_EQ(shown.size(), times.size());
    // The first picture half a second into the second sentence, well after the cut.
    const double second_start = first_end + 2.0;
    std::size_t k = 0;
    while (k < shown.size() && shown[k] / 30.0 < second_start + 0.5) ++k;
    ASSERT_LT(k, shown.size());
    // That frame appears more than 1 s earlier in the output than in the source, so a cut lies
    // before it.
    ASSERT_LT(times[k], shown[k] / 30.0 - 1.0);  // something before it was cut
    const std::vector<float> out = sound(output());
    const std::vector<float> source = sound(clip);
    // Positions of that frame's sound in the output and in the source, in 48 kHz samples.
    const auto at_out = static_cast<std::ptrdiff_t>(std::lround(times[k] * 48000));
    const auto at_source = static_cast<std::ptrdiff_t>(std::lround(shown[k] / 30.0 * 48000));
    // 19200 samples make a 0.4 s window; 2400 samples allow a lag of 50 ms either way.
    constexpr std::ptrdiff_t kWindow = 19200, kMaxLag = 2400;
    ASSERT_LE(at_out + kWindow, static_cast<std::ptrdiff_t>(out.size()));
    // The source must also have room for the largest positive lag.
    ASSERT_LE(at_source + kWindow + kMaxLag, static_cast<std::ptrdiff_t>(source.size()));
    std::ptrdiff_t best_lag = 0;
    double best = -1;
    // Tries every lag from −2400 to 2400 and keeps the one whose product sum is largest.
    for (std::ptrdiff_t lag = -kMaxLag; lag <= kMaxLag; ++lag) {
        double sum = 0;
        for (std::ptrdiff_t i = 0; i < kWindow; ++i)
            sum += out[at_out + i] * source[at_source + lag + i];
        if (sum > best) {
            best = sum;
            best_lag = lag;
        }
    }
    // 48 samples are 1 ms at 48 kHz.
    EXPECT_LE(std::abs(best_lag), 48)
        << "sound " << static_cast<double>(best_lag) / 48.0 << " ms off its picture";
}

// The first time at or after `from` seconds where the sound is clearly audible.
double onset(const std::vector<float>& sound, double from) {
    // Scans 48 kHz samples from the given time for the first one louder than 0.1; returns −1 if
    // none is found.
    for (auto i = static_cast<std::size_t>(from * 48000); i < sound.size(); ++i) {
        if (std::abs(sound[i]) > 0.1f) return static_cast<double>(i) / 48000;
    }
    return -1;
}

// Beeps at 1 s and 5 s of the sound, whose timestamps jump 0.3 s forward at 4 s. At 44.1 kHz the
// resampled frames do not line up with the encoder's, which once closed the gap; at 48 kHz they
// do. Either way the second beep stays 0.3 s late (or early, when the jump goes back).
TEST_F(VideoProgram, AGapInTheSoundsTimestampsIsKept) {
    // 7 s of pictures over 6.7 s of sound with 0.1 s beeps starting at 1 s and 5 s. asetpts shifts
    // every timestamp at or after 4 s by 0.3 s: forward when jump is "+", back when it is "-".
    const auto beeps = [](const std::string& rate, const std::string& jump) {
        return "-f lavfi -i testsrc=size=160x120:rate=30:duration=7 "
               "-f lavfi -i "
               "'aevalsrc=0.5*sin(2*PI*1000*t)*(between(t\\,1\\,1.1)+between(t\\,5\\,5.1)):s=" +
               rate + ":d=6.7' -af 'aresample=" + rate + ",asetpts=PTS" + jump +
               "gte(T\\,4)*0.3/TB' -c:a aac" + kH264ForColours;
    };
    struct Case {
        const char* name;
        const char* rate;
        const char* jump;
        const char* extension;
        json options;
        double first_beep, second_beep;  // output times
    };
    // After a forward jump, the second beep is heard at 5.3 s. Trimmed from 2 s, the first beep is
    // before the start, so both searches find the second beep at 5.3 − 2 = 3.3 s. Going backwards
    // puts it at 4.7 s.
    const std::vector<Case> cases = {
        {"44.1 kHz", "44100", "+", "mkv", edits(), 1.0, 5.3},
        {"44.1 kHz in MP4", "44100", "+", "mp4", edits(), 1.0, 5.3},
        {"48 kHz", "48000", "+", "mkv", edits(), 1.0, 5.3},
        {"44.1 kHz trimmed", "44100", "+", "mkv", edits({{"start", 2.0}, {"end", 6.5}}), 3.3, 3.3},
        // Backwards: the tool stamps the overlapping frames all at 4 s; they are dropped.
        {"an overlap", "44100", "-", "mkv", edits(), 1.0, 4.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(output());
        const Outcome outcome =
            run(ffmpeg(std::string("beeps.") + c.extension, beeps(c.rate, c.jump)), c.options);
        ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
        const std::vector<float> out = sound(output());
        // The search from zero finds the first beep heard, within 5 ms.
        EXPECT_NEAR(onset(out, 0.0), c.first_beep, 0.005);
        // The search starts 1 s before the expected second beep, so the first beep is skipped.
        EXPECT_NEAR(onset(out, c.second_beep - 1.0), c.second_beep, 0.005);
    }
}

// Anamorphic pixels stay anamorphic: the output keeps the source's sample aspect ratio, turned
// with the picture, and its stored size.
TEST_F(VideoProgram, KeepsTheSampleAspectRatio) {
    // The source's pixels are set to a 4:3 sample aspect ratio while the stored size stays
    // 160x120.
    const fs::path flat = ffmpeg("flat.mp4",
                                 "-f lavfi -i testsrc=size=160x120:rate=30:duration=0.5 "
                                 "-vf setsar=4/3" +
                                     kH264ForColours);
    struct Case {
        const char* name;
        std::string rotate;  // the display matrix's angle, clockwise
        int width, height;
        const char* sar;
    };
    // A quarter turn swaps the stored sides and inverts the ratio (4:3 becomes 3:4); a half turn
    // keeps both.
    const std::vector<Case> cases = {
        {"upright", "0", 160, 120, "4:3"},
        {"a quarter turn", "90", 120, 160, "3:4"},
        {"a half turn", "180", 160, 120, "4:3"},
        {"three quarters", "270", 120, 160, "3:4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(output());
        const fs::path clip = ffmpeg(
            "turned.mp4", "-i " + quoted(flat) + " -c copy -metadata:s:v:0 rotate=" + c.rotate);
        const Outcome outcome = run(clip, edits());
        ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
        const json video = streams_of(this->probe(output()), "video").at(0);
        EXPECT_EQ(video["width"], c.width);
        EXPECT_EQ(video["height"], c.height);
        // A missing field reads as the empty string and fails the comparison.
        EXPECT_EQ(video.value("sample_aspect_ratio", ""), c.sar);
    }
}

// The output's colour tags say how its pictures were really coded, so that a player shows the
// source's colours: an RGB source is converted with BT.709 and must not keep its identity tag.
TEST_F(VideoProgram, ColourTagsStateTheConversion) {
    const std::string red = "-f lavfi -i color=c=0xC83232:size=64x64:rate=30:duration=0.5 ";
    struct Case {
        const char* name;
        std::string arguments;
        const char* extension;
        json tags;  // ffprobe's fields of the output's video stream; absent ones unspecified
    };
    // A tagged BT.709 source keeps all four tags, and an untagged one stays unspecified. RGB
    // sources in HEVC and VP9 come out tagged bt709 with full (pc) range, their primaries and
    // transfer unspecified.
    const std::vector<Case> cases = {
        {"BT.709, limited range",
         red +
             "-vf scale=out_color_matrix=bt709:out_range=tv -colorspace bt709 "
             "-color_primaries bt709 -color_trc bt709 -color_range tv" +
             kH264ForColours,
         "mp4",
         {{"color_space", "bt709"},
          {"color_range", "tv"},
          {"color_primaries", "bt709"},
          {"color_transfer", "bt709"}}},
        {"untagged", red + kH264ForColours, "mp4", json::object()},
        {"HEVC in RGB",
         red + "-c:v libx265 -preset ultrafast -pix_fmt gbrp -x265-params log-level=none",
         "mkv",
         {{"color_space", "bt709"}, {"color_range", "pc"}}},
        {"VP9 in RGB",
         red + "-c:v libvpx-vp9 -deadline realtime -pix_fmt gbrp",
         "mkv",
         {{"color_space", "bt709"}, {"color_range", "pc"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(output());
        const Outcome outcome = run(ffmpeg(std::string("in.") + c.extension, c.arguments), edits());
        ASSERT_EQ(outcome.status, 0) << outcome.last().dump();
        const json video = streams_of(this->probe(output()), "video").at(0);
        for (const char* key :
             {"color_space", "color_range", "color_primaries", "color_transfer"}) {
            // A tag the case leaves out is expected as "unknown", which is also what a field
            // ffprobe omits reads as.
            const json want = c.tags.contains(key) ? c.tags[key] : json("unknown");
            EXPECT_EQ(video.value(key, json("unknown")), want) << key;
        }
        // Decoded by its tags, the picture has the source's colour.
        const std::string rgb = first_picture_rgb(output());
        // The picture is a single colour, so its first pixel is enough.
        ASSERT_GE(rgb.size(), 3u);
        const int want[3] = {0xc8, 0x32, 0x32};
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(static_cast<unsigned char>(rgb[i]), want[i], 8) << i;
    }
}

// --- A file that stops short ---

// Frames that show their index, with a beep at 0.5, 1.5, 2.5 and 3.5 s, index first.
std::string beeping_indexed_frames(double seconds) {
    // The beep sounds while the fractional part of t is between 0.5 and 0.6. +faststart puts the
    // index before the media data.
    return indexed_frames(seconds) +
           "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*1000*t)*between(mod(t\\,1)\\,0.5\\,0.6):s=44100:d=" +
           std::to_string(seconds) + "'" + kLosslessH264 + " -c:a aac -movflags +faststart";
}

// Makes truncated copies of clips and works out what FFmpeg's own decoder gets from them, as the
// reference for the worker's output.
class CutShort : public IndexedFrames {
  protected:
    // The first `length` bytes of `clip` as cut.<extension>.
    fs::path cut(const fs::path& clip, std::size_t length, const std::string& extension) const {
        // Overwrites cut.<extension> each time; substr takes the whole file if length is larger
        // than it.
        const fs::path out = file("cut." + extension);
        std::ofstream(out, std::ios::binary) << media_testing::read_file(clip).substr(0, length);
        return out;
    }

    // The indices shown by the frames FFmpeg's decoder reads from `media`, from `start` up to
    // `end` seconds after the first.
    std::vector<int> decodable(const fs::path& media, double start, double end) const {
        // The indices and times of the frames the decoder reads from the file.
        const std::vector<int> shown = indices(media);
        const std::vector<double> times = frame_times(media);
        // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
        // value; the loop below stops at the shorter list.
        EXPECT_EQ(shown.size(), times.size());
        std::vector<int> found;
        for (std::size_t i = 0; i < std::min(shown.size(), times.size()); ++i) {
            // Times are taken relative to the first frame, matching how the worker's trim counts
            // from the stream's start.
            const double t = times[i] - times.front();
            // A half-open range [start, end) with 1e-7 of slack for rounding, so that 2 to 4 s
            // keeps frames 60 to 119.
            if (t + 1e-7 >= start && t < end - 1e-7) found.push_back(shown[i]);
        }
        return found;
    }

    // The same input with every whole packet and nothing else, written by the ffmpeg tool.
    fs::path whole_packets(const fs::path& media) const {
        // +discardcorrupt drops packets the demuxer flags as corrupt; the rest is copied into
        // clean.mp4.
        return ffmpeg("clean.mp4", "-fflags +discardcorrupt -i " + quoted(media) + " -c copy");
    }
};

// An index-first file cut anywhere is processed up to its last whole frame and sample, the
// sound still under its pictures; with the index at the end the index is lost and so is the
// file.
TEST_F(CutShort, AVideoThatStopsGivesWhatItHolds) {
    // One source in five layouts: MP4 and MOV with the index first, MP4 with the index last,
    // Matroska, and fragmented MP4 with an empty index up front and a fragment at each keyframe,
    // about every 0.5 s.
    const fs::path mp4 = ffmpeg("whole.mp4", beeping_indexed_frames(4));
    const fs::path mov = ffmpeg("whole.mov", "-i " + quoted(mp4) + " -c copy -movflags +faststart");
    const fs::path index_last = ffmpeg("last.mp4", "-i " + quoted(mp4) + " -c copy");
    const fs::path mkv = ffmpeg("whole.mkv", "-i " + quoted(mp4) + " -c copy");
    const fs::path fragmented = ffmpeg(
        "fragments.mp4",
        "-i " + quoted(mp4) + " -c copy -movflags +frag_keyframe+empty_moov -frag_duration 500000");
    const auto size = [](const fs::path& p) { return static_cast<std::size_t>(fs::file_size(p)); };
    struct Case {
        const char* name;
        fs::path whole;
        std::size_t length;
        json options;
        bool refused;
    };
    // Only cuts that lose the index are refused: MOV cut to a tenth ends inside its index, and
    // index-last MP4 at half or nine tenths has no index left.
    const std::vector<Case> cases = {
        {"MP4 one byte short", mp4, size(mp4) - 1, edits(), false},
        {"MP4 one byte short, muted", mp4, size(mp4) - 1, edits({{"mute", true}}), false},
        {"MP4 at half", mp4, size(mp4) / 2, edits(), false},
        {"MP4 at half, muted", mp4, size(mp4) / 2, edits({{"mute", true}}), false},
        {"MP4 at half, a trim past the cut", mp4, size(mp4) / 2,
         edits({{"start", 1.0}, {"end", 3.9}}), false},
        {"MOV one byte short", mov, size(mov) - 1, edits(), false},
        {"MOV at half", mov, size(mov) / 2, edits(), false},
        {"MOV at half, muted", mov, size(mov) / 2, edits({{"mute", true}}), false},
        {"MOV at a third, a trim past the cut", mov, size(mov) / 3,
         edits({{"start", 0.2}, {"end", 3.0}}), false},
        {"MOV at a tenth, inside its index", mov, size(mov) / 10, edits(), true},
        {"Matroska at half", mkv, size(mkv) / 2, edits(), false},
        {"fragmented MP4 at half", fragmented, size(fragmented) / 2, edits(), false},
        {"index-last MP4 at half", index_last, size(index_last) / 2, edits(), true},
        {"index-last MP4 at nine tenths", index_last, size(index_last) * 9 / 10, edits(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reference sound is needed only when the output is expected to have sound.
        const bool heard = !c.refused && !c.options["mute"].get<bool>();
        std::vector<float> from_whole;  // the sound the worker makes of the whole file
        if (heard) {
            fs::remove(output());
            // The whole file, with the same edits, shows where each beep lands in the output.
            EXPECT_EQ(run(c.whole, c.options).status, 0);
            from_whole = sound(output());
        }
        fs::remove(output());
        // The extension without its dot, so the cut file keeps the same container.
        const fs::path clip = cut(c.whole, c.length, c.whole.extension().string().substr(1));
        const Outcome outcome = run(clip, c.options);
        if (c.refused) {
            // A refusal must exit 1 with the generic sentence and leave no output; the remaining
            // checks do not apply.
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.last(), (json{{"type", "error"}, {"message", kGeneric}}));
            EXPECT_FALSE(fs::exists(output()));
            continue;
        }
        EXPECT_EQ(outcome.status, 0) << outcome.last().dump();
        // continue rather than ASSERT, so that the other cases still run.
        if (outcome.status != 0) continue;
        const double start = c.options["start"].get<double>();
        // A null end counts as 1e9 s, which is no limit.
        const double end = c.options["end"].is_null() ? 1e9 : c.options["end"].get<double>();
        // The worker must write exactly the frames the decoder reads from the cut file within the
        // trim, no more and no fewer.
        const std::vector<int> want = decodable(clip, start, end);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(outcome.last()["frames"], want.size());
        EXPECT_EQ(indices(output()), want);
        const auto audio = streams_of(probe(output()), "audio");
        if (!heard) {
            EXPECT_TRUE(audio.empty());
            continue;
        }
        ASSERT_EQ(audio.size(), 1u);
        // Every sample FFmpeg's decoder reads from the cut file, and each beep where the whole
        // file has it.
        const std::vector<float> source = sound(clip);
        const std::vector<float> out = sound(output());
        // Expected length: the seconds of sound decoded from the cut file, capped at the trim's
        // end, minus the start. For example, a trim from 1 to 3.9 s on a file whose sound lasts
        // 2.0 s gives 1.0 s.
        const double length = std::min(static_cast<double>(source.size()) / 48000, end) - start;
        EXPECT_NEAR(static_cast<double>(out.size()) / 48000, length, 0.03);
        // Checks each beep (at 0.5, 1.5, …) that starts at or after the trim's start and ends
        // before the expected end. Its onset in the whole file's output, searched from 0.2 s
        // early, must match the cut file's output within 1 ms.
        for (double beep = 0.5; beep + 0.1 < start + length; beep += 1.0) {
            if (beep < start) continue;
            const double at = onset(from_whole, beep - start - 0.2);
            EXPECT_NEAR(onset(out, at - 0.2), at, 0.001) << beep;
        }
    }
}

// The speech pass reads a cut file as far as the video path does: the result is that of the
// same packets in a file that is whole.
TEST_F(CutShort, SilenceRemovalReadsTheSameWholePackets) {
    // The speech track, with the index placed first so that cut files keep it.
    const fs::path spoken = speech_clip("spoken.mp4", 2.0);
    const double length = duration(spoken);
    const fs::path clip = ffmpeg(
        "clip.mp4", indexed_frames(length) + "-i " + quoted(file("joined.wav")) + kLosslessH264 +
                        " -c:a aac -movflags +faststart -t " + std::to_string(length));
    const auto size = static_cast<std::size_t>(fs::file_size(clip));
    struct Case {
        const char* name;
        std::size_t length;
        bool mute;
    };
    // Cuts at the end, at three quarters and at two thirds, with and without sound.
    const std::vector<Case> cases = {
        {"one byte short", size - 1, false},
        {"one byte short, muted", size - 1, true},
        {"at three quarters", size * 3 / 4, false},
        {"at two thirds, muted", size * 2 / 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cut_clip = cut(clip, c.length, "mp4");
        // The reference: the same cut file rewritten to hold only its whole packets.
        const fs::path clean = whole_packets(cut_clip);
        const json options = edits({{"remove_silence", true}, {"mute", c.mute}});
        fs::remove(output());
        const Outcome from_clean = run(clean, options);
        EXPECT_EQ(from_clean.status, 0) << from_clean.last().dump();
        if (from_clean.status != 0) continue;
        const std::vector<int> want = indices(output());
        const std::vector<float> want_sound = c.mute ? std::vector<float>{} : sound(output());
        fs::remove(output());
        const Outcome outcome = run(cut_clip, options);
        EXPECT_EQ(outcome.status, 0) << outcome.last().dump();
        if (outcome.status != 0) continue;
        // The complete event must be identical, counts included, to that of the reference run.
        EXPECT_EQ(outcome.last(), from_clean.last());
        EXPECT_EQ(indices(output()), want);
        // Fewer frames than the cut file holds proves that silence removal took something out.
        EXPECT_LT(want.size(), decodable(cut_clip, 0, 1e9).size());  // something was cut
        // The cut file's sound may run on for a frame of the encoder's past its last picture,
        // up to the duration its index gives.
        if (!c.mute) {
            EXPECT_NEAR(static_cast<double>(sound(output()).size()),
                        static_cast<double>(want_sound.size()), 1024);
        }
    }
}

// A read that fails part-way (a failing disk, a device that goes away) is no end of the video:
// the task ends with the generic sentence and no output, wherever the failure falls.
TEST_F(CutShort, AReadErrorIsNoEndOfTheVideo) {
    // An absolute path, used both as the job's input and in SABLO_TEST_FAILING_INPUT.
    const fs::path clip = fs::canonical(ffmpeg("whole.mp4", beeping_indexed_frames(4)));
    const std::size_t size = fs::file_size(clip);
    // The end of the last packet in the first half of the file.
    const fs::path packets = file("packets.json");
    // ffprobe lists each packet's byte position and size; in its JSON output both are strings.
    shell("ffprobe -v error -show_entries packet=pos,size -of json " + quoted(clip) + " > " +
          quoted(packets));
    const json listed = json::parse(media_testing::read_file(packets));
    std::size_t boundary = 0;
    // boundary becomes the largest packet end at or below half the file, so failing there falls
    // exactly between two packets.
    for (const json& packet : listed["packets"]) {
        const std::size_t end = std::stoull(packet["pos"].get<std::string>()) +
                                std::stoull(packet["size"].get<std::string>());
        if (end <= size / 2) boundary = std::max(boundary, end);
    }
    // A packet must end in the first half, or there is no boundary to test.
    ASSERT_GT(boundary, 0u);
    struct Case {
        const char* name;
        std::size_t at;
        json options;
    };
    const std::vector<Case> cases = {
        {"between two packets", boundary, edits()},
        {"inside a packet", size / 2, edits()},
        {"inside a packet, muted", size / 2, edits({{"mute", true}})},
        {"inside a packet, finding silences", size / 2, edits({{"remove_silence", true}})},
        {"inside the last packet", size - 1, edits()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(output());
        // LD_PRELOAD loads the library that SABLO_FAILING_READ names at build time; the two
        // SABLO_TEST_ variables give it the file and the byte offset at which reads are to fail.
        const Outcome failed = run(clip, c.options, "blur",
                                   "SABLO_TEST_FAILING_INPUT=" + quoted(clip) +
                                       " SABLO_TEST_FAIL_AT=" + std::to_string(c.at) +
                                       " LD_PRELOAD=" + quoted(SABLO_FAILING_READ) + " ");
        // Wherever the failure falls, the run ends in exit 1, the generic sentence and no output
        // file.
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.last(), (json{{"type", "error"}, {"message", kGeneric}}));
        EXPECT_FALSE(fs::exists(output()));
    }
}

// --- Refusals: each leaves no output behind ---

struct Refusal {
    const char* name;
    std::string arguments;  // for the ffmpeg tool; the clip is named clip.<extension>
    const char* extension;
    json options;
    // The exact message the error event must carry.
    const char* sentence;
};

// GoogleTest uses this to print a parameter in failure messages; the case's name is enough to
// identify it.
void PrintTo(const Refusal& r, std::ostream* out) {
    *out << r.name;
}

// Each Refusal value becomes one run of the test below.
class VideoRefusal : public VideoProgram, public ::testing::WithParamInterface<Refusal> {};

// Every refusal exits with 1, ends with an error event holding its own sentence, and leaves no
// output file.
TEST_P(VideoRefusal, RefusesWithItsSentenceAndLeavesNoOutput) {
    const Refusal& r = GetParam();
    const auto clip = ffmpeg(std::string("clip.") + r.extension, r.arguments);
    const Outcome outcome = run(clip, r.options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.last(), (json{{"type", "error"}, {"message", r.sentence}}));
    EXPECT_FALSE(fs::exists(output()));
}

// 1 s of 160x120 pictures at 30 per second, as the refusals' usual source.
const std::string kPattern = "-f lavfi -i testsrc=size=160x120:rate=30:duration=1 ";
const std::string kTone = "-f lavfi -i sine=frequency=440:duration=1 ";
const std::string kH264 = " -c:v libx264 -preset ultrafast -pix_fmt yuv420p";

// Each case sits just past a limit. The rate is 241/2 = 120.5 per second. 216,001 frames at 120
// per second run just over 1800 s, so a start at 1799.99 keeps barely any frames, yet the clip is
// still refused for its length. On a 1 s clip, a start at 1.0 is outside it. An end at 1.11 is
// past the 0.1 s allowance. Frames at 0.5 and about 0.533 s leave none in 0.51–0.52. A square at x
// = 1 with size 0.5 lies outside the frame.
INSTANTIATE_TEST_SUITE_P(
    Sentences, VideoRefusal,
    ::testing::Values(
        Refusal{"two sound tracks, even muted",
                kPattern + kTone + kTone + "-map 0 -map 1 -map 2 -c:a aac" + kH264, "mp4",
                edits({{"mute", true}}),
                "Choose a video with one video track and at most one audio track."},
        Refusal{"5.1 sound", kPattern + kTone + "-ac 6 -c:a aac" + kH264, "mp4", edits(),
                "This build supports mono and stereo audio."},
        Refusal{"an HLG transfer", kPattern + "-color_trc arib-std-b67" + kH264, "mp4", edits(),
                "Convert HDR video to SDR before processing in this build."},
        Refusal{
            "120.5 frames per second",
            "-f lavfi -i testsrc=size=160x120:rate=241/2:duration=2 -video_track_timescale 241" +
                kH264,
            "mp4", edits(), "Unsupported video frame rate."},
        Refusal{"216,001 frames, nearly all before the trim",
                "-f lavfi -i color=gray:size=16x16:rate=120 -frames:v 216001" + kH264, "mp4",
                edits({{"start", 1799.99}}), "Video exceeds this build's 216,000-frame limit."},
        Refusal{"an odd width", "-f lavfi -i testsrc=size=161x120:rate=30:duration=0.5" + kOddCodec,
                "mkv", edits(), "Video dimensions must be even for MP4 export."},
        Refusal{"a start at the duration", kPattern + kH264, "mp4", edits({{"start", 1.0}}),
                "Choose a trim range inside this video."},
        Refusal{"an end past the duration", kPattern + kH264, "mp4", edits({{"end", 1.11}}),
                "Choose a trim range inside this video."},
        Refusal{"a trim between two frames", kPattern + kH264, "mp4",
                edits({{"start", 0.51}, {"end", 0.52}}),
                "No frames fall inside that trim range. Choose a longer section."},
        Refusal{"an area outside the frame", kPattern + kH264, "mp4",
                edits({{"regions",
                        json::array({{{"x", 1}, {"y", 0}, {"size", 0.5}, {"shape", "square"}}})}}),
                "The selected area extends outside the media. Draw it again."},
        Refusal{"silence removal without sound", kPattern + kH264, "mp4",
                edits({{"remove_silence", true}}),
                "Silence removal needs a video with one audio track."},
        Refusal{"silence removal on a tone", kPattern + kTone + "-c:a aac" + kH264, "mov",
                edits({{"remove_silence", true}}),
                "No clear speech found. Turn off silence removal to keep the full clip."}),
    [](const auto& param_info) {
        // Keeps only letters and digits, since GoogleTest's parameter names allow only
        // alphanumerics and underscores; "5.1 sound" becomes "51sound".
        std::string name;
        for (const char c : std::string(param_info.param.name)) {
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        }
        return name;
    });

}  // namespace
}  // namespace sablo::worker
