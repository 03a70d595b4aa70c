// A data race of our own between two threads that pass an FFmpeg frame: one draws the picture
// and hands the frame over through a relaxed flag, which orders nothing; the other unrefs it,
// which frees the picture inside FFmpeg. The suppressions for FFmpeg's own threads must leave
// this report standing. The report test runs it as the pipeline runs the worker.

extern "C" {
#include <libavutil/frame.h>
}

#include <atomic>
#include <cstdio>
#include <thread>

int main() {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_GRAY8;
    frame->width = 64;
    frame->height = 64;
    if (av_frame_get_buffer(frame, 0) < 0) return 1;

    std::atomic<bool> handed_over{false};
    std::thread drawer([&] {
        for (int y = 0; y < frame->height; ++y) {
            for (int x = 0; x < frame->width; ++x) {
                frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x ^ y);
            }
        }
        handed_over.store(true, std::memory_order_relaxed);
    });
    std::thread taker([&] {
        while (!handed_over.load(std::memory_order_relaxed)) std::this_thread::yield();
        av_frame_unref(frame);
    });
    drawer.join();
    taker.join();
    av_frame_free(&frame);
    std::puts("handed over");
    return 0;
}
