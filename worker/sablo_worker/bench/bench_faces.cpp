// The face pass against its own network run: on a 1920 x 1080 frame with one face of about
// 400 pixels and two small ones, prints the median time of the bare model run on the prepared
// input, of the whole pass (resize, input layout, model, decoding, suppression, masks) for each
// treatment, and their ratio. Usage: bench_faces [rounds]

#include <algorithm>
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
        cv::imread("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", cv::IMREAD_COLOR);
    if (astronaut.empty()) {
        std::fprintf(stderr, "astronaut.png of python3-skimage is missing\n");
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

double median_ms(int rounds, const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
    return times[static_cast<std::size_t>(rounds / 2)];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 60;
    const std::filesystem::path model =
        std::filesystem::path(SABLO_WORKER_DIR) / "models" / std::string(kFaceModelFile);
    FaceProcessor faces(model);
    const cv::Mat frame = bench_frame();
    const FaceInput input = prepare_face_input(frame);

    const auto found = faces.detect(frame);
    std::printf("faces found: %zu (of 3)\n", found.size());
    for (const FaceBox& b : found) std::printf("  %.0f x %.0f at %.0f, %.0f\n", b.w, b.h, b.x, b.y);

    for (int i = 0; i < 10; ++i) (void)faces.process(frame, Mode::blur);  // warm-up

    const double model_ms = median_ms(rounds, [&] { faces.run_model(input); });
    std::printf("model run on the prepared input: %8.2f ms\n", model_ms);
    for (const auto& [name, mode] :
         {std::pair{"blur", Mode::blur}, std::pair{"pixelate", Mode::pixelate},
          std::pair{"solid", Mode::solid}}) {
        const double pass_ms = median_ms(rounds, [&] { (void)faces.process(frame, mode); });
        std::printf("whole pass, %-8s:             %8.2f ms   ratio %.2f\n", name, pass_ms,
                    pass_ms / model_ms);
    }
    return 0;
}
