#include "pictures.h"

#include <cstddef>
#include <opencv2/core.hpp>
#include <stdexcept>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "yuv.h"

namespace sablo::worker {
namespace {

constexpr int kChannels = 3;
// The widest block of pixels FFmpeg's converters write or read at once; FFmpeg's own pictures
// keep at least that much after every row.
constexpr int kSparePixels = 32;
// Rows start on 64-byte boundaries, as FFmpeg's own pictures do for its widest vectors.
constexpr int kRowPixelMultiple = 64;

void fail(const char* what) {
    throw std::runtime_error(what);
}

void set_colours(SwsContext* context, int space, bool full, bool from_yuv) {
    const int* coefficients =
        sws_getCoefficients(space == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : space);
    const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
    // Brightness, contrast and saturation stay neutral (16.16 fixed point).
    if (from_yuv) {
        sws_setColorspaceDetails(context, coefficients, full ? 1 : 0, rgb, 1, 0, 1 << 16, 1 << 16);
    } else {
        sws_setColorspaceDetails(context, rgb, 1, coefficients, full ? 1 : 0, 0, 1 << 16, 1 << 16);
    }
}

}  // namespace

bool leaves_room(const cv::Mat& picture) {
    if (picture.type() != CV_8UC3 || picture.dims != 2 || picture.empty()) return false;
    const auto row = static_cast<std::size_t>(picture.cols) * kChannels;
    const std::size_t spare = std::size_t{kSparePixels} * kChannels;
    const std::uint8_t* last_row_end =
        picture.data + static_cast<std::size_t>(picture.rows - 1) * picture.step[0] + row;
    return picture.step[0] >= row + spare &&
           picture.datalimit - last_row_end >= static_cast<std::ptrdiff_t>(spare);
}

void with_room(cv::Mat& picture, int rows, int cols) {
    if (picture.rows == rows && picture.cols == cols && leaves_room(picture)) return;
    // One spare row below the last, and every row padded to a whole number of 64-pixel blocks
    // with at least the spare pixels after its own.
    const int padded =
        (cols + kSparePixels + kRowPixelMultiple - 1) / kRowPixelMultiple * kRowPixelMultiple;
    const cv::Mat storage(rows + 1, padded, CV_8UC3);
    picture = storage(cv::Rect(0, 0, cols, rows));
}

void Pictures::ScalerCloser::operator()(SwsContext* context) const noexcept {
    sws_freeContext(context);
}

Pictures::Pictures(int colorspace, bool full_range, int rotation, int width, int height)
    : rotation_(rotation),
      width_(width),
      height_(height),
      colorspace_(colorspace),
      full_range_(full_range) {}

Pictures::~Pictures() = default;

void Pictures::upright(const AVFrame& decoded, cv::Mat& into) {
    const bool turned = rotation_ == 90 || rotation_ == 180 || rotation_ == 270;
    cv::Mat& converted = turned ? decoded_ : into;
    with_room(converted, decoded.height, decoded.width);
    from_yuv_.reset(sws_getCachedContext(from_yuv_.release(), decoded.width, decoded.height,
                                         static_cast<AVPixelFormat>(decoded.format), decoded.width,
                                         decoded.height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr));
    if (!from_yuv_) fail("cannot convert the picture");
    set_colours(from_yuv_.get(), decoded.colorspace, decoded.color_range == AVCOL_RANGE_JPEG, true);
    std::uint8_t* out[1] = {converted.data};
    const int stride[1] = {static_cast<int>(converted.step)};
    sws_scale(from_yuv_.get(), decoded.data, decoded.linesize, 0, decoded.height, out, stride);
    if (!turned) return;
    // The turned picture goes into memory with room too: a later change of size scales it.
    const bool quarter = rotation_ != 180;
    with_room(into, quarter ? decoded.width : decoded.height,
              quarter ? decoded.height : decoded.width);
    switch (rotation_) {
        case 90:
            cv::rotate(decoded_, into, cv::ROTATE_90_COUNTERCLOCKWISE);
            break;
        case 180:
            cv::rotate(decoded_, into, cv::ROTATE_180);
            break;
        default:
            cv::rotate(decoded_, into, cv::ROTATE_90_CLOCKWISE);
            break;
    }
}

void Pictures::to_encoder(const cv::Mat& frame, AVFrame& picture) {
    if (av_frame_make_writable(&picture) < 0) fail("out of memory");
    if (frame.cols == width_ && frame.rows == height_) {
        bgr_to_yuv420(frame, yuv_matrix_for(colorspace_), full_range_,
                      {{picture.data[0], picture.data[1], picture.data[2]},
                       {picture.linesize[0], picture.linesize[1], picture.linesize[2]}});
        return;
    }
    // The scaler reads past the last pixel of a row.
    const cv::Mat* from = &frame;
    if (!leaves_room(frame)) {
        with_room(copied_, frame.rows, frame.cols);
        frame.copyTo(copied_);
        from = &copied_;
    }
    to_yuv_.reset(sws_getCachedContext(to_yuv_.release(), from->cols, from->rows, AV_PIX_FMT_BGR24,
                                       width_, height_, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                       nullptr, nullptr));
    if (!to_yuv_) fail("cannot convert the picture");
    set_colours(to_yuv_.get(), colorspace_, full_range_, false);
    const std::uint8_t* in[1] = {from->data};
    const int stride[1] = {static_cast<int>(from->step)};
    sws_scale(to_yuv_.get(), in, stride, 0, from->rows, picture.data, picture.linesize);
}

}  // namespace sablo::worker
