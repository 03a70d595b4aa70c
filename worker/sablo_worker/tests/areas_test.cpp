/*
 * Checks the area processor, the blur and the edit pipeline on seeded noise frames by looking at
 * which pixels change and to what. Areas are placed as fractions of the frame, and the changed()
 * mask and inside_disc() say where a change is allowed. The blur is compared both with OpenCV's
 * exact Gaussian and with a reference built from whole-picture box passes. The pipeline tests use
 * a fake face pass and capture event lines through a sink that the fixture installs and then
 * restores.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "blur.h"
#include "errors.h"
#include "events.h"
#include "pipeline.h"

namespace sablo::worker {
namespace {

cv::Mat noise(int width, int height, int seed = 7) {
    cv::Mat frame(height, width, CV_8UC3);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    // The seed makes every call with the same size and seed return the same frame; the exclusive
    // upper bound of 256 fills each channel with 0 to 255.
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

// Pixels where `a` and `b` differ, as a one-channel mask.
cv::Mat changed(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat grey;
    // Sums the three channel differences into one float channel, so a pixel counts as changed when
    // any of its channels differs; the comparison then gives a 0 or 255 mask.
    cv::transform(diff, grey, cv::Matx13f(1, 1, 1));
    return grey > 0;
}

bool inside_disc(int i, int j, int side) {
    const double half = side / 2.0;
    // Tests the centre of pixel (i, j) against the circle inscribed in a side x side square; for
    // side 32 the radius is 16, and pixel (0, 0) has its centre about 21.9 away, so it lies
    // outside.
    const double dx = i + 0.5 - half;
    const double dy = j + 0.5 - half;
    return dx * dx + dy * dy <= half * half;
}

TEST(Areas, SolidSquareIsExactlyDarkGreyAndNothingElseChanges) {
    const cv::Mat frame = noise(100, 80);
    // side 0.25 x 80 = 20; left 0.1 x 100 = 10; top 0.5 x 80 = 40.
    const cv::Mat out = AreaProcessor({.x = 0.1, .y = 0.5, .size = 0.25, .shape = Shape::square})
                            .process(frame, Mode::solid);
    // Every pixel of the square must be solid 20, 20, 20, and every other pixel must equal the
    // input.
    const cv::Rect square(10, 40, 20, 20);
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            const auto px = out.at<cv::Vec3b>(y, x);
            if (square.contains({x, y})) {
                ASSERT_EQ(px, cv::Vec3b(20, 20, 20)) << x << "," << y;
            } else {
                ASSERT_EQ(px, frame.at<cv::Vec3b>(y, x)) << x << "," << y;
            }
        }
    }
}

TEST(Areas, CircleChangesOnlyItsInscribedDisc) {
    const cv::Mat frame = noise(64, 64);
    for (Mode mode : {Mode::solid, Mode::blur, Mode::pixelate}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const cv::Mat out =
            AreaProcessor({.x = 0.25, .y = 0.25, .size = 0.5, .shape = Shape::circle})
                .process(frame, mode);
        const cv::Mat mask = changed(frame, out);
        int changed_inside = 0;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                const bool disc =
                    x >= 16 && x < 48 && y >= 16 && y < 48 && inside_disc(x - 16, y - 16, 32);
                if (!disc) {
                    ASSERT_EQ(mask.at<uchar>(y, x), 0) << x << "," << y;
                }
                // A bool combined with a mask byte of 0 or 255 adds 0 or 1, so this counts the
                // changed disc pixels. Blur may leave some pixels equal, hence a lower bound
                // rather than an exact count.
                changed_inside += disc && mask.at<uchar>(y, x);
                if (disc && mode == Mode::solid) {
                    ASSERT_EQ(out.at<cv::Vec3b>(y, x), cv::Vec3b(20, 20, 20));
                }
            }
        }
        EXPECT_GT(changed_inside, 700);  // the disc holds about 804 pixels
    }
}

TEST(Areas, PixelateSmallerThanEightIsUnchanged) {
    const cv::Mat frame = noise(100, 100);
    // The side is 0.05 x 100 = 5 pixels, below the block size of eight, so not one pixel may
    // change.
    const cv::Mat out = AreaProcessor({.x = 0.2, .y = 0.2, .size = 0.05, .shape = Shape::square})
                            .process(frame, Mode::pixelate);
    EXPECT_EQ(cv::countNonZero(changed(frame, out)), 0);
}

TEST(Areas, PixelateMakesEightByEightBlocksOfTheMean) {
    cv::Mat frame = noise(64, 64);
    const cv::Mat out = AreaProcessor({.x = 0, .y = 0, .size = 1, .shape = Shape::square})
                            .process(frame, Mode::pixelate);
    // The whole frame is the area, and the block at columns 8 to 15 and rows 16 to 23 lies on the
    // 8-pixel grid. Each of its pixels must be the block mean rounded, which means within half a
    // level of it.
    const cv::Scalar block = cv::mean(frame(cv::Rect(8, 16, 8, 8)));
    for (int y = 16; y < 24; ++y) {
        for (int x = 8; x < 16; ++x) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_NEAR(out.at<cv::Vec3b>(y, x)[c], block[c], 0.5 + 1e-9);
            }
        }
    }
}

TEST(Areas, PlacementRoundsHalvesToEvenAndStaysInside) {
    // 0.125 x 20 = 2.5 -> 2; 0.175 x 20 = 3.5 -> 4; side 0.3 x 20 = 6.
    const cv::Mat frame = noise(20, 20);
    const cv::Mat out = AreaProcessor({.x = 0.125, .y = 0.175, .size = 0.3, .shape = Shape::square})
                            .process(frame, Mode::solid);
    const cv::Mat mask = changed(frame, out);
    // The bounding box of the changed pixels checks position and size at once.
    EXPECT_EQ(cv::boundingRect(mask), cv::Rect(2, 4, 6, 6));
}

TEST(Areas, OutsideTheFrameIsRefusedOnTheFirstFrame) {
    const std::string outside = "The selected area extends outside the media. Draw it again.";
    const cv::Mat square = noise(50, 50);
    try {
        // x = 1 puts the area's left edge at column 50 of a 50-wide frame.
        AreaProcessor({.x = 1, .y = 0, .size = 0.01, .shape = Shape::square})
            .process(square, Mode::solid);
        FAIL() << "accepted an area outside the frame";
    } catch (const ProcessingError& e) {
        EXPECT_EQ(e.sentence(), outside);
    }
    // 0.9 x 50 = 45 plus a side of 0.1 x 50 = 5 ends exactly on the right and bottom edges, which
    // must be accepted.
    EXPECT_NO_THROW(AreaProcessor({.x = 0.9, .y = 0.9, .size = 0.1, .shape = Shape::square})
                        .process(square, Mode::solid));
}

TEST(Blur, BoxWidthsMatchTheGaussianVariance) {
    for (double sigma : {12.0, 18.0, 33.3, 80.0}) {
        SCOPED_TRACE(sigma);
        const BoxWidths widths = box_widths_for_sigma(sigma);
        double variance = 0;
        for (int w : widths.w) {
            EXPECT_EQ(w % 2, 1);
            // A box of odd width w has variance (w x w - 1) / 12, so w = 3 gives 0.667. The passes
            // add their variances, so the root of the sum must come within 3% of sigma.
            variance += (w * w - 1) / 12.0;
        }
        EXPECT_NEAR(std::sqrt(variance), sigma, sigma * 0.03);
    }
}

TEST(Blur, CloseToAnExactGaussianAndBlindToPixelsOutsideTheRegion) {
    cv::Mat frame = noise(200, 200);
    cv::GaussianBlur(frame, frame, cv::Size(0, 0), 3);  // detail the blur must smooth
    const cv::Rect area(50, 50, 100, 100);
    const cv::Mat alone = frame(area).clone();
    const cv::Mat from_view = gaussian_blur(frame(area), 12.0);
    cv::Mat exact;
    cv::GaussianBlur(alone, exact, cv::Size(0, 0), 12.0, 12.0, cv::BORDER_REPLICATE);
    // The same region blurred as a view into the larger frame and as a standalone clone must match
    // exactly, which shows the blur reads nothing outside the view.
    EXPECT_EQ(cv::countNonZero(changed(from_view, gaussian_blur(alone, 12.0))), 0);
    cv::Mat diff;
    cv::absdiff(from_view, exact, diff);
    double worst = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
    // The box approximation may stray from the exact Gaussian with replicated borders by at most 3
    // levels.
    EXPECT_LE(worst, 3.0);
}

// Three box passes down the columns and three along the rows, one whole float picture at a time
// with the library's box filter, as the blur is defined.
cv::Mat reference_blur(const cv::Mat& region, double sigma) {
    cv::Mat work;
    region.convertTo(work, CV_32FC3);
    const BoxWidths widths = box_widths_for_sigma(sigma);
    for (cv::Size axis : {cv::Size(1, 0), cv::Size(0, 1)}) {
        for (int w : widths.w) {
            // Axis (1, 0) gives boxes 1 wide and w tall, so the first three passes run down the
            // columns; axis (0, 1) gives w x 1 boxes along the rows.
            const cv::Size box(axis.width == 1 ? 1 : w, axis.width == 1 ? w : 1);
            cv::blur(work, work, box, cv::Point(-1, -1), cv::BORDER_REPLICATE);
        }
    }
    cv::Mat result;
    // The passes stay in float, and rounding with saturation to 8 bits happens only here, once.
    work.convertTo(result, CV_8UC3);
    return result;
}

TEST(Blur, MatchesWholePictureBoxPassesForAnySize) {
    struct Case {
        const char* name;
        cv::Size size;
        double sigma;
    };
    const std::vector<Case> cases = {
        {"one pixel", {1, 1}, 12},
        {"one column", {1, 9}, 12},
        {"one row", {9, 1}, 12},
        {"smaller than the box on both sides", {5, 7}, 12},
        {"rows not a multiple of four bytes apart", {5, 3}, 2},
        {"odd sides, samples not a multiple of the vector", {37, 23}, 12},
        {"narrower than the box, wide strips", {70, 50}, 80},
        {"several strips and a partial one", {131, 90}, 33.3},
        {"tall and thin", {3, 200}, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 2-pixel border of other noise surrounds each region, and for regions taller than one
        // row it makes the region a strided, non-continuous view.
        cv::Mat frame = noise(c.size.width + 4, c.size.height + 4);
        const cv::Mat region = frame(cv::Rect({2, 2}, c.size));
        const cv::Mat blurred = gaussian_blur(region, c.sigma);
        ASSERT_EQ(blurred.size(), c.size);
        // The result must be a continuous picture of its own even when the input is a strided
        // view.
        ASSERT_TRUE(blurred.isContinuous());
        cv::Mat diff;
        cv::absdiff(blurred, reference_blur(region, c.sigma), diff);
        double worst = 0;
        cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
        // At most one level apart, which allows for rounding differences between the two
        // computations.
        EXPECT_LE(worst, 1.0);
    }
}

TEST(Blur, KeepsAFlatRegionFlat) {
    const cv::Mat flat(30, 40, CV_8UC3, cv::Scalar(10, 128, 255));
    // Even with sigma 80, far wider than the 30 x 40 region, no pixel of a constant region may
    // change.
    EXPECT_EQ(cv::countNonZero(changed(flat, gaussian_blur(flat, 80.0))), 0);
}

// A face pass that counts one face per frame and paints the frame's first pixel.
class FakeFaces : public FacePass {
  public:
    cv::Mat process(const cv::Mat& frame, Mode) override {
        cv::Mat out = frame.clone();
        // Painting (0, 0) shows that the pass ran and that its output, not the input, went on to
        // the areas.
        out.at<cv::Vec3b>(0, 0) = {1, 2, 3};
        ++detections_;
        return out;
    }
    std::uint64_t detections() const override { return detections_; }
    // A fixed 5 lets the test tell that the pipeline reports the pass's own total.
    std::uint64_t frames_without_faces() const override { return 5; }

  private:
    std::uint64_t detections_ = 0;
};

class Pipeline : public ::testing::Test {
  protected:
    void SetUp() override {
        // Captures each emitted line; the previous sink is kept so that TearDown can put it back
        // for other tests.
        previous_ = set_event_sink([this](std::string_view line) { lines_.emplace_back(line); });
    }
    void TearDown() override { set_event_sink(std::move(previous_)); }
    std::vector<std::string> lines_;
    EventSink previous_;
};

TEST_F(Pipeline, CropsThenFacesThenAreasAndCounts) {
    Edits edits;
    edits.crop = Crop::square_1_1;
    edits.regions = {{.x = 0.5, .y = 0.5, .size = 0.5, .shape = Shape::square}};
    EditProcessor pipeline(edits, std::make_unique<FakeFaces>());
    const cv::Mat frame = noise(160, 100);
    const cv::Mat before = frame.clone();

    const cv::Mat out = pipeline.process(frame, Mode::solid);
    ASSERT_EQ(out.size(), cv::Size(100, 100));
    EXPECT_TRUE(out.isContinuous());
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    // The area at 0.5 of the 100 x 100 crop spans 50 to 99 on both axes, so (75, 75) is solid
    // grey.
    EXPECT_EQ(out.at<cv::Vec3b>(75, 75), cv::Vec3b(20, 20, 20));
    // at() takes the row first. Output column 10 is input column 40, because the square crop is
    // centred and drops (160 - 100) / 2 = 30 columns on each side.
    EXPECT_EQ(out.at<cv::Vec3b>(10, 10), frame.at<cv::Vec3b>(10, 40));
    EXPECT_EQ(cv::countNonZero(changed(frame, before)), 0);  // the input is left alone

    (void)pipeline.process(frame, Mode::solid);
    EXPECT_EQ(pipeline.frames(), 2u);
    EXPECT_EQ(pipeline.detections(), 2u);
    EXPECT_EQ(pipeline.frames_without_faces(), 5u);
    ASSERT_EQ(lines_.size(), 1u);  // "applying_blur" after the first frame only
    EXPECT_EQ(lines_[0], "{\"type\":\"phase\",\"phase\":\"applying_blur\"}\n");
}

TEST_F(Pipeline, LaterAreasAreTreatedOverEarlierOnes) {
    Edits edits;
    edits.detect_faces = false;
    edits.regions = {{.x = 0, .y = 0, .size = 1, .shape = Shape::square},
                     {.x = 0, .y = 0, .size = 0.5, .shape = Shape::square}};
    EditProcessor pipeline(edits, nullptr);
    const cv::Mat out = pipeline.process(noise(40, 40), Mode::pixelate);
    // The second area pixelates the first one's 5 x 5 blocks of the top-left quarter again.
    const cv::Mat once = AreaProcessor(edits.regions[0]).process(noise(40, 40), Mode::pixelate);
    // Applying the two areas by hand, in the pipeline's order, to the same seeded input must
    // reproduce its output pixel for pixel.
    const cv::Mat twice = AreaProcessor(edits.regions[1]).process(once, Mode::pixelate);
    EXPECT_EQ(cv::countNonZero(changed(out, twice)), 0);
}

}  // namespace
}  // namespace sablo::worker
