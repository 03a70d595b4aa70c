// The module lib/libsablo_photo_codecs.so: OpenCV's PNG codec and libjpeg behind one entry point.

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string_view>
#include <vector>

// libjpeg's headers need <cstdio> before them, and its configuration (from jpeglib.h) names
// the warnings of arithmetic coding.
#include <jpeglib.h>
// after jpeglib.h
#include <jerror.h>

#include "photo_codecs.h"

namespace {

bool can_read(const std::string& path) {
    return cv::haveImageReader(path);
}

// --- JPEG: one decode with libjpeg's warnings watched ---

// What libjpeg says on the way. Its decoder goes on past damage, filling what it could not read
// with grey or with whatever the damaged bits spelled, and says so only in a warning.
struct JpegWatch {
    jpeg_error_mgr base;  // first: libjpeg hands back its address
    std::jmp_buf failed;
    bool damaged = false;    // data lost or corrupt inside the picture
    bool scanned[256] = {};  // by component id: whether some scan carried it
};

void on_jpeg_error(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegWatch*>(info->err)->failed, 1);
}

void on_jpeg_message(j_common_ptr info, int level) {
    auto& watch = *reinterpret_cast<JpegWatch*>(info->err);
    const int code = info->err->msg_code;
    if (level == 1 && code == JTRC_SOS_COMPONENT) {
        watch.scanned[info->err->msg_parm.i[0] & 0xff] = true;
    }
    if (level >= 0) return;  // traces, not warnings
    switch (code) {
        case JWRN_HIT_MARKER:     // a scan ran out of data
        case JWRN_HUFF_BAD_CODE:  // entropy-coded data that no table spells
        case JWRN_ARITH_BAD_CODE:
        case JWRN_EXTRANEOUS_DATA:    // a scan that ended before its data did
        case JWRN_MUST_RESYNC:        // a restart marker missing or out of order
        case JWRN_BOGUS_PROGRESSION:  // scans that do not build one picture
            watch.damaged = true;
            break;
        default:
            // The file ending before its end marker (whole() looks for missing scans), an
            // unknown JFIF revision or colour transform, a broken colour profile.
            break;
    }
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// One decompression of a file; libjpeg's errors come back as false from the step that met them.
class JpegReader {
  public:
    JpegReader() {
        info_.err = jpeg_std_error(&watch_.base);
        watch_.base.error_exit = on_jpeg_error;
        watch_.base.emit_message = on_jpeg_message;
    }
    ~JpegReader() { jpeg_destroy_decompress(&info_); }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    // Reads the header of `file` and chooses the samples as OpenCV's reader does: grey for one
    // component, blue, green, red for three, and CMYK (turned into BGR below) for four.
    bool start(std::FILE* file) {
        if (setjmp(watch_.failed) != 0) return false;
        jpeg_create_decompress(&info_);
        jpeg_stdio_src(&info_, file);
        jpeg_read_header(&info_, TRUE);
        if (info_.num_components == 1) {
            info_.out_color_space = JCS_GRAYSCALE;
        } else if (info_.num_components == 4) {
            info_.out_color_space = JCS_CMYK;
        } else {
            info_.out_color_space = JCS_EXT_BGR;
        }
        jpeg_start_decompress(&info_);
        return true;
    }

    int width() const { return static_cast<int>(info_.output_width); }
    int height() const { return static_cast<int>(info_.output_height); }
    int channels() const { return info_.num_components == 1 ? 1 : 3; }

    // Decodes every row into `picture` (height() x width(), channels()) and reads on to the end
    // marker.
    bool read(cv::Mat& picture) {
        if (setjmp(watch_.failed) != 0) return false;
        const bool cmyk = info_.out_color_space == JCS_CMYK;
        JSAMPARRAY cmyk_row = nullptr;
        if (cmyk) {
            cmyk_row = (*info_.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info_),
                                                  JPOOL_IMAGE, info_.output_width * 4, 1);
        }
        while (info_.output_scanline < info_.output_height) {
            const int y = static_cast<int>(info_.output_scanline);
            JSAMPROW row = cmyk ? cmyk_row[0] : picture.ptr<JSAMPLE>(y);
            if (jpeg_read_scanlines(&info_, &row, 1) != 1) return false;
            if (cmyk) cmyk_to_bgr(row, picture.ptr<unsigned char>(y));
        }
        // Both are gone once the decompression finishes.
        complete_ =
            every_component_scanned() && (!info_.progressive_mode || every_coefficient_refined());
        jpeg_finish_decompress(&info_);
        return true;
    }

    // Whether nothing of the picture was lost: no warning of damage, and every scan there, as a
    // file that ends before its end marker may lack scans without a warning.
    bool whole() const { return !watch_.damaged && complete_; }

  private:
    bool every_component_scanned() const {
        for (int c = 0; c < info_.num_components; ++c) {
            if (!watch_.scanned[info_.comp_info[c].component_id & 0xff]) return false;
        }
        return true;
    }

    // A progressive picture whose scans stop early has its finest detail missing.
    bool every_coefficient_refined() const {
        for (int c = 0; c < info_.num_components; ++c) {
            for (int k = 0; k < DCTSIZE2; ++k) {
                if (info_.coef_bits[c][k] != 0) return false;
            }
        }
        return true;
    }

    // OpenCV's conversion of (Adobe's inverted) CMYK, so that such a file decodes as it did.
    void cmyk_to_bgr(const JSAMPLE* cmyk, unsigned char* bgr) const {
        for (JDIMENSION x = 0; x < info_.output_width; ++x, cmyk += 4, bgr += 3) {
            const int k = cmyk[3];
            bgr[2] = static_cast<unsigned char>(k - ((255 - cmyk[0]) * k >> 8));
            bgr[1] = static_cast<unsigned char>(k - ((255 - cmyk[1]) * k >> 8));
            bgr[0] = static_cast<unsigned char>(k - ((255 - cmyk[2]) * k >> 8));
        }
    }

    jpeg_decompress_struct info_{};
    JpegWatch watch_{};
    bool complete_ = false;
};

// The JPEG at `path`, decoded once; empty when libjpeg cannot decode it, when the file cannot be
// read to its end, and when its data is damaged or ends before its last scan does. A file that
// lacks only its end marker (some cameras write those) is whole.
cv::Mat read_jpeg(const std::string& path) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) return {};
    JpegReader reader;
    if (!reader.start(file.get())) return {};
    cv::Mat picture(reader.height(), reader.width(), CV_8UC(reader.channels()));
    // A failed read looks like the end of the file to libjpeg.
    if (!reader.read(picture) || std::ferror(file.get()) || !reader.whole()) return {};
    return picture;
}

bool starts_as_jpeg(const std::string& path) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    char start[3] = {};
    return file && std::fread(start, 1, sizeof start, file.get()) == sizeof start &&
           std::string_view(start, sizeof start) == "\xff\xd8\xff";
}

cv::Mat read(const std::string& path) {
    if (starts_as_jpeg(path)) return read_jpeg(path);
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
