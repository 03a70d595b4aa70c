// Blur and edit-pipeline timings, measured in one run:
//   - one 648 x 648 area blurred at sigma 80 and at sigma 12, and their ratio (goal: at most 1.3);
//   - the same area with an exact separable Gaussian of sigma 80, as the baseline the box passes
//     replace;
//   - the whole edit pipeline on a 3840 x 2160 frame with 12 blur areas of size 0.3;
//   - the blur against the earlier whole-picture float passes (kept below as the baseline) on a
//     648 x 648 area at sigma 80, a 420 x 520 face region at sigma 65 and an area the height of a
//     1080p frame at sigma 80 (whose float pictures no longer fit in the caches), with the
//     largest difference between their results.
// Run: build-*/worker/sablo_worker/bench_blur, under `taskset -c 0` for one core.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "blur.h"
#include "events.h"
#include "pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;

// Median of `runs` timings of `work`, in milliseconds.
double median_ms(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    work();  // warm-up
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

cv::Mat noise(int width, int height) {
    cv::Mat frame(height, width, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
    return frame;
}

// The baseline: three box passes down the columns of whole float pictures, a transpose, three
// more, a transpose back. Pictures and sums are kept between calls, as the blur keeps its own.
class WholePictureBlur {
  public:
    cv::Mat operator()(const cv::Mat& region, double sigma) {
        region.convertTo(a_, CV_32FC3);
        const sablo::worker::BoxWidths widths = sablo::worker::box_widths_for_sigma(sigma);
        for (int turn = 0; turn < 2; ++turn) {
            for (int width : widths.w) {
                b_.create(a_.size(), CV_32FC3);
                box_columns(a_, b_, width / 2);
                std::swap(a_, b_);
            }
            cv::transpose(a_, b_);
            std::swap(a_, b_);
        }
        cv::Mat result;
        a_.convertTo(result, CV_8UC3);
        return result;
    }

  private:
    void box_columns(const cv::Mat& in, cv::Mat& out, int r) {
        const int n = in.rows;
        const int width = in.cols * 3;
        const float scale = 1.0f / static_cast<float>(2 * r + 1);
        auto row = [&](int y) { return in.ptr<float>(std::clamp(y, 0, n - 1)); };
        sums_.assign(static_cast<std::size_t>(width), 0.0f);
        for (int y = -r; y <= r; ++y) {
            const float* src = row(y);
            for (int i = 0; i < width; ++i) sums_[i] += src[i];
        }
        for (int y = 0; y < n; ++y) {
            float* dst = out.ptr<float>(y);
            const float* enter = row(y + r + 1);
            const float* leave = row(y - r);
            for (int i = 0; i < width; ++i) {
                dst[i] = sums_[i] * scale;
                sums_[i] += enter[i] - leave[i];
            }
        }
    }
    cv::Mat a_, b_;
    std::vector<float> sums_;
};

// Times the blur and the baseline on one picture and prints both, their ratio and the largest
// difference between their samples.
void against_baseline(const cv::Mat& picture, double sigma) {
    WholePictureBlur baseline;
    const double before = median_ms(31, [&] { (void)baseline(picture, sigma); });
    const double after = median_ms(31, [&] { (void)sablo::worker::gaussian_blur(picture, sigma); });
    cv::Mat diff;
    cv::absdiff(baseline(picture, sigma), sablo::worker::gaussian_blur(picture, sigma), diff);
    double worst = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
    std::printf(
        "blur %dx%d sigma %.0f: whole-picture baseline %.2f ms, now %.2f ms, "
        "baseline / now %.2f, largest difference %.0f\n",
        picture.cols, picture.rows, sigma, before, after, before / after, worst);
}

}  // namespace

int main() {
    using namespace sablo::worker;
    cv::setNumThreads(1);
    const cv::Mat area = noise(648, 648);

    const double at80 = median_ms(31, [&] { (void)gaussian_blur(area, 80.0); });
    const double at12 = median_ms(31, [&] { (void)gaussian_blur(area, 12.0); });
    const double exact80 = median_ms(5, [&] {
        cv::Mat out;
        cv::GaussianBlur(area, out, cv::Size(481, 481), 80.0, 80.0, cv::BORDER_REPLICATE);
    });
    std::printf("blur 648x648 sigma 80: %.2f ms\n", at80);
    std::printf("blur 648x648 sigma 12: %.2f ms\n", at12);
    std::printf("ratio sigma 80 / sigma 12: %.2f (goal <= 1.3)\n", at80 / at12);
    std::printf("exact 481-tap Gaussian sigma 80: %.2f ms (%.1fx the box passes)\n", exact80,
                exact80 / at80);
    against_baseline(area, 80.0);
    against_baseline(noise(420, 520), 65.0);
    against_baseline(noise(1080, 1080), 80.0);

    set_event_sink([](std::string_view) {});
    Edits edits;
    edits.detect_faces = false;
    for (int i = 0; i < 12; ++i) {
        edits.regions.push_back(
            {.x = 0.05 * i, .y = 0.05 * (i % 6), .size = 0.3, .shape = Shape::circle});
    }
    EditProcessor pipeline(edits, nullptr);
    const cv::Mat frame = noise(3840, 2160);
    const double whole = median_ms(11, [&] { (void)pipeline.process(frame, Mode::blur); });
    const double copy = median_ms(11, [&] { (void)frame.clone(); });
    std::printf("edit pipeline 3840x2160, 12 blur areas of size 0.3: %.2f ms\n", whole);
    std::printf("one frame copy (baseline): %.2f ms, pipeline / copy: %.1f\n", copy, whole / copy);
    return 0;
}
