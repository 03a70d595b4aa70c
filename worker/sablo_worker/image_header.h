#pragma once
// What a photo file declares before any pixel is decoded: its format, size, whether it holds
// more than one picture, and its orientation tag. Any thread; reads only.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace sablo::worker {

// `damaged`: PNG or JPEG by its signature, but its header is cut short or malformed.
enum class ImageFormat { png, jpeg, other, damaged, unknown };

struct ImageHeader {
    ImageFormat format = ImageFormat::unknown;
    std::int64_t width = 0;  // as stored, before orientation
    std::int64_t height = 0;
    bool several_pictures = false;  // an animated PNG, or a JPEG whose MPF index lists several
    int orientation = 1;            // EXIF Orientation 1 to 8; 1 when absent or out of range
};

// Reads `length` bytes at `offset`; returns fewer at the end of the file. Throws on a read error.
// The header is read in windows of 64 KiB, so a file of millions of tiny structures costs few
// reads.
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t length)>;

// Parses the header through `read`. Formats other than PNG and JPEG are recognised by their
// signature (`other`), with the declared size of GIF, BMP, TIFF, WebP, the Netpbm family,
// Radiance, OpenEXR, Sun raster and JPEG 2000; a PNG or JPEG whose header is cut short or
// malformed is `damaged`; anything else `unknown`.
ImageHeader read_image_header(const ReadAt& read);

// The same over bytes in memory (for tests).
ImageHeader read_image_header(std::span<const std::uint8_t> bytes);

// The Orientation of the first IFD of a TIFF-structured EXIF block (starting with "II" or "MM"),
// 1 when absent or outside 1 to 8.
int exif_orientation(std::span<const std::uint8_t> tiff);

}  // namespace sablo::worker
