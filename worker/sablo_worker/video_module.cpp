// The module lib/libsablo_video.so: the video path behind one entry point.

#include "video.h"

namespace {

constexpr sablo::worker::VideoPath kVideoPath{sablo::worker::process_video};

}  // namespace

extern "C" __attribute__((visibility("default"))) const sablo::worker::VideoPath*
sablo_video_path() {
    return &kVideoPath;
}
