// The face pass: model check, input layout, suppression, masks, and detection on real photographs.

#include "faces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <random>
#include <string>

#include "blur.h"
#include "errors.h"

namespace sablo::worker {
namespace {

namespace fs = std::filesystem;

// The shipped model is read from the worker's own models folder, located by a path fixed at build
// time.
const fs::path kModel = fs::path(SABLO_WORKER_DIR) / "models" / std::string(kFaceModelFile);
const fs::path kTestData = SABLO_SOURCE_DIR "/tests/data";
const fs::path kAstronaut = kTestData / "astronaut.png";

// verify_model and the FaceProcessor constructor must give this same sentence.
constexpr std::string_view kModelRefused = "Face model verification failed. Reinstall Sablo.";

// Unlike the helper in the edits tests, a call that throws nothing yields a visible marker, so a
// missing refusal shows up in the failure message.
template <typename F>
std::string sentence_of(F&& f) {
    try {
        f();
    } catch (const ProcessingError& e) {
        return std::string(e.sentence());
    }
    return "(no ProcessingError)";
}

// A fixed seed makes the noise the same on every run; values fill 0 to 255, since the upper bound
// 256 is exclusive.
cv::Mat noise_frame(int width, int height, unsigned seed = 7) {
    cv::Mat frame(height, width, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

// Intersection over union: a & b is the overlap rectangle, so identical boxes give 1 and disjoint
// ones 0.
double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
    const double inter = (a & b).area();
    return inter / (a.area() + b.area() - inter);
}

cv::Rect2d rect_of(const FaceBox& b) {
    return {b.x, b.y, b.w, b.h};
}

// Size and type are compared first because cv::norm needs matching arrays; a NORM_INF of 0 means
// no sample differs.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class TempFolder : public ::testing::Test {
  protected:
    // A random suffix keeps parallel or repeated runs from sharing a folder; TearDown removes it
    // with everything the cases made.
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() / ("sablo-faces-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// --- model check -------------------------------------------------------------------------------

using ModelCheck = TempFolder;

// Only an intact regular file of the exact shipped size and content is accepted; each broken copy
// must be refused by both verify_model and the processor's constructor.
TEST_F(ModelCheck, AcceptsOnlyTheShippedModelFile) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& copy);  // turns an intact copy into the case
        bool accepted;
    };
    const auto append = [](const fs::path& p) { std::ofstream(p, std::ios::app) << 'x'; };
    // Flips the lowest bit of the last byte, keeping the size, so only a check of the content can
    // catch it.
    const auto flip_last = [](const fs::path& p) {
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(-1, std::ios::end);
        const char c = static_cast<char>(f.get());
        f.seekp(-1, std::ios::end);
        f.put(static_cast<char>(c ^ 1));
    };
    const Case cases[] = {
        {"intact", [](const fs::path&) {}, true},
        {"missing", [](const fs::path& p) { fs::remove(p); }, false},
        {"link to an intact copy",
         [](const fs::path& p) {
             // The link points at an intact copy, so its refusal shows that a link itself is not
             // accepted.
             fs::rename(p, p.string() + ".real");
             fs::create_symlink(p.string() + ".real", p);
         },
         false},
        {"folder",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         false},
        {"one byte more", append, false},
        {"one byte less", [](const fs::path& p) { fs::resize_file(p, kFaceModelBytes - 1); },
         false},
        {"same size, one bit changed", flip_last, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own subfolder, so links and folders left by one case cannot affect
        // the next.
        const fs::path copy = dir_ / c.name / "model.onnx";
        fs::create_directories(copy.parent_path());
        fs::copy_file(kModel, copy);
        c.make(copy);
        if (c.accepted) {
            EXPECT_NO_THROW(verify_model(copy));
        } else {
            EXPECT_EQ(sentence_of([&] { verify_model(copy); }), kModelRefused);
            // Building a processor must run the same check and fail the same way.
            EXPECT_EQ(sentence_of([&] { FaceProcessor processor(copy); }), kModelRefused);
        }
    }
}

// --- input layout ------------------------------------------------------------------------------

TEST(FaceInputLayout, ShrinksLongFramesAndPadsWithZeros) {
    // scale is 640 divided by the longer side, never above 1; 1920 x 1080 gives 1/3 and 640 x 360.
    // The shrunk sides round halves to the even neighbour and never go below 1.
    struct Case {
        int width, height;
        double scale;
        int shrunk_width, shrunk_height;
    };
    const Case cases[] = {
        {1920, 1080, 1.0 / 3, 640, 360}, {500, 300, 1.0, 500, 300},  // never enlarged
        {640, 640, 1.0, 640, 640},       {1280, 5, 0.5, 640, 2},  // 2.5 goes to the even neighbour
        {1280, 7, 0.5, 640, 4},                                   // 3.5 goes to the even neighbour
        {1300, 1, 640.0 / 1300, 640, 1},                          // never below one row
    };
    const cv::Scalar bgr(10, 20, 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        const cv::Mat frame(c.height, c.width, CV_8UC3, bgr);
        const FaceInput input = prepare_face_input(frame);
        EXPECT_DOUBLE_EQ(input.scale, c.scale);
        // The input is three planes of 640 x 640 floats, one plane per colour channel, each stored
        // row by row.
        ASSERT_EQ(input.planes.size(), 3u * 640 * 640);
        for (int plane = 0; plane < 3; ++plane) {
            const auto at = [&](int x, int y) {
                return input
                    .planes[std::size_t(plane) * 640 * 640 + std::size_t(y) * 640 + std::size_t(x)];
            };
            // A uniform frame stays uniform under any resampling kernel.
            const auto value = static_cast<float>(bgr[plane]);
            EXPECT_EQ(at(0, 0), value);
            EXPECT_EQ(at(c.shrunk_width - 1, c.shrunk_height - 1), value);
            // Samples just past the shrunk image must be zero padding, in each direction that has
            // room for it.
            if (c.shrunk_width < 640) {
                EXPECT_EQ(at(c.shrunk_width, 0), 0.0f);
            }
            if (c.shrunk_height < 640) {
                EXPECT_EQ(at(0, c.shrunk_height), 0.0f);
            }
            const bool full = c.shrunk_width == 640 && c.shrunk_height == 640;
            // The far corner holds the colour only when the frame fills the whole square.
            EXPECT_EQ(at(639, 639), full ? value : 0.0f);
        }
    }
}

// At scale 1 each sample must equal its pixel exactly; the steps of 7 and 11 sample the frame
// rather than read every pixel.
TEST(FaceInputLayout, SmallFramesAreCopiedSampleForSample) {
    const cv::Mat frame = noise_frame(500, 300);
    const FaceInput input = prepare_face_input(frame);
    for (int y = 0; y < 300; y += 7) {
        for (int x = 0; x < 500; x += 11) {
            const cv::Vec3b px = frame.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(
                    input
                        .planes[std::size_t(c) * 640 * 640 + std::size_t(y) * 640 + std::size_t(x)],
                    px[c]);
            }
        }
    }
}

// The shrink is our own; it must stay a bicubic shrink with OpenCV's geometry and kernel, so its
// samples may differ from OpenCV's fixed-point ones by rounding only.
TEST(FaceInputLayout, ShrinksLikeABicubicResize) {
    // Odd and very thin sizes test the edges of the shrink, and 1080 x 1920 tests a frame that is
    // taller than it is wide.
    const cv::Size sizes[] = {{1920, 1080}, {1280, 720}, {3840, 2160}, {1080, 1920},
                              {1300, 1},    {641, 3},    {2001, 999}};
    for (const cv::Size size : sizes) {
        SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
        cv::Mat frame = noise_frame(size.width, size.height);
        // Smooth content beside the noise: ringing and the clamp to 0..255 both occur.
        cv::GaussianBlur(frame(cv::Rect(0, 0, size.width / 2, size.height)),
                         frame(cv::Rect(0, 0, size.width / 2, size.height)), {0, 0}, 3);
        const FaceInput input = prepare_face_input(frame);
        cv::Mat expected;
        // input.filled is the shrunk size, so OpenCV resizes to exactly the area the input fills.
        cv::resize(frame, expected, input.filled, 0, 0, cv::INTER_CUBIC);
        int worst = 0;
        for (int y = 0; y < expected.rows; ++y) {
            for (int x = 0; x < expected.cols; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const float got = input.planes[std::size_t(c) * 640 * 640 +
                                                   std::size_t(y) * 640 + std::size_t(x)];
                    worst =
                        std::max(worst, std::abs(int(got) - int(expected.at<cv::Vec3b>(y, x)[c])));
                    // Each sample must be a whole number, as the 8-bit resize produces.
                    ASSERT_EQ(got, std::floor(got));
                }
            }
        }
        // No sample may differ from OpenCV's result by more than 1.
        EXPECT_LE(worst, 1);
    }
}

