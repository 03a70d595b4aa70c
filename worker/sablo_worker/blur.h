#pragma once
// The filters shared by face masks and manual areas. Frames are continuous CV_8UC3 (BGR); the
// regions given here may be views into a larger frame. Any thread; no shared state.

#include <opencv2/core/mat.hpp>

namespace sablo::worker {

// Gaussian blur of `region` alone with standard deviation `sigma` (pixels outside the region
// take no part: its border pixels are repeated outwards). Approximated by three box passes per
// axis whose widths give the same variance, so the cost per pixel does not grow with sigma.
// Returns a new continuous CV_8UC3 picture of the region's size.
cv::Mat gaussian_blur(const cv::Mat& region, double sigma);

// Shrinks `region` to blocks x blocks pixels by area averaging, then enlarges it back to its own
// size by nearest neighbour. `blocks` is capped at the region's sides, so a region smaller than
// that comes back unchanged. Returns a new continuous CV_8UC3 picture.
cv::Mat pixelate(const cv::Mat& region, int blocks);

// The three box widths (odd, ascending) whose repeated box filter approximates a Gaussian of
// `sigma`; exposed for the tests.
struct BoxWidths {
    int w[3];
};
BoxWidths box_widths_for_sigma(double sigma);

}  // namespace sablo::worker
