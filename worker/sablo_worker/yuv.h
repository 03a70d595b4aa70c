#pragma once
// Processed BGR frames to the encoder's 4:2:0 pictures, in fixed point. Any thread; no shared
// state.

#include <cstdint>
#include <opencv2/core/mat.hpp>

namespace sablo::worker {

// The standard colour matrices, each by its Kr and Kb.
enum class YuvMatrix { bt601, bt709, fcc, smpte240m, bt2020 };

// The matrix swscale's coefficient table gives an FFmpeg colour space (an AVColorSpace value):
// BT.709 for BT709 and RGB, FCC, SMPTE 240M, BT.2020 for both BT2020 kinds, BT.601 for the rest
// (unspecified, reserved and unknown values included).
YuvMatrix yuv_matrix_for(int av_colorspace);

// The colour space to tag pictures with that were converted with yuv_matrix_for(source): the
// source's own tag when it names that very matrix, unspecified for an unspecified source, else
// the standard tag of the matrix used (an RGB source gives BT.709, never the identity).
int output_colorspace_for(int source_av_colorspace);

// Three 8-bit planes laid out as an AVFrame's yuv420p picture: luma, then the two chroma planes
// at half the width and height. Not owned.
struct Yuv420Planes {
    std::uint8_t* data[3];
    int linesize[3];
};

// Writes `bgr` (CV_8UC3 of even width and height, any step, possibly a view into a larger
// frame) into `out`, which must hold a picture of the same size. Luma per pixel, chroma from the
// mean of each 2 x 2 block, rounded to the nearest level; limited range (Y 16..235, C 16..240)
// unless `full_range`. Throws std::invalid_argument for another type or an odd size.
void bgr_to_yuv420(const cv::Mat& bgr, YuvMatrix matrix, bool full_range, const Yuv420Planes& out);

}  // namespace sablo::worker
