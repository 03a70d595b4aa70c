#include "faces.h"

#include <stdexcept>

namespace sablo::worker {

struct FaceProcessor::Session {};

void verify_model(const std::filesystem::path&) { throw std::logic_error("not yet built"); }

std::vector<FaceBox> non_max_suppression(std::span<const FaceBox>, std::span<const float>) {
    return {};
}

cv::Mat apply_masks(const cv::Mat& frame, std::span<const FaceBox>, Mode) { return frame.clone(); }

FaceInput prepare_face_input(const cv::Mat&) { return {}; }

FaceProcessor::FaceProcessor(const std::filesystem::path& model_path) { verify_model(model_path); }
FaceProcessor::~FaceProcessor() = default;
FaceProcessor::FaceProcessor(FaceProcessor&&) noexcept = default;
FaceProcessor& FaceProcessor::operator=(FaceProcessor&&) noexcept = default;

cv::Mat FaceProcessor::process(const cv::Mat& frame, Mode) { return frame; }
std::vector<FaceBox> FaceProcessor::detect(const cv::Mat&) { return {}; }
void FaceProcessor::run_model(const FaceInput&) {}
void FaceProcessor::decode(double, std::vector<FaceBox>&, std::vector<float>&) const {}

}  // namespace sablo::worker
