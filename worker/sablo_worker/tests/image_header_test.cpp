/*
 * Checks read_image_header, which sorts image bytes into a format and reports the declared width
 * and height, whether the file holds more than one picture, and its orientation. Most inputs are
 * real PNG and JPEG encodings from `encode`, with chunks or segments added by the fixture helpers;
 * others are hand-built headers of formats the worker refuses. header_of feeds a whole buffer as a
 * span. The last test uses the callback form instead, to count how many reads the parser makes.
 */
#include "image_header.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "worker_fixture.h"

namespace sablo::worker {
namespace {

using namespace sablo::worker::testing;

// Views the string's bytes as a span without copying them, so the string must outlive the call.
ImageHeader header_of(const std::string& bytes) {
    return read_image_header(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// One 50-wide, 30-high picture is the base of every PNG and JPEG case. Each case adds one
// structure and states the fields it should produce.
TEST(ImageHeader, ReadsFormatSizePicturesAndOrientation) {
    const cv::Mat picture(30, 50, CV_8UC3, cv::Scalar(1, 2, 3));
    const std::string png = encode(picture, ".png");
    const std::string jpeg = encode(picture, ".jpg");
    // The explicit length keeps the embedded zero bytes, which a plain literal would cut off.
    const std::string gif("GIF89a\x05\x00\x07\x00", 10);
    struct Case {
        std::string name, bytes;
        ImageFormat format;
        std::int64_t width, height;
        bool several;
        int orientation;
    };
    // An orientation of 9 reads back as 1, and an MPF listing of one picture does not count as
    // several. Leading fill bytes before the first JPEG marker are skipped, here 70000 of them.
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
        {"cut png", png.substr(0, 20), ImageFormat::damaged, 0, 0, false, 1},
        {"cut jpeg", jpeg.substr(0, 30), ImageFormat::damaged, 0, 0, false, 1},
        {"jpeg after fill bytes", "\xff\xd8" + std::string(70000, '\xff') + jpeg.substr(2),
         ImageFormat::jpeg, 50, 30, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageHeader h = header_of(c.bytes);
        EXPECT_EQ(h.format, c.format);
        // For unknown and damaged input, only the format is fixed; the size, picture count and
        // orientation are not checked.
        if (c.format == ImageFormat::unknown || c.format == ImageFormat::damaged) continue;
        EXPECT_EQ(h.width, c.width);
        EXPECT_EQ(h.height, c.height);
        EXPECT_EQ(h.several_pictures, c.several);
        EXPECT_EQ(h.orientation, c.orientation);
    }
}

// The sizes of formats the worker refuses are read too, so that the size comes first.
TEST(ImageHeader, DeclaredSizeOfOtherFormats) {
    // Explicit lengths keep the NUL bytes inside the literals; the trailing comments give the size
    // each entry encodes.
    const std::string le_tiff(
        "II*\0\x08\0\0\0\x02\0"
        "\x00\x01\x04\0\x01\0\0\0\x40\x1f\0\0"   // width 8000, LONG
        "\x01\x01\x03\0\x01\0\0\0\x70\x17\0\0",  // height 6000, SHORT
        34);
    const std::string be_tiff(
        "MM\0*\0\0\0\x08\0\x02"
        "\x01\x00\0\x03\0\0\0\x01\x0f\xa0\0\0"   // width 4000, SHORT
        "\x01\x01\0\x04\0\0\0\x01\0\0\x0b\xb8",  // height 3000, LONG
        34);
    std::string bmp(54, '\0');
    bmp.replace(0, 2, "BM");
    bmp.replace(14, 12, std::string("\x28\0\0\0\xc0\x0f\0\0\x40\xf4\xff\xff", 12));  // 4032 x -3008
    const std::string riff("RIFF\0\0\0\0WEBP", 12);
    const std::string vp8 =
        riff + std::string("VP8 \0\0\0\0\0\0\0\x9d\x01\x2a\xc0\x0f\xd0\x0b", 18);
    const std::string vp8l = riff + std::string("VP8L\0\0\0\0\x2f\xbf\xcf\xbf\x02\0\0\0\0\0", 18);
    const std::string vp8x = riff + std::string("VP8X\0\0\0\0\0\0\0\0\xbf\x0f\0\xbf\x0b\0", 18);
    // Builds the four bytes of `v` with the most significant byte first; le32 below does the
    // reverse. Both are used to write sizes into the hand-built headers.
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    const auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    const std::string exr = std::string("\x76\x2f\x31\x01\x02\0\0\0", 8) +
                            std::string("compression\0compression\0", 24) + le32(1) +
                            std::string(1, '\0') + std::string("dataWindow\0box2i\0", 17) +
                            le32(16) + le32(0) + le32(0) + le32(4031) + le32(3023) +
                            std::string(1, '\0');
    const std::string sun = "\x59\xa6\x6a\x95" + be32(4032) + be32(3024) + std::string(20, '\0');
    const std::string j2k = "\xff\x4f\xff\x51" + std::string("\0\x29\0\0", 4) + be32(4042) +
                            be32(3044) + be32(10) + be32(20) + std::string(20, '\0');
    const std::string jp2 = std::string("\0\0\0\x0cjP  \r\n\x87\n", 12) + be32(20) + "ftypjp2 " +
                            std::string(4, '\0') + "jp2 " + be32(30) + "jp2h" + be32(22) + "ihdr" +
                            be32(3024) + be32(4032) + std::string("\0\x03\x07\x07\0\0", 6);
    struct Case {
        std::string name, bytes;
        std::int64_t width, height;
    };
    // Every entry must come back as ImageFormat::other with its declared size. The BMP's negative
    // height is reported as its absolute value, 3008.
    const std::vector<Case> cases = {
        {"pixmap", "P6\n# made by hand\n4032 3024\n255\n", 4032, 3024},
        {"arbitrary map", "P7\nWIDTH 4032\nHEIGHT 3024\nDEPTH 3\nMAXVAL 255\nENDHDR\n", 4032, 3024},
        {"float map", "PF\n4032 3024\n-1.0\n", 4032, 3024},
        {"radiance", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 3024 +X 4032\n", 4032, 3024},
        {"openexr", exr, 4032, 3024},
        {"sun raster", sun, 4032, 3024},
        {"jpeg 2000 codestream", j2k, 4032, 3024},
        {"jp2", jp2, 4032, 3024},
        {"tiff, little endian", le_tiff, 8000, 6000},
        {"tiff, big endian", be_tiff, 4000, 3000},
        {"bmp stored from the top", bmp, 4032, 3008},
        {"webp lossy", vp8, 4032, 3024},
        {"webp lossless", vp8l, 4032, 2816},
        {"webp extended", vp8x, 4032, 3008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageHeader h = header_of(c.bytes);
        EXPECT_EQ(h.format, ImageFormat::other);
        EXPECT_EQ(h.width, c.width);
        EXPECT_EQ(h.height, c.height);
    }
}

// Millions of tiny structures before the header's end cost one read per window, not one each.
TEST(ImageHeader, RunsOfTinyStructuresCostFewReads) {
    // The empty chunks are inserted after the first 33 bytes of this 3 by 5 PNG, so the real rest
    // of the file follows them.
    const std::string png = encode(cv::Mat(3, 5, CV_8UC3, cv::Scalar(1, 2, 3)), ".png");
    std::string empty_chunks = png.substr(0, 33);
    // (1 << 20) / 12 = 87381 chunks of 12 bytes each, about 1 MiB of structures before the picture
    // data.
    for (std::size_t i = 0; i < (1u << 20) / 12; ++i)
        empty_chunks += std::string("\0\0\0\0tEXt\0\0\0\0", 12);
    std::string restarts("\xff\xd8", 2);
    // 524288 two-byte markers, alternating between the two values: again about 1 MiB.
    for (std::size_t i = 0; i < (1u << 19); ++i) restarts += (i % 2 ? "\xff\xd0" : "\xff\x01");
    struct Case {
        std::string name, bytes;
        ImageFormat format;
    };
    const std::vector<Case> cases = {
        {"fill bytes", "\xff\xd8" + std::string(1u << 20, '\xff') + "\xff\xd9",
         ImageFormat::damaged},
        {"restart markers", restarts + "\xff\xd9", ImageFormat::damaged},
        {"empty png chunks", empty_chunks + png.substr(33), ImageFormat::png},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        // The reader returns up to `length` bytes from `offset`, or an empty string at or past the
        // end. Fewer than 100 calls over about a megabyte means the parser reads whole windows.
        const ImageHeader h = read_image_header([&](std::uint64_t offset, std::size_t length) {
            ++reads;
            if (offset >= c.bytes.size()) return std::string();
            return c.bytes.substr(offset, length);
        });
        EXPECT_EQ(h.format, c.format);
        EXPECT_LT(reads, 100);
    }
}

}  // namespace
}  // namespace sablo::worker
