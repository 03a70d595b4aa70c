// The module lib/libsablo_photo_codecs.so: OpenCV's PNG and JPEG codecs behind one entry point.

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <string_view>
#include <vector>

// libjpeg's headers need <cstdio> before them.
#include <jerror.h>
#include <jpeglib.h>

#include "photo_codecs.h"

namespace {

bool can_read(const std::string& path) {
    return cv::haveImageReader(path);
}

// What libjpeg says on the way: the file ran out, and then a scan still needed data it lacked.
struct JpegWatch {
    jpeg_error_mgr base;  // first: libjpeg hands back its address
    std::jmp_buf failed;
    bool ran_out = false;
    bool short_of_data = false;
};

void on_jpeg_error(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegWatch*>(info->err)->failed, 1);
}

void on_jpeg_message(j_common_ptr info, int level) {
    if (level >= 0) return;  // traces, not warnings
    auto* watch = reinterpret_cast<JpegWatch*>(info->err);
    if (info->err->msg_code == JWRN_JPEG_EOF) watch->ran_out = true;
    if (info->err->msg_code == JWRN_HIT_MARKER && watch->ran_out) watch->short_of_data = true;
}

// Whether the JPEG in `bytes` ends before its last scan does. OpenCV's decoder takes that for a
// warning and hands back the picture padded with grey; a file whose scans are complete and that
// lacks only its final end marker (some cameras write those) is whole. Decoded at an eighth of
// the size, which leaves little more than reading the scans. A file libjpeg cannot decode at all
// is left to the decoder proper.
bool jpeg_ends_early(const std::vector<unsigned char>& bytes) {
    jpeg_decompress_struct info{};
    JpegWatch watch{};
    info.err = jpeg_std_error(&watch.base);
    watch.base.error_exit = on_jpeg_error;
    watch.base.emit_message = on_jpeg_message;
    jpeg_create_decompress(&info);
    bool early = false;
    if (setjmp(watch.failed) == 0) {
        jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
        jpeg_read_header(&info, TRUE);
        info.scale_num = 1;
        info.scale_denom = 8;
        if (info.jpeg_color_space == JCS_YCbCr) info.out_color_space = JCS_GRAYSCALE;
        jpeg_start_decompress(&info);
        JSAMPARRAY row = (*info.mem->alloc_sarray)(
            reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
            info.output_width * static_cast<JDIMENSION>(info.output_components), 1);
        while (info.output_scanline < info.output_height && !watch.short_of_data) {
            jpeg_read_scanlines(&info, row, 1);
        }
        early = watch.short_of_data;
    } else {
        early = false;
    }
    jpeg_destroy_decompress(&info);
    return early;
}

bool is_jpeg(std::string_view start) {
    return start.starts_with("\xff\xd8\xff");
}

// Whether the file in `in` starts as a JPEG does and does not end with the end marker, as every
// JPEG whose last scan is complete does (inside the scans the byte after 0xff is never 0xd9).
bool jpeg_without_end_marker(std::ifstream& in) {
    char start[3] = {};
    char end[2] = {};
    in.read(start, sizeof start);
    in.seekg(-static_cast<std::streamoff>(sizeof end), std::ios::end);
    in.read(end, sizeof end);
    const bool jpeg = in.good() && is_jpeg(std::string_view(start, sizeof start));
    in.clear();
    in.seekg(0);
    return jpeg && std::string_view(end, sizeof end) != "\xff\xd9";
}

// Decoded from the file itself: OpenCV's decoder takes the end of a buffer in memory (imdecode)
// for a suspension, and then refuses even a progressive JPEG that lacks only its end marker.
cv::Mat read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (jpeg_without_end_marker(in)) {
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
        if (in.bad() || jpeg_ends_early(bytes)) return {};
    }
    return cv::imread(path, cv::IMREAD_UNCHANGED);
}

bool encode_png(const cv::Mat& picture, std::vector<unsigned char>& png) {
    return cv::imencode(".png", picture, png);
}

constexpr sablo::worker::PhotoCodecs kCodecs{can_read, read, encode_png};

}  // namespace

extern "C" __attribute__((visibility("default"))) const sablo::worker::PhotoCodecs*
sablo_photo_codecs() {
    return &kCodecs;
}
