/*
 * Treats one square area of a three-channel 8-bit frame with a solid fill, pixelation or a
 * Gaussian blur. The area's x and y are fractions of the frame's width and height, and its size is
 * a fraction of the shorter side. It replaces either the whole square or only the disc inscribed
 * in it. process works on a clone; apply_in_place writes into the frame and counts each frame it
 * treats.
 */
#include <algorithm>
#include <cmath>

#include "blur.h"
#include "errors.h"
#include "pipeline.h"

namespace sablo::worker {
namespace {

// Nearest whole number, halves to the even neighbour (the default rounding mode).
int round_half_even(double value) {
    // Example: 2.5 rounds to 2, 3.5 to 4.
    return static_cast<int>(std::nearbyint(value));
}

cv::Mat treated_copy(const cv::Mat& square, Mode mode) {
    switch (mode) {
        case Mode::solid:
            return cv::Mat(square.size(), square.type(), cv::Scalar::all(kSolidValue));
        case Mode::pixelate:
            return pixelate(square, 8);
        case Mode::blur: {
            // Sigma is 0.18 of the side, clamped to 12..80: a side of 100 gives 18, of 50 gives
            // 12, of 500 gives 80.
            const double sigma = std::min(80.0, std::max(12.0, square.cols * 0.18));
            return gaussian_blur(square, sigma);
        }
    }
    throw ProcessingError("Unsupported face treatment.");
}

// Writes the pixels of the disc inscribed in the square: those whose centre lies within side / 2
// of the square's centre. Hard edge, nothing outside the disc.
void write_disc(const cv::Mat& treated, cv::Mat& square) {
    const int side = square.cols;
    const double half = side / 2.0;
    for (int j = 0; j < side; ++j) {
        const double dy = j + 0.5 - half;
        const auto* from = treated.ptr<cv::Vec3b>(j);
        auto* to = square.ptr<cv::Vec3b>(j);
        for (int i = 0; i < side; ++i) {
            const double dx = i + 0.5 - half;
            // With side 4, pixel (0,0) is 1.5 and 1.5 from the centre, 4.5 > 4, so it keeps its
            // pixel; pixel (1,0), at 2.5, is written.
            if (dx * dx + dy * dy <= half * half) to[i] = from[i];
        }
    }
}

}  // namespace

AreaProcessor::AreaProcessor(const Region& region) : region_(region) {
    validate_region(region_);
}

cv::Mat AreaProcessor::process(const cv::Mat& frame, Mode mode) {
    cv::Mat copy = frame.clone();
    apply_in_place(copy, mode);
    return copy;
}

void AreaProcessor::apply_in_place(cv::Mat& frame, Mode mode) {
    const int width = frame.cols;
    const int height = frame.rows;
    check_dimensions(width, height);
    // The 0.000001 slack lets an area ending exactly on an edge pass despite floating-point error.
    // Example: 1920x1080, size 0.5, x 0.75 gives 1440 + 540 > 1920 and throws.
    const double exact_side = region_.size * std::min(width, height);
    if (region_.x * width + exact_side > width + 0.000001 ||
        region_.y * height + exact_side > height + 0.000001) {
        throw ProcessingError("The selected area extends outside the media. Draw it again.");
    }
    const int side = std::max(1, round_half_even(exact_side));
    // Rounding can still push the square one pixel past the edge, so left and top are clamped to
    // keep it inside.
    const int left = std::min(round_half_even(region_.x * width), width - side);
    const int top = std::min(round_half_even(region_.y * height), height - side);

    // square is a view into frame, so writing it changes the frame; treated_copy reads it before
    // anything is written.
    cv::Mat square = frame(cv::Rect(left, top, side, side));
    cv::Mat treated = treated_copy(square, mode);
    if (region_.shape == Shape::square) {
        treated.copyTo(square);
    } else {
        write_disc(treated, square);
    }
    ++frames_;
}

}  // namespace sablo::worker
