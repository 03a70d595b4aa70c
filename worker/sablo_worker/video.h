#pragma once
// The video path: turns the job's MP4, MOV or Matroska input into an H.264/AAC MP4 at the job's
// output path through the edit pipeline. Sends its events (phases, progress) from the calling
// thread; the conversion to the encoder's pictures, the encoder and, with enough processors, up
// to three face passes run beside it on threads of their own, with only a few frames in flight.
// Refusals are ProcessingError with their sentence; every other failure (FFmpeg, ONNX Runtime, the
// disk) throws something else and ends the task with the generic sentence. The output is created
// here, never over an existing file; deleting it after a failure is left to main. The path and
// FFmpeg live in the module lib/libsablo_video.so, which only a video task loads.

#include <filesystem>

#include "edits.h"
#include "mode.h"

namespace sablo::worker {

class EditProcessor;

// `edits` are the validated edit options; `models_dir` is the worker's models folder, where the
// speech model is looked up when `remove_silence` is true.
void process_video(const std::filesystem::path& input, const std::filesystem::path& output,
                   EditProcessor& pipeline, Mode mode, const Edits& edits,
                   const std::filesystem::path& models_dir);

// The module's table, its file in lib/ and its entry point.
struct VideoPath {
    decltype(&process_video) process;
};
inline constexpr const char* kVideoModule = "libsablo_video.so";
inline constexpr const char* kVideoEntry = "sablo_video_path";

}  // namespace sablo::worker
