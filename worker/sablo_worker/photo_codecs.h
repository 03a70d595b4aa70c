#pragma once
// OpenCV's image codecs bring some eighty libraries with them (GDAL among them), and loading
// those alone takes a tenth of a second. So the codecs live in a module of their own in the
// worker's lib/ folder, and only the photo path loads it.

#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

namespace sablo::worker {

struct PhotoCodecs {
    // Whether any of the codecs recognises the file at `path`.
    bool (*can_read)(const std::string& path);
    // The picture at `path` as stored (any depth and channel count); empty when it cannot, and
    // for a JPEG whose data libjpeg finds damaged or that lacks some of its scans (one that lacks
    // only its end marker is whole).
    cv::Mat (*read)(const std::string& path);
    // `picture` as a PNG into `png`; false when it cannot.
    bool (*encode_png)(const cv::Mat& picture, std::vector<unsigned char>& png);
};

// The module's file in lib/ and its one entry point.
inline constexpr const char* kPhotoCodecsModule = "libsablo_photo_codecs.so";
inline constexpr const char* kPhotoCodecsEntry = "sablo_photo_codecs";

// The codecs of the module beside the program, loaded on first use. Throws std::runtime_error
// when the module cannot be loaded.
const PhotoCodecs& photo_codecs();

}  // namespace sablo::worker
