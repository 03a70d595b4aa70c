#pragma once
// The video path's pictures: decoded frames to upright BGR frames, and processed frames to the
// encoder's 4:2:0 pictures. One Pictures object per task; upright() is called from the decoding
// thread and to_encoder() from the converter's, each keeping state of its own. Failures of
// FFmpeg's converter throw std::runtime_error (the generic sentence).
//
// FFmpeg's vector converters write and read whole blocks of pixels, up to 32 at a time, past the
// last pixel of a row, as FFmpeg's own pictures allow for. Every BGR picture they touch here is
// therefore laid out with room after each row and after the last one (with_room()).

#include <memory>
#include <opencv2/core/mat.hpp>

struct AVFrame;
struct SwsContext;

namespace sablo::worker {

// Whether `picture` (CV_8UC3, possibly a view into a larger one) leaves those converters room:
// enough bytes after every row, the last one included, inside its allocation.
bool leaves_room(const cv::Mat& picture);

// Makes `picture` a `rows` x `cols` CV_8UC3 picture that leaves room, keeping its memory when it
// already is one. Its pixels are then undefined.
void with_room(cv::Mat& picture, int rows, int cols);

class Pictures {
  public:
    // `colorspace` (an AVColorSpace value) and `full_range` say how the encoder's pictures are
    // coded; `rotation` is the counterclockwise turn of the task (0, 90, 180, 270; other values
    // turn nothing); `width` x `height` is the output size.
    Pictures(int colorspace, bool full_range, int rotation, int width, int height);
    ~Pictures();
    Pictures(const Pictures&) = delete;
    Pictures& operator=(const Pictures&) = delete;

    // Fills `into` with the upright picture of `decoded` (any size and pixel format swscale
    // reads), converted with the frame's own colour matrix and range. `into` keeps its memory
    // when it already has the right size and room (with_room()).
    void upright(const AVFrame& decoded, cv::Mat& into);

    // Makes `picture` (a yuv420p picture of the output size, allocated by FFmpeg) writable and
    // fills it from `frame` (CV_8UC3, any step), scaled to the output size when the stream
    // changed its size on the way.
    void to_encoder(const cv::Mat& frame, AVFrame& picture);

  private:
    struct ScalerCloser {
        void operator()(SwsContext* context) const noexcept;
    };
    using Scaler = std::unique_ptr<SwsContext, ScalerCloser>;

    int rotation_;
    int width_;
    int height_;
    int colorspace_;
    bool full_range_;
    Scaler from_yuv_;
    Scaler to_yuv_;
    cv::Mat decoded_;  // the picture before it is turned
    cv::Mat copied_;   // a copy, with room, of a frame to be scaled that left none
};

}  // namespace sablo::worker
