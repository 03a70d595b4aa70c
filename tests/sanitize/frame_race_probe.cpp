// Data races of our own between two threads that pass an FFmpeg frame: one prepares the frame and
// hands it over through a relaxed flag, which orders nothing; the other goes on with it. Each
// hand-over of the table is a way our pipeline passes frames between its threads. The
// suppressions for FFmpeg's own threads must leave every one of these reports standing. The
// report test runs one hand-over a process, as the pipeline runs the worker.
// Usage: frame_race_probe HAND-OVER

extern "C" {
#include <libavutil/frame.h>
}

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>

namespace {

AVFrame* gray_frame(bool with_buffer) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_GRAY8;
    frame->width = 64;
    frame->height = 64;
    if (with_buffer && av_frame_get_buffer(frame, 0) < 0) av_frame_free(&frame);
    return frame;
}

struct HandOver {
    std::string_view name;
    std::function<void(AVFrame* given, AVFrame* made)> give;  // on the first thread
    std::function<void(AVFrame* given, AVFrame* made)> take;  // on the second, after the flag
};

constexpr auto kSideData = AV_FRAME_DATA_MOTION_VECTORS;

const HandOver kHandOvers[] = {
    // A decoded frame referenced for the encoder thread, which lets go of its reference.
    {"ref-then-unref", [](AVFrame* given, AVFrame* made) { (void)av_frame_ref(made, given); },
     [](AVFrame*, AVFrame* made) { av_frame_unref(made); }},
    // A frame given a picture of its own and released by the other thread.
    {"get-buffer-then-unref", [](AVFrame*, AVFrame* made) { (void)av_frame_get_buffer(made, 0); },
     [](AVFrame*, AVFrame* made) { av_frame_unref(made); }},
    // Side data attached, then looked at by the other thread.
    {"side-data-then-read",
     [](AVFrame* given, AVFrame*) { (void)av_frame_new_side_data(given, kSideData, 16); },
     [](AVFrame* given, AVFrame*) {
         const AVFrameSideData* side = av_frame_get_side_data(given, kSideData);
         if (side != nullptr) std::printf("%zu\n", side->size);
     }},
    // The picture drawn, then freed by the other thread's unref.
    {"draw-then-unref",
     [](AVFrame* given, AVFrame*) {
         for (int y = 0; y < given->height; ++y) {
             std::memset(given->data[0] + y * given->linesize[0], y, given->width);
         }
     },
     [](AVFrame* given, AVFrame*) { av_frame_unref(given); }},
};

}  // namespace

int main(int argc, char** argv) {
    const HandOver* chosen = nullptr;
    for (const HandOver& h : kHandOvers) {
        if (argc == 2 && h.name == argv[1]) chosen = &h;
    }
    if (chosen == nullptr) {
        std::fprintf(stderr, "usage: %s HAND-OVER, one of:", argv[0]);
        for (const HandOver& h : kHandOvers) std::fprintf(stderr, " %s", h.name.data());
        std::fputc('\n', stderr);
        return 2;
    }

    AVFrame* given = gray_frame(true);
    AVFrame* made = gray_frame(false);
    if (given == nullptr || made == nullptr) return 1;

    std::atomic<bool> handed_over{false};
    std::thread giver([&] {
        chosen->give(given, made);
        handed_over.store(true, std::memory_order_relaxed);
    });
    std::thread taker([&] {
        while (!handed_over.load(std::memory_order_relaxed)) std::this_thread::yield();
        chosen->take(given, made);
    });
    giver.join();
    taker.join();
    av_frame_free(&made);
    av_frame_free(&given);
    std::puts("handed over");
    return 0;
}
