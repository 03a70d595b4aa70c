/*
 * Tests the parts of silence removal that need no media. kept_ranges runs on hand-made quiet
 * spans, DetectionRun runs with a scripted network and constant sample buffers, and the model
 * check in detect_ranges runs against small files in a temporary folder. The run tests trace exact
 * window times, since each window advances 32 ms. The model tests give detect_ranges a video that
 * does not exist, so any refusal they see comes from the model check.
 */
#include "sablo/silence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace sablo::silence {
namespace {

namespace fs = std::filesystem;

// --- kept_ranges ---

TEST(KeptRanges, CutsLongQuietSpansExceptTheirPadding) {
    struct Case {
        const char* name;
        std::vector<Range> quiet;
        double start;
        double end;
        std::vector<Range> kept;
    };
    // These cases show the defaults of kept_ranges: spans under 0.8 s stay, and each cut span
    // keeps 0.2 s at either side.
    const std::vector<Case> cases = {
        {"no quiet span keeps everything", {}, 0.0, 10.0, {{0.0, 10.0}}},
        {"0.79 s is too short to cut", {{3.0, 3.79}}, 0.0, 10.0, {{0.0, 10.0}}},
        {"one second from 5 to 6", {{5.0, 6.0}}, 0.0, 10.0, {{0.0, 5.2}, {5.8, 10.0}}},
        {"exactly 0.8 s leaves 0.4 s cut", {{2.0, 2.8}}, 0.0, 10.0, {{0.0, 2.2}, {2.6, 10.0}}},
        {"a span into the trim end keeps the last 0.2 s",
         {{8.0, 12.0}},
         0.0,
         10.0,
         {{0.0, 8.2}, {9.8, 10.0}}},
        {"a span before start is clipped to it",
         {{0.0, 3.0}},
         2.0,
         10.0,
         {{2.0, 2.2}, {2.8, 10.0}}},
        {"a span clipped below the minimum stays", {{0.0, 2.5}}, 2.0, 10.0, {{2.0, 10.0}}},
        {"two cuts", {{1.0, 2.0}, {4.0, 6.0}}, 0.0, 8.0, {{0.0, 1.2}, {1.8, 4.2}, {5.8, 8.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kept = kept_ranges(c.quiet, c.start, c.end);
        ASSERT_EQ(kept.size(), c.kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_NEAR(kept[i].left, c.kept[i].left, 1e-9);
            EXPECT_NEAR(kept[i].right, c.kept[i].right, 1e-9);
        }
    }
}

// --- One run with a scripted network ---

// A network that answers each window with the next probability of a script (the last repeats)
// and records what it was given.
struct ScriptedNetwork {
    std::vector<float> script;
    std::size_t calls = 0;
    std::vector<float> last_input;
    float step(std::span<const float> input) {
        last_input.assign(input.begin(), input.end());
        // An empty script answers 0; past its end, the last probability repeats.
        const float p = script.empty() ? 0.0f : script[std::min(calls, script.size() - 1)];
        ++calls;
        return p;
    }
};

// The step and heartbeat lambdas capture the fixture, so it must outlive every run it makes.
struct RunFixture {
    ScriptedNetwork network;
    int heartbeats = 0;
    DetectionRun make(double start, std::optional<double> end) {
        return DetectionRun(
            start, end, [this](std::span<const float> in) { return network.step(in); },
            [this] { ++heartbeats; });
    }
};

std::vector<float> samples(std::size_t count, float value) {
    return std::vector<float>(count, value);
}

TEST(DetectionRun, AcceptsSmallJumpsAndRefusesGapsAndMissingTimes) {
    RunFixture f;
    DetectionRun run = f.make(0.0, std::nullopt);
    // 100 samples fill no window and stay pending, so the next chunk's time is checked against
    // them.
    run.consume(samples(100, 0.0f), 1.0);
    // 100 samples are 6.25 ms: a frame 40 ms later than that still joins them.
    run.consume(samples(100, 0.0f), 1.0 + 100.0 / 16000 + 0.04);
    try {
        // The clock still counts from 1.0 s plus the 200 pending samples, so a chunk at 2.0 s is
        // far outside kMaxGap.
        run.consume(samples(100, 0.0f), 2.0);
        FAIL() << "a 0.7 s gap was accepted";
    } catch (const Refusal& refusal) {
        EXPECT_STREQ(refusal.what(),
                     "Audio has timing gaps. Turn off silence removal for this file.");
    }
    try {
        // A missing time is refused before any gap check, even with samples pending.
        run.consume(samples(100, 0.0f), std::nullopt);
        FAIL() << "a frame without time was accepted";
    } catch (const Refusal& refusal) {
        EXPECT_STREQ(refusal.what(),
                     "Audio timing is missing. Turn off silence removal for this file.");
    }
}

TEST(DetectionRun, FeedsContextAndWindowAndFormsQuietSpans) {
    RunFixture f;
    // Windows: speech, quiet, quiet, undecided (0.4), quiet, loud but unlikely, quiet...
    f.network.script = {0.9f, 0.1f, 0.1f, 0.4f, 0.1f, 0.1f, 0.1f};
    DetectionRun run = f.make(0.0, std::nullopt);
    std::vector<float> sound;
    for (int w = 0; w < 7; ++w) {
        // The RMS of a window equals its constant level: 0.001 to 0.007 stays under the 0.015
        // quiet limit, while 0.5 does not.
        const float level = w == 5 ? 0.5f : 0.001f * static_cast<float>(w + 1);
        sound.insert(sound.end(), kWindow, level);
    }
    run.consume(sound, 0.0);
    EXPECT_EQ(f.network.calls, 7u);
    ASSERT_EQ(f.network.last_input.size(), static_cast<std::size_t>(kContext + kWindow));
    EXPECT_FLOAT_EQ(f.network.last_input.front(), sound[5 * kWindow]);  // the window before's tail
    EXPECT_FLOAT_EQ(f.network.last_input.back(), sound.back());
    run.finish();
    EXPECT_TRUE(run.found_speech());
    const std::vector<Range> expected = {{0.032, 0.096}, {0.128, 0.160}, {0.192, 0.224}};
    ASSERT_EQ(run.quiet_spans().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(run.quiet_spans()[i].left, expected[i].left, 1e-9);
        EXPECT_NEAR(run.quiet_spans()[i].right, expected[i].right, 1e-9);
    }
}

TEST(DetectionRun, PadsTheLastPartialWindow) {
    RunFixture f;
    DetectionRun run = f.make(0.0, std::nullopt);
    // One full window at 0.5 s; finish pads the 100 extra samples with zeros into a second window
    // that ends at 0.564 s.
    run.consume(samples(kWindow + 100, 0.0f), 0.5);
    run.finish();
    EXPECT_EQ(run.windows(), 2u);
    EXPECT_NEAR(run.last_time(), 0.5 + 0.064, 1e-9);
    EXPECT_FLOAT_EQ(f.network.last_input.back(), 0.0f);
}

TEST(DetectionRun, WindowsOutsideTheTrimFeedTheNetworkOnly) {
    RunFixture f;
    f.network.script = {0.9f};
    // 1000 windows before start, 600 inside: the heartbeat fires at the 1500th only.
    const double start = 1000 * 0.032 + 0.01;
    DetectionRun run = f.make(start, start + 600 * 0.032);
    run.consume(samples(1000 * kWindow, 0.0f), 0.0);
    // The first 1000 windows end at or before start, so even probability 0.9 does not count as
    // speech.
    EXPECT_FALSE(run.found_speech());
    EXPECT_EQ(f.heartbeats, 0);
    // The second chunk starts exactly where the first ended, so no gap is found.
    run.consume(samples(700 * kWindow, 0.0f), 1000 * 0.032);
    EXPECT_TRUE(run.found_speech());
    EXPECT_EQ(f.network.calls, 1700u);
    EXPECT_EQ(f.heartbeats, 1);
}

TEST(DetectionRun, RefusesMoreThanAnHourOfWindowsCountedFromTheStartOfTheSound) {
    RunFixture f;
    // A start at 3000 s puts every window before the trim, yet all of them count: 225 chunks of
    // 500 windows reach exactly 112 500, and one more window is refused.
    DetectionRun run = f.make(3000.0, std::nullopt);
    const std::vector<float> chunk = samples(500 * kWindow, 0.0f);
    double t = 0.0;
    for (int i = 0; i < 225; ++i, t += 500 * 0.032) run.consume(chunk, t);
    EXPECT_EQ(run.windows(), 112'500u);
    EXPECT_THROW(run.consume(samples(kWindow, 0.0f), t), Refusal);
}

// --- The model check ---

class ModelCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("sablo-silence-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The model file holds 13 bytes of text, so the cases below name 13 bytes and its digest
        // unless that is the part under test.
        std::ofstream(dir_ / "model.onnx") << "not a network";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void manifest(const std::string& text) { std::ofstream(dir_ / "silero-manifest.json") << text; }
    std::expected<std::vector<Range>, std::string> detect() {
        // The model is checked before the video is opened, so each refusal here comes from that
        // check.
        return detect_ranges(dir_ / "missing.mp4", 0.0, std::nullopt, dir_, {});
    }
    fs::path dir_;
};

constexpr const char* kRefused = "Speech model verification failed. Reinstall Sablo.";
// SHA-256 of "not a network".
constexpr const char* kDigest = "0e668baeb36bdc26f2e1d0ef18231cf9691164e23adc211315ded82fd710e114";

TEST_F(ModelCheck, RefusesAWrongSizeAWrongDigestAndALink) {
    struct Case {
        const char* name;
        std::string manifest;
    };
    // The link's target matches the manifest, yet lstat sees a link and refuses it.
    fs::create_symlink(dir_ / "model.onnx", dir_ / "link.onnx");
    fs::create_directory(dir_ / "folder.onnx");
    const std::vector<Case> cases = {
        {"size", R"({"file":"model.onnx","bytes":14,"sha256":")" + std::string(kDigest) + "\"}"},
        {"digest", R"({"file":"model.onnx","bytes":13,"sha256":")" + std::string(64, '0') + "\"}"},
        {"link", R"({"file":"link.onnx","bytes":13,"sha256":")" + std::string(kDigest) + "\"}"},
        {"folder", R"({"file":"folder.onnx","bytes":13,"sha256":")" + std::string(kDigest) + "\"}"},
        {"missing", R"({"file":"none.onnx","bytes":13,"sha256":")" + std::string(kDigest) + "\"}"},
    };
    // Each case rewrites the manifest in the same folder before calling detect.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manifest(c.manifest);
        const auto result = detect();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), kRefused);
    }
}

TEST_F(ModelCheck, AMissingOrIncompleteManifestIsNoRefusal) {
    // With no manifest at all, the call throws instead of returning a refusal.
    EXPECT_ANY_THROW(detect());
    // Read only up to its NUL byte, this manifest would name a wrong size and count as a refusal.
    const std::string cut = R"({"file":"model.onnx","bytes":14,"sha256":")" + std::string(kDigest) +
                            "\"}" + std::string("\0x", 2);
    for (const std::string& text :
         {std::string("not json"), std::string(R"({"file":"model.onnx","bytes":13})"),
          std::string(R"({"file":"model.onnx","bytes":13.0,"sha256":"00"})"), cut}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        manifest(text);
        EXPECT_ANY_THROW(detect());
    }
}

}  // namespace
}  // namespace sablo::silence
