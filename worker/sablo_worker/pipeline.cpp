/*
 * Carries each frame of a task through the crop, the optional face pass and the manual areas, and
 * keeps counts of frames and faces. process() works on a copy and leaves the input untouched,
 * while process_in_place() writes into the caller's frame. face_passes(), crop_view() and
 * finish_in_place() split the in-place route so several face passes can run apart, with the areas
 * applied afterwards in frame order. Every route ends in count_frame(), which emits the
 * applying_blur phase on the first frame only.
 */
#include "pipeline.h"

#include "events.h"

namespace sablo::worker {

EditProcessor::EditProcessor(const Edits& edits, std::unique_ptr<FacePass> faces)
    : edits_(edits), faces_(std::move(faces)) {
    // One AreaProcessor per region, kept in the edits' order, so a later area is applied over an
    // earlier one.
    areas_.reserve(edits_.regions.size());
    for (const Region& region : edits_.regions) areas_.emplace_back(region);
}

cv::Mat EditProcessor::process(const cv::Mat& frame, Mode mode) {
    const Box box = crop_box(frame.cols, frame.rows, edits_.crop);
    cv::Mat work = frame(cv::Rect(box.left, box.top, box.width, box.height));
    if (faces_) {
        work = faces_->process(work, mode);
        detections_ = faces_->detections();
        frames_without_faces_ = faces_->frames_without_faces();
    }
    // Areas are treated one after another on one private copy: the same result as a copy per
    // area, without copying the whole frame each time.
    if (work.datastart == frame.datastart || !work.isContinuous()) work = work.clone();
    for (AreaProcessor& area : areas_) area.apply_in_place(work, mode);
    count_frame();
    return work;
}

cv::Mat EditProcessor::crop_view(cv::Mat& frame) const {
    const Box box = crop_box(frame.cols, frame.rows, edits_.crop);
    return frame(cv::Rect(box.left, box.top, box.width, box.height));
}

std::vector<FacePass*> EditProcessor::face_passes(int count) {
    std::vector<FacePass*> passes;
    if (!faces_ || count < 1) return passes;
    passes.push_back(faces_.get());
    while (std::ssize(passes) < count) {
        // A duplicate is made only when none is cached for this slot: more_faces_[i] serves slot i
        // + 1, so repeated calls reuse the passes made before.
        if (std::ssize(more_faces_) < std::ssize(passes)) {
            std::unique_ptr<FacePass> pass = faces_->another();
            if (!pass) break;
            more_faces_.push_back(std::move(pass));
        }
        passes.push_back(more_faces_[passes.size() - 1].get());
    }
    return passes;
}

void EditProcessor::finish_in_place(cv::Mat& work, Mode mode, std::uint64_t found) {
    detections_ += found;
    // Totals are summed here from each frame's count, whereas process() and process_in_place()
    // copy the pass's own running totals.
    if (found == 0) ++frames_without_faces_;
    for (AreaProcessor& area : areas_) area.apply_in_place(work, mode);
    count_frame();
}

cv::Mat EditProcessor::process_in_place(cv::Mat& frame, Mode mode) {
    cv::Mat work = crop_view(frame);
    if (faces_) {
        faces_->process_in_place(work, mode);
        detections_ = faces_->detections();
        frames_without_faces_ = faces_->frames_without_faces();
    }
    for (AreaProcessor& area : areas_) area.apply_in_place(work, mode);
    count_frame();
    return work;
}

void EditProcessor::count_frame() {
    if (++frames_ == 1) emit(PhaseEvent{Phase::applying_blur});
}

}  // namespace sablo::worker
