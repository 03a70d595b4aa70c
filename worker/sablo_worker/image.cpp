/*
 * Reads a photo from disk and turns it into an upright 8-bit BGR frame, runs it through the edit
 * pipeline and writes the result as a new PNG. The header is read first through positioned reads
 * and checked for size, format and picture count before any pixel is decoded. The decoder's output
 * must match the declared size. It is then brought to 8-bit three-channel BGR and turned by the
 * orientation found in the header. Only after the pipeline has run and the PNG has been encoded is
 * the output file created and written.
 */
#include "image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "errors.h"
#include "events.h"
#include "image_header.h"
#include "output.h"
#include "photo_codecs.h"

namespace sablo::worker {
namespace {

// Shown whenever the input is a picture, but not a single still of the accepted kind.
constexpr std::string_view kStillOnly = "Choose a still JPG or PNG image.";

ImageHeader header_of(const std::string& input) {
    // O_CLOEXEC keeps the descriptor from being inherited by any process started later; this
    // descriptor serves only the header read, and decoding opens the file again by its path.
    UniqueFd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::runtime_error("cannot open the input");
    // pread takes absolute offsets, so the reads never depend on a shared file position; EINTR is
    // retried, a short read is continued, and zero bytes ends the loop at end of file.
    return read_image_header([&fd](std::uint64_t offset, std::size_t length) {
        std::string bytes(length, '\0');
        std::size_t got = 0;
        while (got < length) {
            ssize_t n = ::pread(fd.get(), bytes.data() + got, length - got,
                                static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("cannot read the input");
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A result shorter than asked is how the header reader learns that the file has ended.
        bytes.resize(got);
        return bytes;
    });
}

// The checks made before any pixel is decoded, in their order.
ImageHeader checked_header(const std::string& input) {
    const ImageHeader header = header_of(input);
    // The size sentence comes before any format check, so an oversized picture of any recognised
    // kind gets it rather than the still-only sentence.
    if (header.width > kMaxPixels || header.height > kMaxPixels ||
        header.width * header.height > kMaxPixels) {
        throw ProcessingError(
            "This build supports media up to 8.3 megapixels (including 4K video).");
    }
    // A PNG or JPEG with a broken header is a file the image library cannot read, not another
    // format.
    if (header.format == ImageFormat::damaged) throw std::runtime_error("damaged picture header");
    // An unknown signature that the codec library can still read is a picture of a kind not
    // accepted; one it cannot read is a generic failure.
    if (header.format == ImageFormat::unknown) {
        if (photo_codecs().can_read(input)) throw ProcessingError(kStillOnly);
        throw std::runtime_error("no reader identifies the input");
    }
    if (header.format == ImageFormat::other || header.several_pictures) {
        throw ProcessingError(kStillOnly);
    }
    // Runs last, once the file is known to be a single PNG or JPEG picture.
    check_dimensions(header.width, header.height);
    return header;
}

// 8-bit samples in blue, green, red order: alpha dropped without blending, grey copied into the
// three channels (palette pictures arrive already looked up).
cv::Mat to_bgr8(const cv::Mat& decoded) {
    // Shares the decoded pixels when they are already 8-bit; no copy is made.
    cv::Mat eight = decoded;
    if (decoded.depth() == CV_16U) {
        // Scaling by 1/257 maps 65535 to exactly 255 and 257 to 1.
        decoded.convertTo(eight, CV_8U, 1.0 / 257.0);
    } else if (decoded.depth() != CV_8U) {
        throw std::runtime_error("unexpected sample depth");
    }
    cv::Mat bgr;
    switch (eight.channels()) {
        case 1:
            cv::cvtColor(eight, bgr, cv::COLOR_GRAY2BGR);
            break;
        // Grey plus alpha: channel 0 holds the grey, and the alpha channel is dropped.
        case 2: {
            cv::Mat grey;
            cv::extractChannel(eight, grey, 0);
            cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
            break;
        }
        case 3:
            bgr = eight;
            break;
        case 4:
            cv::cvtColor(eight, bgr, cv::COLOR_BGRA2BGR);
            break;
        default:
            throw std::runtime_error("unexpected channel count");
    }
    // Cloning only when needed keeps the shared pixels of an already continuous frame, while still
    // giving callers the continuous layout they rely on.
    return bgr.isContinuous() ? bgr : bgr.clone();
}

}  // namespace

// Values 2 to 8 mirror, rotate or transpose; 5 to 8 swap width and height. Any other value, 1
// included, returns the same Mat, which shares its pixels.
cv::Mat apply_orientation(const cv::Mat& picture, int orientation) {
    cv::Mat upright;
    switch (orientation) {
        case 2:
            cv::flip(picture, upright, 1);
            break;
        case 3:
            cv::rotate(picture, upright, cv::ROTATE_180);
            break;
        case 4:
            cv::flip(picture, upright, 0);
            break;
        case 5:
            cv::transpose(picture, upright);
            break;
        case 6:
            cv::rotate(picture, upright, cv::ROTATE_90_CLOCKWISE);
            break;
        case 7: {
            cv::Mat transposed;
            cv::transpose(picture, transposed);
            cv::rotate(transposed, upright, cv::ROTATE_180);
            break;
        }
        case 8:
            cv::rotate(picture, upright, cv::ROTATE_90_COUNTERCLOCKWISE);
            break;
        default:
            upright = picture;
            break;
    }
    return upright;
}

cv::Mat load_upright_image(const std::string& input) {
    // The checks run before decoding, so a refused file never reaches the decoder.
    const ImageHeader header = checked_header(input);
    // Orientation is applied here, from the tag read above, for JPEG and PNG alike.
    cv::Mat decoded = photo_codecs().read(input);
    if (decoded.empty()) throw std::runtime_error("cannot decode the input");
    // The size limits were checked on the declared sides only, so a decoder that disagrees with
    // the header is refused here.
    if (decoded.cols != header.width || decoded.rows != header.height) {
        throw std::runtime_error("decoded size differs from the declared one");
    }
    // Orientation comes after the conversion, so the flips and rotations only ever handle
    // three-channel 8-bit data.
    return apply_orientation(to_bgr8(decoded), header.orientation);
}

void process_image(const std::string& input, const std::string& output, EditProcessor& pipeline,
                   Mode mode) {
    // The worker writes nothing to standard error; OpenCV's own messages are silenced too.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::Mat frame = load_upright_image(input);
    cv::Mat result = pipeline.process(frame, mode);
    // Drops this reference before encoding; if `result` shares the same pixels, they stay alive
    // through it.
    frame.release();
    emit(PhaseEvent{Phase::finalising});
    std::vector<unsigned char> png;
    if (!photo_codecs().encode_png(result, png)) throw std::runtime_error("cannot encode the PNG");
    // The output is created only after encoding has succeeded, so a failed encode leaves no file
    // behind.
    UniqueFd fd = create_output(output);
    write_all(fd.get(), {reinterpret_cast<const char*>(png.data()), png.size()});
    // An error that surfaces only when the file is closed is treated like a failed write.
    if (!fd.close()) throw std::runtime_error("cannot close the output");
}

}  // namespace sablo::worker
