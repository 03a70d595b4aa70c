// sablo-worker: one task per start. Reads the job line, runs the photo or video path through the
// edit pipeline and reports events on standard output; exit status 0 after "complete", 1 after
// "error".

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "errors.h"
#include "events.h"
#include "faces.h"
#include "image.h"
#include "job.h"
#include "modules.h"
#include "output.h"
#include "pipeline.h"
#include "sablo/paths.h"
#include "video.h"

namespace sablo::worker {
namespace {

namespace fs = std::filesystem;

// The face processor as the edit pipeline's face pass.
class FacePassAdapter final : public FacePass {
  public:
    explicit FacePassAdapter(const fs::path& model) : model_(model), faces_(model) {}
    cv::Mat process(const cv::Mat& frame, Mode mode) override {
        return faces_.process(frame, mode);
    }
    void process_in_place(cv::Mat& frame, Mode mode) override {
        faces_.process_in_place(frame, mode);
    }
    std::unique_ptr<FacePass> another() const override {
        return std::make_unique<FacePassAdapter>(model_);
    }
    std::uint64_t detections() const override { return faces_.detections(); }
    std::uint64_t frames_without_faces() const override { return faces_.frames_without_faces(); }

  private:
    fs::path model_;
    FaceProcessor faces_;
};

// The models folder beside the program's own file, all links resolved.
fs::path models_folder() {
    auto folder = sablo::executable_dir();
    if (!folder) throw std::runtime_error("cannot locate the worker's folder");
    return *folder / "models";
}

void run_task(const Job& job, const fs::path& models) {
    const fs::path face_model = models / kFaceModelFile;
    const Edits& edits = job.edits;
    emit(PhaseEvent{edits.detect_faces ? Phase::finding_faces : Phase::applying_blur});
    std::unique_ptr<FacePass> faces;
    if (edits.detect_faces) faces = std::make_unique<FacePassAdapter>(face_model);
    EditProcessor pipeline(edits, std::move(faces));
    if (is_image_extension(extension_of(job.input))) {
        process_image(job.input, job.output, pipeline, job.mode);
    } else {
        const auto& video = module_table<VideoPath>(kVideoModule, kVideoEntry);
        video.process(job.input, job.output, pipeline, job.mode, edits, models);
    }
    emit(CompleteEvent{pipeline.frames(), pipeline.detections(), pipeline.frames_without_faces()});
}

int fail(const std::optional<std::string>& output, std::string_view sentence) {
    if (output) discard_output(*output);
    try {
        emit(ErrorEvent{std::string(sentence)});
    } catch (...) {
        // Standard output is gone; the exit status still tells.
    }
    return EXIT_FAILURE;
}

int run() {
    std::optional<std::string> output;  // deleted on failure once the job has been validated
    try {
        const Job job = validate_job(parse_job_line(read_job_line(STDIN_FILENO)));
        output = job.output;
        run_task(job, models_folder());
        return EXIT_SUCCESS;
    } catch (const ProcessingError& error) {
        return fail(output, error.sentence());
    } catch (...) {
        return fail(output, kGenericSentence);
    }
}

}  // namespace
}  // namespace sablo::worker

int main() {
    // Before anything can load ONNX Runtime.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    // Standard error stays empty: image decoders print their warnings straight to it.
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    // A closed event pipe must end in an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    return sablo::worker::run();
}