TEST(FaceInputLayout, RefusesFramesBeyondTheSizeLimit) {
    // 3841 x 2160 is one column past the limit that check_dimensions enforces.
    const cv::Mat frame(2160, 3841, CV_8UC3, cv::Scalar::all(0));
    EXPECT_EQ(sentence_of([&] { (void)prepare_face_input(frame); }),
              "This build supports media up to 8.3 megapixels (including 4K video).");
}

// --- suppression -------------------------------------------------------------------------------

TEST(NonMaxSuppression, KeepsStrongestAndDropsHeavyOverlaps) {
    // Boxes are x, y, width, height; a box is dropped when its overlap ratio with an already kept
    // stronger box is above 0.3. In the first case the overlap is 30 over a union of 100, exactly
    // 0.3, so both stay.
    struct Case {
        const char* name;
        std::vector<FaceBox> boxes;
        std::vector<float> scores;
        std::vector<std::size_t> kept;  // indices into boxes, in output order
    };
    const Case cases[] = {
        {"overlap of exactly 0.3 keeps both",
         {{0, 0, 10, 10}, {0, 0, 3, 10}},
         {0.9f, 0.8f},
         {0, 1}},
        {"overlap above 0.3 keeps the stronger",
         {{0, 0, 4, 10}, {0, 0, 10, 10}},
         {0.7f, 0.9f},
         {1}},
        {"equal scores: the one found first wins",
         {{1, 0, 10, 10}, {0, 0, 10, 10}},
         {0.8f, 0.8f},
         {0}},
        {"strongest first",
         {{0, 0, 5, 5}, {10, 0, 5, 5}, {20, 0, 5, 5}},
         {0.7f, 0.9f, 0.8f},
         {1, 2, 0}},
        {"a dropped box suppresses nothing",
         {{0, 0, 10, 10}, {4, 0, 10, 10}, {8, 0, 10, 10}},
         {0.9f, 0.8f, 0.7f},
         {0, 2}},
        {"empty boxes have no union and go", {{5, 5, 0, 0}, {5, 5, 0, 0}}, {0.9f, 0.8f}, {0}},
        {"nothing in, nothing out", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kept = non_max_suppression(c.boxes, c.scores);
        ASSERT_EQ(kept.size(), c.kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(rect_of(kept[i]), rect_of(c.boxes[c.kept[i]])) << "at " << i;
        }
    }
}

// 5001 separate boxes 10 px apart with falling scores; the weakest, at x = 50000, is moved to the
// front so it comes first in found order.
TEST(NonMaxSuppression, OnlyTheStrongest5000TakePart) {
    std::vector<FaceBox> boxes;
    std::vector<float> scores;
    for (int i = 0; i < 5001; ++i) {
        boxes.push_back({float(i * 10), 0, 5, 5});
        scores.push_back(1.0f - float(i) * 1e-5f);
    }
    std::swap(boxes.front(), boxes.back());  // the weakest first in found order
    std::swap(scores.front(), scores.back());
    const auto kept = non_max_suppression(boxes, scores);
    // None of the boxes overlap, so every box that takes part is kept, and the count shows exactly
    // one was left out.
    ASSERT_EQ(kept.size(), 5000u);
    // The strongest box, which had x = 0 before the swap, must come first.
    EXPECT_EQ(kept.front().x, 0.0f);
    // The weakest box must be absent even though it was found first.
    for (const FaceBox& b : kept) EXPECT_NE(b.x, 50000.0f);
}

// --- masks -------------------------------------------------------------------------------------

// Distance from the box's ellipse centre in radii, as the mask measures it.
double ellipse_distance(const FaceBox& b, int x, int y) {
    // The result is 1 on the ellipse inscribed in the box, below 1 inside and above 1 outside.
    const double cx = b.x + b.w / 2.0, cy = b.y + b.h / 2.0;
    return std::hypot((x - cx) / (b.w / 2.0), (y - cy) / (b.h / 2.0));
}

TEST(ApplyMasks, SolidCoversTheEllipseAndFadesIntoTheSurroundings) {
    const cv::Mat frame(400, 600, CV_8UC3, cv::Scalar::all(200));
    const FaceBox box{100, 100, 200, 100};  // feather 10 px, work region 90..310 x 90..210
    const cv::Mat out = apply_masks(frame, std::span(&box, 1), Mode::solid);
    ASSERT_EQ(out.size(), frame.size());
    for (int y = 0; y < out.rows; ++y) {
        for (int x = 0; x < out.cols; ++x) {
            const cv::Vec3b px = out.at<cv::Vec3b>(y, x);
            const bool in_region = x >= 90 && x < 310 && y >= 90 && y < 210;
            // 1.21 sits just past the band's end at 1 + q = 1.2, and 0.99 just inside the ellipse,
            // leaving room for rounding at both edges.
            if (!in_region || ellipse_distance(box, x, y) > 1.21) {
                ASSERT_EQ(px, cv::Vec3b(200, 200, 200)) << x << "," << y;
            } else if (ellipse_distance(box, x, y) <= 0.99) {
                // The solid treatment paints the ellipse in colour 20 on every channel.
                ASSERT_EQ(px, cv::Vec3b(20, 20, 20)) << x << "," << y;
            }
        }
    }
    // The band fades monotonically along both axes.
    for (int x = 300; x < 310; ++x) {
        EXPECT_LE(out.at<cv::Vec3b>(150, x)[0], out.at<cv::Vec3b>(150, x + 1)[0]);
    }
    for (int y = 200; y < 210; ++y) {
        EXPECT_LE(out.at<cv::Vec3b>(y, 200)[0], out.at<cv::Vec3b>(y + 1, 200)[0]);
    }
    // A point in the band is neither fully painted nor left alone.
    EXPECT_GT(out.at<cv::Vec3b>(205, 200)[0], 20);
    EXPECT_LT(out.at<cv::Vec3b>(205, 200)[0], 200);
    // Band pixels against the formula: centre (200, 150), radii 100 and 50, q = 10 / 50.
    for (const auto& [x, y] : {std::pair{200, 201}, std::pair{200, 203}, std::pair{200, 206},
                               std::pair{200, 209}, std::pair{301, 150}, std::pair{305, 150},
                               std::pair{309, 150}, std::pair{310, 150}, std::pair{280, 185}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        const float u = (static_cast<float>(x) - 200.0f) / 100.0f;
        const float v = (static_cast<float>(y) - 150.0f) / 50.0f;
        const float q = 0.2f;
        // t is 1 up to the ellipse and falls linearly to 0 at distance 1 + q; a smoothstep of it
        // weights the solid colour against the original.
        const float t = std::clamp((1.0f + q - std::sqrt(u * u + v * v)) / q, 0.0f, 1.0f);
        const float a = t * t * (3.0f - 2.0f * t);
        // The band ends with the work region, 10 px beyond the box, also where it would go on.
        const bool in_region = x < 310 && y < 210;
        // The blend is truncated toward zero, as the cast does; outside the work region the pixel
        // keeps 200.
        const auto want = in_region ? static_cast<int>(20.0f * a + 200.0f * (1.0f - a)) : 200;
        EXPECT_EQ(out.at<cv::Vec3b>(y, x)[0], want);
    }
}

// The treated copy comes from the work region of the frame as given, and the blur's sigma from
// the detector's box before it is cut to the frame.
TEST(ApplyMasks, TreatsTheWorkRegionWithTheBoxSizedFilter) {
    // region is the box grown by the feather and cut to the frame. In the first case the feather
    // is 12: x from -62 is cut to 0 and the right edge is 150 + 12 = 162, y starts at 50 - 12 =
    // 38, and the bottom at 312 is cut to 300, leaving height 262.
    struct Case {
        const char* name;
        Mode mode;
        cv::Size frame;
        FaceBox box;
        FaceBox cut;  // the box cut to the frame, which the ellipse is drawn in
        cv::Rect region;
        double sigma;
    };
    const Case cases[] = {
        {"blur, box cut at the left and bottom",
         Mode::blur,
         {400, 300},
         {-50, 50, 200, 250},
         {0, 50, 150, 250},
         {0, 38, 162, 262},
         36},
        {"blur, small face keeps the minimum sigma",
         Mode::blur,
         {300, 300},
         {100, 100, 50, 40},
         {100, 100, 50, 40},
         {90, 90, 70, 60},
         12},
        {"blur, large face caps sigma and feather",
         Mode::blur,
         {700, 700},
         {50, 50, 500, 500},
         {50, 50, 500, 500},
         {20, 20, 560, 560},
         80},
        {"pixelate in 8 x 8 blocks",
         Mode::pixelate,
         {400, 300},
         {100, 80, 200, 100},
         {100, 80, 200, 100},
         {90, 70, 220, 120},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat frame = noise_frame(c.frame.width, c.frame.height);
        const cv::Mat out = apply_masks(frame, std::span(&c.box, 1), c.mode);
        // Treating the region alone with the same filter must reproduce the core pixels exactly,
        // which shows the filter reads only the work region.
        const cv::Mat treated = c.mode == Mode::blur ? gaussian_blur(frame(c.region), c.sigma)
                                                     : pixelate(frame(c.region), 8);
        int core = 0;
        for (int y = 0; y < out.rows; ++y) {
            for (int x = 0; x < out.cols; ++x) {
                const cv::Vec3b px = out.at<cv::Vec3b>(y, x);
                // Pixels outside the work region must come through unchanged.
                if (!c.region.contains({x, y})) {
                    ASSERT_EQ(px, frame.at<cv::Vec3b>(y, x)) << x << "," << y;
                } else if (ellipse_distance(c.cut, x, y) <= 0.99) {
                    ASSERT_EQ(px, treated.at<cv::Vec3b>(y - c.region.y, x - c.region.x))
                        << x << "," << y;
                    ++core;
                }
            }
        }
        // At least one pixel must fall in the core, or the check above would pass vacuously.
        EXPECT_GT(core, 0);
    }
}

TEST(ApplyMasks, EveryFaceIsTreatedFromTheUntouchedFrame) {
    const cv::Mat frame = noise_frame(400, 300);
    const FaceBox a{60, 60, 150, 150};
    // The two faces overlap, so b's treatment covers part of a.
    const FaceBox b{150, 80, 150, 150};
    const FaceBox both[] = {a, b};
    const cv::Mat out = apply_masks(frame, both, Mode::blur);
    const cv::Mat only_b = apply_masks(frame, std::span(&b, 1), Mode::blur);
    const cv::Mat only_a = apply_masks(frame, std::span(&a, 1), Mode::blur);
    int checked_b = 0, checked_a = 0;
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 400; ++x) {
            if (ellipse_distance(b, x, y) <= 0.99) {
                // Inside the later face only its own treatment shows.
                ASSERT_EQ(out.at<cv::Vec3b>(y, x), only_b.at<cv::Vec3b>(y, x));
                ++checked_b;
            } else if (x < 138 && ellipse_distance(a, x, y) <= 0.99) {
                // Outside the later face's work region the earlier one is untouched by it.
                ASSERT_EQ(out.at<cv::Vec3b>(y, x), only_a.at<cv::Vec3b>(y, x));
                ++checked_a;
            }
        }
    }
    EXPECT_GT(checked_a, 0);
    EXPECT_GT(checked_b, 0);
}

TEST(ApplyMasks, UnusableBoxesChangeNothing) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The boxes hold a NaN, an infinity, a zero width, a negative height, a box wholly right of
    // the 300 px frame, one wholly above and left of it, and one too large for any pixel math.
    const FaceBox boxes[] = {
        {nan, 10, 20, 20},
        {10, 10, inf, 20},
        {10, 10, 0, 20},
        {10, 10, 20, -5},
        {700, 10, 50, 50},
        {-80, -80, 50, 50},
        {1e30f, 1e30f, 1e30f, 1e30f},
    };
    const cv::Mat frame = noise_frame(300, 200);
    for (const Mode mode : {Mode::blur, Mode::solid, Mode::pixelate}) {
        const cv::Mat out = apply_masks(frame, boxes, mode);
        EXPECT_TRUE(same_pixels(out, frame));
        // Even when nothing changes, the result must not share the input's buffer.
        EXPECT_NE(out.data, frame.data);  // always a new frame
    }
}

