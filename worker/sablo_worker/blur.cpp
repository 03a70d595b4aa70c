#include "blur.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>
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

using cv::v_float32x4;

constexpr int kChannels = 3;
constexpr int kLanes = v_float32x4::nlanes;
// Samples across one strip of the vertical passes: its two float pictures stay in the
// processor's caches while the strip is blurred.
constexpr int kStripSamples = 16 * kChannels;
// Rows that the horizontal passes walk along together, so that their running sums, one chain of
// additions per row, overlap in time.
constexpr int kRowsTogether = 4;

v_float32x4 load4(const float* from) {
    return cv::v_load(from);
}
v_float32x4 load4(const std::uint8_t* from) {
    // OpenCV reads the four bytes as one int, which needs its alignment; the copy compiles to
    // the same single load.
    alignas(int) std::uint8_t four[4];
    std::memcpy(four, from, sizeof four);
    return cv::v_cvt_f32(cv::v_reinterpret_as_s32(cv::v_load_expand_q(four)));
}

// Lines of samples in memory: the first sample of line 0 and the distance between lines.
template <typename T>
struct Lines {
    T* first;
    std::ptrdiff_t stride;
    T* line(int i) const { return first + i * stride; }
};

// Writes the means of one line of `width` samples and moves the sums one line on: `enter` comes
// into the window, `leave` goes out.
template <typename In>
void step_line(const In* enter, const In* leave, float* sums, float* out, int width, float scale) {
    const v_float32x4 scale4 = cv::v_setall_f32(scale);
    int i = 0;
    for (; i + kLanes <= width; i += kLanes) {
        const v_float32x4 sum = cv::v_load(sums + i);
        cv::v_store(out + i, sum * scale4);
        cv::v_store(sums + i, sum + (load4(enter + i) - load4(leave + i)));
    }
    for (; i < width; ++i) {
        out[i] = sums[i] * scale;
        sums[i] += static_cast<float>(enter[i]) - static_cast<float>(leave[i]);
    }
}

// One box pass down `n` lines of `width` samples: the mean of the 2r + 1 samples around each
// one, the end lines repeated outwards. One running sum per sample of a line, so the cost per
// sample does not depend on r.
template <typename In>
void box_lines(Lines<const In> in, Lines<float> out, int n, int width, int r, float* sums) {
    const float scale = 1.0f / static_cast<float>(2 * r + 1);
    auto line = [&](int y) { return in.line(std::clamp(y, 0, n - 1)); };
    std::fill_n(sums, width, 0.0f);
    for (int y = -r; y <= r; ++y) {
        const In* src = line(y);
        for (int i = 0; i < width; ++i) sums[i] += static_cast<float>(src[i]);
    }
    for (int y = 0; y < n; ++y) {
        step_line(line(y + r + 1), line(y - r), sums, out.line(y), width, scale);
    }
}

// The lanes 0..2 of `pixel` written as one pixel at `to`; unless `last`, lane 3 may land on the
// sample after, which the next pixel then overwrites.
void store_pixel(v_float32x4 pixel, float* to, bool last) {
    if (!last) return cv::v_store(to, pixel);
    alignas(16) float lanes[kLanes];
    cv::v_store_aligned(lanes, pixel);
    std::copy_n(lanes, kChannels, to);
}

// Rounded to the nearest byte, halves to the even neighbour, as the float-to-byte conversion.
void store_pixel(v_float32x4 pixel, std::uint8_t* to, bool last) {
    const cv::v_int32x4 whole = cv::v_round(pixel);
    const cv::v_uint8x16 bytes = cv::v_pack_u(cv::v_pack(whole, whole), cv::v_pack(whole, whole));
    const std::uint32_t four = cv::v_reinterpret_as_u32(bytes).get0();
    std::memcpy(to, &four, last ? kChannels : sizeof four);
}

