// Blur and edit-pipeline timings, measured in one run:
//   - one 648 x 648 area blurred at sigma 80 and at sigma 12, and their ratio (goal: at most 1.3);
//   - the same area with an exact separable Gaussian of sigma 80, as the baseline the box passes
//     replace;
//   - the whole edit pipeline on a 3840 x 2160 frame with 12 blur areas of size 0.3.
// Run: build-*/worker/sablo_worker/bench_blur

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