TEST(ApplyMasks, RefusesUnknownTreatments) {
    const cv::Mat frame = noise_frame(50, 50);
    // 42 is not a named Mode, and any such value must be refused with a sentence rather than
    // ignored.
    EXPECT_EQ(sentence_of([&] { (void)apply_masks(frame, {}, static_cast<Mode>(42)); }),
              "Unsupported face treatment.");
}

// --- real photographs --------------------------------------------------------------------------

cv::Mat photo(const fs::path& path) {
    cv::Mat m = cv::imread(path.string(), cv::IMREAD_COLOR);
    // EXPECT rather than ASSERT, so a missing file is reported and the caller receives an empty
    // matrix.
    EXPECT_FALSE(m.empty()) << path;
    return m;
}

class RealFaces : public ::testing::Test {
  protected:
    // One processor serves the whole suite, so the model is verified and loaded once; its counters
    // carry over between the suite's tests.
    static void SetUpTestSuite() { processor_.emplace(kModel); }
    static void TearDownTestSuite() { processor_.reset(); }
    static std::optional<FaceProcessor> processor_;
};
std::optional<FaceProcessor> RealFaces::processor_;

TEST_F(RealFaces, FindsEachFaceWhereItIs) {
    struct Case {
        const char* name;
        cv::Mat frame;
        cv::Rect2d face;  // the face as seen in the picture
    };
    cv::Mat astronaut = photo(kAstronaut);
    // The same picture twice as large inside a 1920 x 1080 frame: boxes come back scaled.
    cv::Mat wide(1080, 1920, CV_8UC3, cv::Scalar(120, 110, 100));
    // The 512 x 512 astronaut doubled into the frame at (600, 40) puts the face rectangle {180,
    // 80, 90, 100} at {960, 200, 180, 200}.
    cv::resize(astronaut, wide(cv::Rect(600, 40, 1024, 1024)), {1024, 1024}, 0, 0, cv::INTER_CUBIC);
    const cv::Mat portrait = photo(kTestData / "grace_hopper.jpg");
    // The portrait at a fifth of its size in a 640 x 480 frame: a small face far from the centre.
    cv::Mat small(480, 640, CV_8UC3, cv::Scalar(90, 100, 110));
    // At a fifth of its size, the portrait face {180, 125, 170, 205} becomes {36, 25, 34, 41} from
    // the paste point (420, 300).
    cv::resize(portrait, small(cv::Rect(420, 300, 102, 120)), {102, 120}, 0, 0, cv::INTER_AREA);
    const Case cases[] = {
        {"astronaut", astronaut, {180, 80, 90, 100}},
        {"portrait", portrait, {180, 125, 170, 205}},
        {"astronaut, enlarged into a wide frame", wide, {600 + 360, 40 + 160, 180, 200}},
        {"portrait, made small", small, {420 + 36, 300 + 25, 34, 41}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kept = processor_->detect(c.frame);
        // Exactly one face per picture: no extra boxes and no misses.
        ASSERT_EQ(kept.size(), 1u);
        // An overlap ratio above 0.5 counts as finding the face in the right place.
        EXPECT_GT(iou(rect_of(kept[0]), c.face), 0.5) << rect_of(kept[0]);
    }
}

TEST_F(RealFaces, PicturesWithoutFacesComeBackUnchanged) {
    // A fresh processor here, so its counters start at zero and count just these three frames.
    FaceProcessor processor(kModel);
    // A cup on a table, a rocket on its pad at night, a cat's face.
    for (const char* name : {"coffee.png", "rocket.jpg", "chelsea.png"}) {
        SCOPED_TRACE(name);
        const cv::Mat frame = photo(kTestData / name);
        const cv::Mat out = processor.process(frame, Mode::blur);
        // With no face found, process returns the input's own buffer rather than a copy.
        EXPECT_EQ(out.data, frame.data);
    }
    EXPECT_EQ(processor.frames(), 3u);
    EXPECT_EQ(processor.detections(), 0u);
    EXPECT_EQ(processor.frames_without_faces(), 3u);
}

TEST_F(RealFaces, TreatsTheFaceAndNothingFarFromIt) {
    const cv::Mat frame = photo(kAstronaut);
    const auto kept = processor_->detect(frame);
    ASSERT_EQ(kept.size(), 1u);
    const FaceBox face = kept[0];
    // Nothing may change more than 40 px from the detected box; the rectangle is cut to the frame.
    const cv::Rect work =
        cv::Rect(int(face.x) - 40, int(face.y) - 40, int(face.w) + 80, int(face.h) + 80) &
        cv::Rect(0, 0, frame.cols, frame.rows);
    for (const Mode mode : {Mode::blur, Mode::solid, Mode::pixelate}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const cv::Mat out = processor_->process(frame, mode);
        ASSERT_NE(out.data, frame.data);
        cv::Mat outside_mask(frame.size(), CV_8U, cv::Scalar(255));
        outside_mask(work).setTo(0);
        EXPECT_EQ(cv::norm(out, frame, cv::NORM_INF, outside_mask), 0);

        // Inside the inscribed ellipse most samples change; "solid" sets them all to 20.
        cv::Mat inside(frame.size(), CV_8U, cv::Scalar(0));
        // The ellipse is shrunk by 2 px from the inscribed one to keep clear of the feathered
        // edge.
        cv::ellipse(inside, {int(face.x + face.w / 2), int(face.y + face.h / 2)},
                    {int(face.w / 2) - 2, int(face.h / 2) - 2}, 0, 0, 360, cv::Scalar(255),
                    cv::FILLED);
        cv::Mat changed;
        cv::compare(out, frame, changed, cv::CMP_NE);
        cv::Mat changed_any;
        // A 255 in any channel still gives a non-zero grey value, so this marks pixels where any
        // channel changed.
        cv::cvtColor(changed, changed_any, cv::COLOR_BGR2GRAY);
        const double inside_count = cv::countNonZero(inside);
        cv::bitwise_and(changed_any, inside, changed_any);
        // More than 80% of the pixels inside the ellipse must change.
        EXPECT_GT(cv::countNonZero(changed_any) / inside_count, 0.8);
        if (mode == Mode::solid) {
            EXPECT_EQ(cv::norm(out, cv::Mat(frame.size(), CV_8UC3, cv::Scalar::all(20)),
                               cv::NORM_INF, inside),
                      0);
        }
    }
    // Three detections, one per process call; the detect calls made in this suite do not add to
    // the shared processor's counters.
    EXPECT_EQ(processor_->detections(), 3u);
    EXPECT_EQ(processor_->frames_without_faces(), 0u);
}

}  // namespace
}  // namespace sablo::worker
