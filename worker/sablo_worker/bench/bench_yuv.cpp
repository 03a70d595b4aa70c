// The conversion of processed frames to the encoder's pictures: swscale as the worker called it
// before (BGR24 to YUV420P, bilinear, BT.709 limited range) against bgr_to_yuv420, on the same
// 1920 x 1080 frame in the same run. Prints the median time per frame of each and their ratio.
// Run it under `taskset -c 0` for the one-core figures.
// Usage: bench_yuv [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "yuv.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFramesPerRound = 50;

struct FrameFree {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct ScalerFree {
    void operator()(SwsContext* c) const noexcept { sws_freeContext(c); }
};

// Median milliseconds per frame of `convert` over `rounds` rounds.
double median_ms(int rounds, const std::function<void()>& convert) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto began = Clock::now();
        for (int i = 0; i < kFramesPerRound; ++i) convert();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count() /
                        kFramesPerRound);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    cv::Mat frame(kHeight, kWidth, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));

    std::unique_ptr<AVFrame, FrameFree> picture(av_frame_alloc());
    picture->width = kWidth;
    picture->height = kHeight;
    picture->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(picture.get(), 0) < 0) return 1;

    std::unique_ptr<SwsContext, ScalerFree> scaler(
        sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR24, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                       SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) return 1;
    sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    const double swscale = median_ms(rounds, [&] {
        const std::uint8_t* in[1] = {frame.data};
        const int stride[1] = {static_cast<int>(frame.step)};
        sws_scale(scaler.get(), in, stride, 0, kHeight, picture->data, picture->linesize);
    });

    const sablo::worker::Yuv420Planes planes{
        {picture->data[0], picture->data[1], picture->data[2]},
        {picture->linesize[0], picture->linesize[1], picture->linesize[2]}};
    const double ours = median_ms(rounds, [&] {
        sablo::worker::bgr_to_yuv420(frame, sablo::worker::YuvMatrix::bt709, false, planes);
    });

    std::printf("BGR to yuv420p %dx%d, median of %d rounds of %d frames\n", kWidth, kHeight, rounds,
                kFramesPerRound);
    std::printf("swscale (baseline): %.3f ms per frame\n", swscale);
    std::printf("bgr_to_yuv420:      %.3f ms per frame\n", ours);
    std::printf("swscale / ours:     %.2f\n", swscale / ours);
    return 0;
}