// One box pass along `kRows` rows of `n` pixels at once, the three channels of a pixel in the
// lanes of one vector: the mean of the 2r + 1 pixels around each one, the end pixels repeated
// outwards. Each input row has one readable float after its last pixel.
template <int kRows, typename Out>
void box_pixels(Lines<const float> in, Lines<Out> out, int n, int r) {
    const v_float32x4 scale = cv::v_setall_f32(1.0f / static_cast<float>(2 * r + 1));
    auto at = [&](int x) { return std::clamp(x, 0, n - 1) * kChannels; };
    std::array<v_float32x4, kRows> sums;
    sums.fill(cv::v_setzero_f32());
    for (int x = -r; x <= r; ++x) {
        for (int k = 0; k < kRows; ++k) sums[k] += load4(in.line(k) + at(x));
    }
    auto step = [&](int x, int enter, int leave, bool last) {
        Out* to = out.first + x * kChannels;
        for (int k = 0; k < kRows; ++k) {
            store_pixel(sums[k] * scale, to + k * out.stride, last);
            sums[k] +=
                load4(in.first + enter + k * in.stride) - load4(in.first + leave + k * in.stride);
        }
    };
    auto clamped_step = [&](int x, bool last) { step(x, at(x + r + 1), at(x - r), last); };
    // Only the pixels whose window reaches past an end need their indices clamped.
    const int inside_from = std::min(r, n - 1);
    const int inside_to = std::max(inside_from, n - r - 1);
    int x = 0;
    for (; x < inside_from; ++x) clamped_step(x, false);
    for (; x < inside_to; ++x) step(x, (x + r + 1) * kChannels, (x - r) * kChannels, false);
    for (; x < n - 1; ++x) clamped_step(x, false);
    clamped_step(n - 1, true);
}

// Float pictures and running sums kept from call to call, so that blurring frame after frame
// costs no fresh pages. One set per thread, so any thread may blur.
class Scratch {
  public:
    float* floats(int which, std::size_t count) {
        auto& storage = storage_[which];
        if (storage.size() < count) storage.resize(count);
        return storage.data();
    }

  private:
    std::vector<float> storage_[4];
};

// The three vertical passes, strip of columns by strip, from the region's bytes into `columns`.
void blur_columns(const cv::Mat& region, const BoxWidths& widths, Lines<float> columns,
                  Scratch& scratch) {
    const int n = region.rows;
    const int samples = region.cols * kChannels;
    const auto strip_size = static_cast<std::size_t>(n) * kStripSamples;
    const Lines<float> a{scratch.floats(0, strip_size), kStripSamples};
    const Lines<float> b{scratch.floats(1, strip_size), kStripSamples};
    float* sums = scratch.floats(2, kStripSamples);
    for (int x = 0; x < samples; x += kStripSamples) {
        const int width = std::min(kStripSamples, samples - x);
        const Lines<const std::uint8_t> bytes{region.ptr(0) + x,
                                              static_cast<std::ptrdiff_t>(region.step)};
        box_lines(bytes, a, n, width, widths.w[0] / 2, sums);
        box_lines<float>({a.first, a.stride}, b, n, width, widths.w[1] / 2, sums);
        box_lines<float>({b.first, b.stride}, {columns.first + x, columns.stride}, n, width,
                         widths.w[2] / 2, sums);
    }
}

// The three horizontal passes over rows y .. y + kRows - 1, through two float rows per row.
template <int kRows>
void blur_rows(Lines<const float> columns, int y, const BoxWidths& widths, cv::Mat& out,
               Lines<float> a, Lines<float> b) {
    const int n = out.cols;
    const Lines<std::uint8_t> bytes{out.ptr(y), static_cast<std::ptrdiff_t>(out.step)};
    box_pixels<kRows, float>({columns.line(y), columns.stride}, a, n, widths.w[0] / 2);
    box_pixels<kRows, float>({a.first, a.stride}, b, n, widths.w[1] / 2);
    box_pixels<kRows, std::uint8_t>({b.first, b.stride}, bytes, n, widths.w[2] / 2);
}

}  // namespace

cv::Mat gaussian_blur(const cv::Mat& region, double sigma) {
    if (region.empty()) return cv::Mat(region.size(), CV_8UC3);
    thread_local Scratch scratch;
    const BoxWidths widths = box_widths_for_sigma(sigma);
    // Every float row has one more float, read into the spare lane of its last pixel.
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(region.cols) * kChannels + 1;
    const Lines<float> columns{scratch.floats(3, static_cast<std::size_t>(region.rows * stride)),
                               stride};
    blur_columns(region, widths, columns, scratch);
    // The vertical passes are done with the strips, which now hold rows.
    const auto rows_size = static_cast<std::size_t>(kRowsTogether * stride);
    const Lines<float> a{scratch.floats(0, rows_size), stride};
    const Lines<float> b{scratch.floats(1, rows_size), stride};
    cv::Mat result(region.size(), CV_8UC3);
    int y = 0;
    for (; y + kRowsTogether <= region.rows; y += kRowsTogether) {
        blur_rows<kRowsTogether>({columns.first, stride}, y, widths, result, a, b);
    }
    for (; y < region.rows; ++y) blur_rows<1>({columns.first, stride}, y, widths, result, a, b);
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
