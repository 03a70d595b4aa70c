// The face pass against its own network run: on a 1920 x 1080 frame with one face of about
// 400 pixels and two small ones, prints the median time of the bare model run on the prepared
// input, of the whole pass (resize, input layout, model, decoding, suppression, masks) for each
// treatment, and their ratio. Usage: bench_faces [rounds]

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "faces.h"

namespace {

using namespace sablo::worker;
using Clock = std::chrono::steady_clock;

// One large face (the astronaut's head enlarged four times) and two small ones on a grey frame.
cv::Mat bench_frame() {
    const cv::Mat astronaut =
        cv::imread(SABLO_SOURCE_DIR "/tests/data/astronaut.png", cv::IMREAD_COLOR);
    if (astronaut.empty()) {
        std::fprintf(stderr, "tests/data/astronaut.png is missing\n");
        std::exit(1);
    }
    const cv::Mat head = astronaut(cv::Rect(120, 10, 210, 240));
    cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(128, 128, 128));
    const auto place = [&](double factor, cv::Point at) {
        cv::Mat scaled;
        cv::resize(head, scaled, {}, factor, factor, cv::INTER_AREA);
        scaled.copyTo(frame(cv::Rect(at, scaled.size())));
    };
    place(4.0, {100, 60});    // face about 360 x 450
    place(0.8, {1300, 200});  // face about 70 x 90
    place(0.6, {1600, 600});  // face about 55 x 70
    return frame;
}

double elapsed_ms(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
    std::nth_element(times.begin(), times.begin() + std::ptrdiff_t(times.size() / 2), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 60;
    const std::filesystem::path model =
        std::filesystem::path(SABLO_WORKER_DIR) / "models" / std::string(kFaceModelFile);
    FaceProcessor faces(model);
    const cv::Mat frame = bench_frame();
    FaceInput input = prepare_face_input(frame);

    const auto found = faces.detect(frame);
    std::printf("faces found: %zu (of 3)\n", found.size());
    for (const FaceBox& b : found) std::printf("  %.0f x %.0f at %.0f, %.0f\n", b.w, b.h, b.x, b.y);

    for (int i = 0; i < 10; ++i) (void)faces.process(frame, Mode::blur);  // warm-up

    // Rounds interleave the baseline and the passes, so that both see the same machine load.
    constexpr std::array<std::pair<const char*, Mode>, 3> modes = {
        {{"blur", Mode::blur}, {"pixelate", Mode::pixelate}, {"solid", Mode::solid}}};
    std::vector<double> model_times;
    std::vector<double> input_times;
    std::array<std::vector<double>, 3> pass_times;
    for (int round = 0; round < rounds; ++round) {
        input_times.push_back(elapsed_ms([&] { prepare_face_input(frame, input); }));
        model_times.push_back(elapsed_ms([&] { faces.run_model(input); }));
        for (std::size_t m = 0; m < modes.size(); ++m) {
            pass_times[m].push_back(
                elapsed_ms([&] { (void)faces.process(frame, modes[m].second); }));
        }
    }
    const double model_ms = median(model_times);
    std::printf("model run on the prepared input: %8.2f ms\n", model_ms);
    std::printf("preparing the input (shrink):    %8.2f ms\n", median(input_times));
    for (std::size_t m = 0; m < modes.size(); ++m) {
        const double pass_ms = median(pass_times[m]);
        std::printf("whole pass, %-8s:             %8.2f ms   ratio %.2f\n", modes[m].first,
                    pass_ms, pass_ms / model_ms);
    }
    return 0;
}
