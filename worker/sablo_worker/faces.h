#pragma once
// The face pass: finds faces with the YuNet 2023 network on ONNX Runtime's CPU provider, keeps the
// strongest of overlapping proposals and covers each kept face with the treatment inside a
// soft-edged ellipse. One frame at a time, from one thread; only the making of a processor's
// session runs on a thread of its own, which hands it over once. Failures the user must read are
// ProcessingError; anything ONNX Runtime throws passes through and ends the task with the generic
// sentence.

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "mode.h"

namespace sablo::worker {

inline constexpr std::string_view kFaceModelFile = "face_detection_yunet_2023mar.onnx";
inline constexpr std::uintmax_t kFaceModelBytes = 232'589;
inline constexpr std::string_view MODEL_SHA256 =
    "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4";

// The network always sees a square picture of this side.
inline constexpr int kFaceInputSide = 640;

// A face in pixels of the frame given to the face pass; may reach outside it.
struct FaceBox {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
};

// Refuses a model that is a link, not a regular file, of another size or of another digest, in
// that order, with "Face model verification failed. Reinstall Sablo.". Hashes only when the size
// matches.
void verify_model(const std::filesystem::path& path);

// Greedy suppression: strongest first (ties keep their found order), at most 5000 candidates,
// a candidate survives a kept box when their intersection over union is at most 0.3.
// `boxes` and `scores` have the same length.
std::vector<FaceBox> non_max_suppression(std::span<const FaceBox> boxes,
                                         std::span<const float> scores);

// A new frame with every box covered by the treatment inside its feathered ellipse. Treated
// pixels are taken from `frame` as given, so earlier faces never feed later ones. Boxes that are
// not finite, empty or outside the frame change nothing.
cv::Mat apply_masks(const cv::Mat& frame, std::span<const FaceBox> boxes, Mode mode);
// The same pixels as apply_masks(), written into `frame` itself (which may be a view).
void apply_masks_in_place(cv::Mat& frame, std::span<const FaceBox> boxes, Mode mode);

// The network's input: 1 x 3 x 640 x 640 planes (blue, green, red) of unscaled 0-255 values, the
// frame shrunk (never enlarged) into the top-left corner, the rest zero.
struct FaceInput {
    std::vector<float> planes;
    double scale = 1.0;  // input pixels per frame pixel
    // Kept between frames so that a video's frames reuse the same memory.
    cv::Size filled;  // the corner the last frame wrote; the rest of `planes` is zero
};

// Frames are CV_8UC3 in BGR order. Runs the dimension check first. The second form refills
// `input`, reusing its memory.
FaceInput prepare_face_input(const cv::Mat& frame);
void prepare_face_input(const cv::Mat& frame, FaceInput& input);

class FaceProcessor {
  public:
    // Verifies the model, then starts making the session (telemetry off, CPU provider only) on
    // a thread of its own from the very bytes that were checked. The first frame waits for it;
    // a failure to make it is thrown there.
    explicit FaceProcessor(const std::filesystem::path& model_path);
    ~FaceProcessor();
    FaceProcessor(FaceProcessor&&) noexcept;
    FaceProcessor& operator=(FaceProcessor&&) noexcept;

    // The whole pass with its counters: gives back `frame` itself (sharing its pixels) when no
    // face is kept, otherwise a new masked frame.
    cv::Mat process(const cv::Mat& frame, Mode mode);
    // The same pass with the masks written into `frame` itself.
    void process_in_place(cv::Mat& frame, Mode mode);

    // The kept boxes of one frame, strongest first; counts nothing.
    std::vector<FaceBox> detect(const cv::Mat& frame);

    // The bare network run on a prepared input followed by the box decoding; the proposals come
    // in found order with their scores. Exposed for benchmarks and tests.
    void run_model(const FaceInput& input);
    void decode(double scale, std::vector<FaceBox>& boxes, std::vector<float>& scores) const;

    std::uint64_t frames() const { return frames_; }
    std::uint64_t detections() const { return detections_; }
    std::uint64_t frames_without_faces() const { return frames_without_faces_; }

  private:
    struct Session;
    static std::unique_ptr<Session> make_session(const std::vector<std::uint8_t>& model);
    Session& session();

    std::future<std::unique_ptr<Session>> pending_;
    std::unique_ptr<Session> session_;
    std::uint64_t frames_ = 0;
    std::uint64_t detections_ = 0;
    std::uint64_t frames_without_faces_ = 0;
};

}  // namespace sablo::worker
