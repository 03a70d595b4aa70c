#include "blur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace sablo::worker {

// Widths of n = 3 box filters whose summed variance (w^2 - 1) / 12 is closest to sigma^2: m
// passes of the odd width wl just below the ideal one, the rest of wl + 2.
BoxWidths box_widths_for_sigma(double sigma) {
    constexpr int n = 3;
    const double variance = sigma * sigma;
    int wl = static_cast<int>(std::floor(std::sqrt(12.0 * variance / n + 1.0)));
    if (wl % 2 == 0) --wl;
    wl = std::max(wl, 1);
    const int wu = wl + 2;
    const double m_ideal =
        (12.0 * variance - n * wl * wl - 4.0 * n * wl - 3.0 * n) / (-4.0 * wl - 4.0);
    const int m = std::clamp(static_cast<int>(std::lround(m_ideal)), 0, n);
    BoxWidths widths{};
    for (int i = 0; i < n; ++i) widths.w[i] = i < m ? wl : wu;
    return widths;
}

namespace {

using Sample = float;
constexpr int kChannels = 3;

// Two float three-channel pictures and the running sums, kept from call to call so that
// blurring frame after frame costs no fresh pages. One set per thread, so any thread may blur.
class Scratch {
  public:
    // Picture `which` (0 or 1) of `size`, over its kept storage.
    cv::Mat picture(int which, cv::Size size) {
        auto& storage = storage_[which];
        const std::size_t samples = static_cast<std::size_t>(size.area()) * kChannels;
        if (storage.size() < samples) storage.resize(samples);
        return cv::Mat(size, CV_32FC3, storage.data());
    }
    std::vector<float>& sums() { return sums_; }

  private:
    std::vector<Sample> storage_[2];
    std::vector<float> sums_;
};

// One box pass down each column: the mean of the 2r + 1 samples around each one, the column's
// end samples repeated outwards. One running sum per sample of a row, so the cost per pixel does
// not depend on r, and the inner loop runs along memory.
void box_columns(const cv::Mat& in, cv::Mat& out, int r, std::vector<float>& sums) {
    const int n = in.rows;
    const int width = in.cols * kChannels;
    const float scale = 1.0f / static_cast<float>(2 * r + 1);
    auto row = [&](int y) { return in.ptr<Sample>(std::clamp(y, 0, n - 1)); };
    sums.assign(static_cast<std::size_t>(width), 0.0f);
    for (int y = -r; y <= r; ++y) {
        const Sample* src = row(y);
        for (int i = 0; i < width; ++i) sums[i] += src[i];
    }
    for (int y = 0; y < n; ++y) {
        Sample* dst = out.ptr<Sample>(y);
        const Sample* enter = row(y + r + 1);
        const Sample* leave = row(y - r);
        for (int i = 0; i < width; ++i) {
            dst[i] = sums[i] * scale;
            sums[i] += enter[i] - leave[i];
        }
    }
}

}  // namespace

cv::Mat gaussian_blur(const cv::Mat& region, double sigma) {
    thread_local Scratch scratch;
    // Float samples: no rounding between the six passes, and loops the compiler vectorises.
    int current = 0;
    cv::Mat work = scratch.picture(current, region.size());
    region.convertTo(work, CV_32FC3);
    // Each step writes the other picture, which then becomes the current one.
    auto step = [&](cv::Size size, auto&& write) {
        cv::Mat next = scratch.picture(1 - current, size);
        write(work, next);
        work = next;
        current = 1 - current;
    };
    const BoxWidths widths = box_widths_for_sigma(sigma);
    // Columns, then the rows as the columns of the transposed picture, then back.
    for (int turn = 0; turn < 2; ++turn) {
        for (int width : widths.w) {
            step(work.size(), [&](const cv::Mat& in, cv::Mat& out) {
                box_columns(in, out, width / 2, scratch.sums());
            });
        }
        step(cv::Size(work.rows, work.cols),
             [](const cv::Mat& in, cv::Mat& out) { cv::transpose(in, out); });
    }
    cv::Mat result;
    work.convertTo(result, CV_8UC3);
    return result;
}

cv::Mat pixelate(const cv::Mat& region, int blocks) {
    const int columns = std::clamp(blocks, 1, region.cols);
    const int rows = std::clamp(blocks, 1, region.rows);
    cv::Mat small;
    cv::resize(region, small, cv::Size(columns, rows), 0, 0, cv::INTER_AREA);
    cv::Mat result;
    cv::resize(small, result, region.size(), 0, 0, cv::INTER_NEAREST_EXACT);
    return result;
}

}  // namespace sablo::worker
