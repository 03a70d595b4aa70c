#pragma once
// The edit pipeline every frame of a task goes through: crop, the face pass, then the manual
// areas in order. Built once per task and used from one thread; only its face passes
// (face_passes()) may each run on a thread of their own.

#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <vector>

#include "edits.h"
#include "mode.h"

namespace sablo::worker {

// A face pass as the pipeline sees it (the face processor implements it).
class FacePass {
  public:
    virtual ~FacePass() = default;
    // Treats the faces of `frame`; may return the same frame when nothing was found.
    virtual cv::Mat process(const cv::Mat& frame, Mode mode) = 0;
    // The same pass written into `frame` itself (which may be a view).
    virtual void process_in_place(cv::Mat& frame, Mode mode) {
        const cv::Mat result = process(frame, mode);
        if (result.data != frame.data) result.copyTo(frame);
    }
    // A fresh pass of the same kind with counters of its own, for use on another thread; null
    // when the pass cannot be duplicated.
    virtual std::unique_ptr<FacePass> another() const { return nullptr; }
    virtual std::uint64_t detections() const = 0;
    virtual std::uint64_t frames_without_faces() const = 0;
};

// One manual area. process() returns a new frame with the area treated; throws
// ProcessingError for a frame too large or an area that extends outside it.
class AreaProcessor {
  public:
    explicit AreaProcessor(const Region& region);
    cv::Mat process(const cv::Mat& frame, Mode mode);
    // Treats the area directly in `frame` (same result as process(), without the copy).
    void apply_in_place(cv::Mat& frame, Mode mode);
    std::uint64_t frames() const { return frames_; }

  private:
    Region region_;
    std::uint64_t frames_ = 0;
};

class EditProcessor {
  public:
    // `faces` is present exactly when the edit options ask for face detection.
    EditProcessor(const Edits& edits, std::unique_ptr<FacePass> faces);

    // Crops, runs the face pass and the areas, counts the frame, and after the first frame
    // emits the phase "applying_blur". Returns a new continuous frame.
    cv::Mat process(const cv::Mat& frame, Mode mode);
    // The same work done in `frame` itself, for a caller that owns its pixels; returns the
    // cropped view of `frame`.
    cv::Mat process_in_place(cv::Mat& frame, Mode mode);

    // process_in_place() in two halves, for a caller that runs the face passes of several frames
    // at once. face_passes() gives up to `count` independent passes (the first is this
    // processor's own; fewer when the pass cannot be duplicated, none without face detection),
    // owned here, each for one thread at a time. finish_in_place() then does the rest for a
    // frame whose pass found `found` faces, on the caller's thread and in frame order.
    std::vector<FacePass*> face_passes(int count);
    cv::Mat crop_view(cv::Mat& frame) const;
    void finish_in_place(cv::Mat& work, Mode mode, std::uint64_t found);

    std::uint64_t frames() const { return frames_; }
    std::uint64_t detections() const { return detections_; }
    std::uint64_t frames_without_faces() const { return frames_without_faces_; }
    const Edits& edits() const { return edits_; }

  private:
    void count_frame();

    Edits edits_;
    std::unique_ptr<FacePass> faces_;
    std::vector<std::unique_ptr<FacePass>> more_faces_;
    std::vector<AreaProcessor> areas_;
    std::uint64_t frames_ = 0;
    std::uint64_t detections_ = 0;
    std::uint64_t frames_without_faces_ = 0;
};

}  // namespace sablo::worker
