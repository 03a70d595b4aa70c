#pragma once
// The photo path: a PNG or JPEG in, one pass of the edit pipeline, an 8-bit RGB PNG out.

#include <opencv2/core/mat.hpp>
#include <string>

#include "mode.h"
#include "pipeline.h"

namespace sablo::worker {

// Checks the declared size and format before decoding, turns the picture upright by its
// orientation tag, runs it through `pipeline`, sends "finalising", and creates `output` (never
// over an existing file) holding the result as a PNG without metadata. Throws ProcessingError
// with the photo's sentences, std::runtime_error for everything else.
void process_image(const std::string& input, const std::string& output, EditProcessor& pipeline,
                   Mode mode);

// The picture at `input` as an upright continuous CV_8UC3 (BGR) frame, after the header checks.
cv::Mat load_upright_image(const std::string& input);

// Turns a decoded picture upright by EXIF orientation 1 to 8.
cv::Mat apply_orientation(const cv::Mat& picture, int orientation);

}  // namespace sablo::worker
