#include "image_header.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "worker_fixture.h"

namespace sablo::worker {
namespace {

using namespace sablo::worker::testing;

ImageHeader header_of(const std::string& bytes) {
    return read_image_header(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(ImageHeader, ReadsFormatSizePicturesAndOrientation) {
    const cv::Mat picture(30, 50, CV_8UC3, cv::Scalar(1, 2, 3));
    const std::string png = encode(picture, ".png");
    const std::string jpeg = encode(picture, ".jpg");
    const std::string gif("GIF89a\x05\x00\x07\x00", 10);
    struct Case {
        std::string name, bytes;
        ImageFormat format;
        std::int64_t width, height;
        bool several;
        int orientation;
    };
    const std::vector<Case> cases = {
        {"png", png, ImageFormat::png, 50, 30, false, 1},
        {"jpeg", jpeg, ImageFormat::jpeg, 50, 30, false, 1},
        {"png eXIf", png_with_chunk(png, "eXIf", tiff_with_orientation(6)), ImageFormat::png, 50,
         30, false, 6},
        {"png orientation 9", png_with_chunk(png, "eXIf", tiff_with_orientation(9)),
         ImageFormat::png, 50, 30, false, 1},
        {"apng", png_with_chunk(png, "acTL", std::string(8, '\0')), ImageFormat::png, 50, 30, true,
         1},
        {"jpeg exif",
         jpeg_with_segment(jpeg, 0xe1, std::string("Exif\0\0", 6) + tiff_with_orientation(8)),
         ImageFormat::jpeg, 50, 30, false, 8},
        {"jpeg mpf 2", jpeg_with_segment(jpeg, 0xe2, mpf_listing(2)), ImageFormat::jpeg, 50, 30,
         true, 1},
        {"jpeg mpf 1", jpeg_with_segment(jpeg, 0xe2, mpf_listing(1)), ImageFormat::jpeg, 50, 30,
         false, 1},
        {"gif", gif, ImageFormat::other, 5, 7, false, 1},
        {"bmp", "BM\x10\x00\x00\x00", ImageFormat::other, 0, 0, false, 1},
        {"text", "hello, world", ImageFormat::unknown, 0, 0, false, 1},
        {"cut png", png.substr(0, 20), ImageFormat::unknown, 0, 0, false, 1},
        {"cut jpeg", jpeg.substr(0, 30), ImageFormat::unknown, 0, 0, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageHeader h = header_of(c.bytes);
        EXPECT_EQ(h.format, c.format);
        if (c.format == ImageFormat::unknown) continue;
        EXPECT_EQ(h.width, c.width);
        EXPECT_EQ(h.height, c.height);
        EXPECT_EQ(h.several_pictures, c.several);
        EXPECT_EQ(h.orientation, c.orientation);
    }
}

}  // namespace
}  // namespace sablo::worker
