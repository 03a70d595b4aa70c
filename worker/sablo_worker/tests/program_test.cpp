// The real bundled sablo-worker on photos made by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

// libjpeg's headers need <cstdio> before them.
#include <jpeglib.h>

#include "worker_fixture.h"

namespace sablo::worker {
namespace {

namespace fs = std::filesystem;
using namespace sablo::worker::testing;
using nlohmann::json;

// The sentence for any failure that has no message of its own; expect_refused compares the last
// event's message with it character for character, so the worker's wording and this string must
// change together.
const std::string kGeneric =
    "Unable to process this media. Check the file format and available disk space.";
// Expected for inputs that are readable but not a single still JPEG or PNG: an animated PNG, a
// JPEG listing several pictures, a GIF and a BMP, each stored under a misleading extension.
const std::string kStill = "Choose a still JPG or PNG image.";
// Expected when the declared size is too large: 4032 × 3024 is 12,192,768 pixels, while the 8193 ×
// 10 case has only 81,930 pixels, so width alone is also enough to refuse.
const std::string kMegapixels =
    "This build supports media up to 8.3 megapixels (including 4K video).";

// Four quarters of distinct colours (BGR): top-left red, top-right green, bottom-left blue,
// bottom-right white, so any turn or mirror shows.
cv::Mat quarters(int width, int height) {
    // Allocated without a fill; the four rectangles below together cover every pixel exactly once,
    // so no uninitialised pixel is left.
    cv::Mat picture(height, width, CV_8UC3);
    const int w = width / 2, h = height / 2;
    // For odd sizes the right and bottom quarters take the extra pixel: with width 5, w is 2, so
    // two columns go left and three go right.
    picture(cv::Rect(0, 0, w, h)).setTo(cv::Scalar(0, 0, 255));
    picture(cv::Rect(w, 0, width - w, h)).setTo(cv::Scalar(0, 255, 0));
    picture(cv::Rect(0, h, w, height - h)).setTo(cv::Scalar(255, 0, 0));
    picture(cv::Rect(w, h, width - w, height - h)).setTo(cv::Scalar(255, 255, 255));
    return picture;
}

// The colour near each corner (inset so JPEG edges do not matter): TL, TR, BL, BR.
std::vector<cv::Vec3b> corners(const cv::Mat& picture) {
    // Both insets land four pixels from their edge: column 4 from the left, and cols - 5 is four
    // before the last column, cols - 1.
    const int x1 = picture.cols - 5, y1 = picture.rows - 5;
    return {picture.at<cv::Vec3b>(4, 4), picture.at<cv::Vec3b>(4, x1), picture.at<cv::Vec3b>(y1, 4),
            picture.at<cv::Vec3b>(y1, x1)};
}

// A tolerance below 40 levels per channel absorbs JPEG loss, while every pair of quarter colours
// differs by 255 in at least one channel. The uchar channels are promoted to int before
// subtraction, so the difference does not wrap.
bool near(const cv::Vec3b& a, const cv::Vec3b& b) {
    return std::abs(a[0] - b[0]) < 40 && std::abs(a[1] - b[1]) < 40 && std::abs(a[2] - b[2]) < 40;
}

// Phase events collapse to their phase name and all other events to their type, so a whole run can
// be compared as one list such as applying_blur, finalising, complete.
std::vector<std::string> event_types(const WorkerRun& run) {
    std::vector<std::string> types;
    for (const json& e : run.events) {
        types.push_back(e["type"] == "phase" ? e["phase"].get<std::string>()
                                             : e["type"].get<std::string>());
    }
    return types;
}

// Each test gets its own TaskFolder, which holds both the input file and out.png.
class Worker : public ::testing::Test {
  protected:
    // Runs the worker on `bytes` stored under `name`; output "out.png".
    WorkerRun run_on(const std::string& name, const std::string& bytes,
                     const std::string& mode = "blur", const json& regions = {}) {
        // The input is written under `name` first, because the job line names that path; `regions`
        // defaults to a null json value.
        write_file(folder_.path(name), bytes);
        return run_worker(job_line(folder_.path(name), output(), mode, regions));
    }
    // Every run writes to the same path. Tests that run the worker again remove it first, because
    // ExistingOutputIsNeverTouched shows that an existing file makes the worker refuse.
    fs::path output() const { return folder_.path("out.png"); }
    // IMREAD_UNCHANGED keeps the stored depth and channel count, so the type checks see what the
    // worker wrote. A missing file gives an empty Mat.
    cv::Mat result() const { return cv::imread(output().string(), cv::IMREAD_UNCHANGED); }

    // A refusal means exit status 1, exactly one error event, placed last and carrying `sentence`
    // verbatim, and no output file left behind.
    void expect_refused(const WorkerRun& run, const std::string& sentence) {
        EXPECT_EQ(run.status, 1);
        // The ASSERT stops here so that back() is never called on an empty list.
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events.back(), json({{"type", "error"}, {"message", sentence}}));
        EXPECT_EQ(std::ranges::count(event_types(run), "error"), 1);
        EXPECT_FALSE(fs::exists(output()));
    }

    TaskFolder folder_;
};

// With no areas to blur, the PNG must come back identical pixel for pixel (NORM_INF of 0), and it
// may contain only the three critical chunks, so no metadata is carried over.
TEST_F(Worker, PhotoEventsOutputAndNoMetadata) {
    const cv::Mat picture = quarters(64, 48);
    const WorkerRun run = run_on("in.png", encode(picture, ".png"));
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(event_types(run), (std::vector<std::string>{"applying_blur", "applying_blur",
                                                          "finalising", "complete"}));
    // The raw line is compared, not parsed json, so key order and spacing of the complete event
    // are part of what is checked.
    EXPECT_EQ(run.lines.back(),
              R"({"type":"complete","frames":1,"detections":0,"frames_without_faces":0})");
    const std::string png = read_file(output());
    EXPECT_EQ(png_chunk_types(png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    const cv::Mat out = result();
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(out, picture, cv::NORM_INF), 0);
}

// Random pixels make any change outside the area show up.
TEST_F(Worker, AreasChangeOnlyTheirPixels) {
    cv::Mat picture(60, 80, CV_8UC3);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
    // Regions are fractions of the picture: x 0.25 × 80 = 20, y 0.25 × 60 = 15, and size 0.5 × 60
    // rows = 30. This gives the 30-pixel square at (20, 15) below.
    const json square = {{{"x", 0.25}, {"y", 0.25}, {"size", 0.5}, {"shape", "square"}}};
    ASSERT_EQ(run_on("in.png", encode(picture, ".png"), "solid", square).status, 0);
    const cv::Mat out = result();
    const cv::Rect area(20, 15, 30, 30);
    for (int y = 0; y < out.rows; ++y) {
        for (int x = 0; x < out.cols; ++x) {
            // cv::Rect::contains excludes the right and bottom edges, so columns 20 to 49 and rows
            // 15 to 44 must be the solid grey (20, 20, 20).
            const auto expected =
                area.contains({x, y}) ? cv::Vec3b(20, 20, 20) : picture.at<cv::Vec3b>(y, x);
            // The ASSERT stops at the first wrong pixel instead of reporting thousands.
            ASSERT_EQ(out.at<cv::Vec3b>(y, x), expected) << x << "," << y;
        }
    }
    // Removed so that the second run is not refused for an existing output.
    fs::remove(output());
    // The size 5/60 of 60 rows is a 5-pixel circle; the expectation below is that pixelating it
    // leaves every pixel unchanged.
    const json small = {{{"x", 0.5}, {"y", 0.5}, {"size", 5.0 / 60}, {"shape", "circle"}}};
    ASSERT_EQ(run_on("in.png", encode(picture, ".png"), "pixelate", small).status, 0);
    EXPECT_EQ(cv::norm(result(), picture, cv::NORM_INF), 0);  // a 5-pixel area stays as it is
}

TEST_F(Worker, OrientationTagTurnsThePhotoUpright) {
    // Where each stored corner (TL, TR, BL, BR) is shown, by the meaning of orientations 1 to 8:
    // the display's TL, TR, BL and BR show these stored corners.
    const int shown[9][4] = {{},           {0, 1, 2, 3}, {1, 0, 3, 2}, {3, 2, 1, 0}, {2, 3, 0, 1},
                             {0, 2, 1, 3}, {2, 0, 3, 1}, {3, 1, 2, 0}, {1, 3, 0, 2}};
    // A non-square picture, 40 wide and 64 tall, so a quarter turn shows as a 64 × 40 result. Row
    // 0 of `shown` is empty so that rows are indexed by orientation; for example, orientation 3
    // shows stored BR at the display's TL, a half turn.
    const cv::Mat stored = quarters(40, 64);
    const auto stored_corners = corners(stored);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        for (const bool big_endian : {false, true}) {
            // The same orientation tag is built in each byte order. It goes into a JPEG segment
            // after the six-byte Exif prefix, and into a PNG eXIf chunk as it is.
            const std::string tiff = tiff_with_orientation(orientation, big_endian);
            struct Case {
                std::string name, bytes;
            };
            const std::vector<Case> cases = {
                {"in.jpg", jpeg_with_segment(encode(stored, ".jpg"), 0xe1,
                                             std::string("Exif\0\0", 6) + tiff)},
                {"in.png", png_with_chunk(encode(stored, ".png"), "eXIf", tiff)},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name + " orientation " + std::to_string(orientation) +
                             (big_endian ? " big endian" : " little endian"));
                // Removes the previous case's output, which would otherwise make this run refuse.
                fs::remove(output());
                ASSERT_EQ(run_on(c.name, c.bytes).status, 0);
                const cv::Mat out = result();
                // Orientations 5 to 8 swap width and height, which matches the table's rows 5 to
                // 8.
                const bool turned = orientation >= 5;
                ASSERT_EQ(out.size(), turned ? cv::Size(stored.rows, stored.cols) : stored.size());
                const auto got = corners(out);
                for (int i = 0; i < 4; ++i) {
                    // Display corner i must show the stored corner the table names; near() is used
                    // because the JPEG input is lossy.
                    EXPECT_TRUE(near(got[i], stored_corners[shown[orientation][i]])) << i;
                }
                // The output carries no eXIf chunk, so the already turned pixels cannot be turned
                // a second time by a reader.
                EXPECT_EQ(png_chunk_types(read_file(output())),
                          (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
            }
        }
    }
}

TEST_F(Worker, GreyPaletteAndAlphaBecomeRgb) {
    // One grey channel must become three equal ones: 77 becomes (77, 77, 77).
    const cv::Mat grey(20, 30, CV_8UC1, cv::Scalar(77));
    ASSERT_EQ(run_on("grey.png", encode(grey, ".png")).status, 0);
    cv::Mat out = result();
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.at<cv::Vec3b>(10, 10), cv::Vec3b(77, 77, 77));

    // Fully transparent pixels keep their colour: alpha is dropped, not blended.
    fs::remove(output());
    const cv::Mat clear(20, 30, CV_8UC4, cv::Scalar(10, 20, 30, 0));
    ASSERT_EQ(run_on("alpha.png", encode(clear, ".png")).status, 0);
    out = result();
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.at<cv::Vec3b>(5, 5), cv::Vec3b(10, 20, 30));

    fs::remove(output());
    // Each 16-bit level is 257 × n. For example, 2570 gives 10 whether it is divided by 257 or
    // shifted right by 8, so the exact 8-bit value (10, 20, 30) is expected.
    const cv::Mat deep(20, 30, CV_16UC3, cv::Scalar(257 * 10, 257 * 20, 257 * 30));
    ASSERT_EQ(run_on("deep.png", encode(deep, ".png")).status, 0);
    EXPECT_EQ(result().at<cv::Vec3b>(5, 5), cv::Vec3b(10, 20, 30));

    fs::remove(output());
    const fs::path palette = folder_.path("palette.png");
    // The palette file is made by ImageMagick's convert through the shell, so that command must be
    // on PATH. The PNG8: prefix asks for an 8-bit palette file, and the quotes keep the paths as
    // single shell arguments.
    write_file(folder_.path("rgb.png"), encode(quarters(32, 32), ".png"));
    const std::string convert = "convert '" + folder_.path("rgb.png").string() +
                                "' -colors 4 'PNG8:" + palette.string() + "'";
    ASSERT_EQ(std::system(convert.c_str()), 0);
    // Offset 25 is IHDR's colour type: an 8-byte signature, a 4-byte length, a 4-byte type, a
    // 4-byte width, a 4-byte height and 1 byte of bit depth come before it.
    ASSERT_EQ(read_file(palette)[25], 3);  // colour type 3: palette
    // Runs the worker directly because the file already exists; run_on would overwrite it.
    ASSERT_EQ(run_worker(job_line(palette, output())).status, 0);
    out = result();
    ASSERT_EQ(out.type(), CV_8UC3);
    // Four colours for a four-colour picture, so the top-left pixel is expected to stay pure red,
    // BGR (0, 0, 255).
    EXPECT_EQ(out.at<cv::Vec3b>(2, 2), cv::Vec3b(0, 0, 255));
}

TEST_F(Worker, ContentNotNameDecidesTheFormat) {
    const cv::Mat picture = quarters(32, 32);
    // JPEG bytes under a .png name must still decode as a JPEG; corners are compared with near()
    // because of the JPEG loss.
    ASSERT_EQ(run_on("jpeg-inside.png", encode(picture, ".jpg")).status, 0);
    const auto got = corners(result()), want = corners(picture);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(near(got[i], want[i])) << i;
}

TEST_F(Worker, RefusedPhotos) {
    const std::string png = encode(quarters(32, 32), ".png");
    const std::string jpeg = encode(quarters(32, 32), ".jpg");
    // Headers alone: refused before any pixel would be decoded.
    auto png_header = [](std::uint32_t w, std::uint32_t h) {
        // An 8-byte signature, then IHDR's length and type; width, height and the rest of the
        // chunk follow. No pixel data is written at all.
        std::string ihdr("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
        for (std::uint32_t v : {w, h}) {
            // Writes most significant byte first: 4032 becomes 00 00 0F C0.
            for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>(v >> s));
        }
        return ihdr + std::string("\x08\x02\0\0\0\0\0\0\0", 9);
    };
    const std::string gif(
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00"
        "\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
        43);
    std::string broken_app0_length = jpeg;
    // Confirms that the segment right after the start marker is the one the next line damages;
    // otherwise offset 4 could hit something else.
    ASSERT_EQ(broken_app0_length.substr(2, 2), "\xff\xe0");
    // Sets that segment's length field to 1. The length counts its own two bytes, as jpeg_segments
    // below shows, so a value under 2 cannot describe any segment.
    broken_app0_length.replace(4, 2, std::string("\0\x01", 2));
    std::string broken_ihdr = png;
    // Offset 12 is the first letter of the first chunk's type (8 signature bytes plus 4 length
    // bytes), so the first chunk is no longer IHDR.
    broken_ihdr[12] = 'X';
    std::string big_bmp(54, '\0');  // 4032 x 3024, header only
    big_bmp.replace(0, 2, "BM");
    big_bmp.replace(14, 12, std::string("\x28\0\0\0\xc0\x0f\0\0\xd0\x0b\0\0", 12));
    const std::string big_tiff(
        "II*\0\x08\0\0\0\x02\0"
        "\x00\x01\x03\0\x01\0\0\0\xc0\x0f\0\0"
        "\x01\x01\x03\0\x01\0\0\0\xd0\x0b\0\0",
        34);
    const std::string big_webp("RIFF\0\0\0\0WEBPVP8X\0\0\0\0\0\0\0\0\xbf\x0f\0\xcf\x0b\0", 30);
    struct Case {
        std::string name, bytes, sentence;
    };
    // The extensions are deliberately wrong or arbitrary, so each refusal must come from the
    // content and the declared size, never from the name.
    const std::vector<Case> cases = {
        {"animated.png", png_with_chunk(png, "acTL", std::string("\0\0\0\2\0\0\0\0", 8)), kStill},
        {"several.jpg", jpeg_with_segment(jpeg, 0xe2, mpf_listing(2)), kStill},
        {"gif.jpg", gif, kStill},
        {"bitmap.png", encode(quarters(8, 8), ".bmp"), kStill},
        {"twelve.png", png_header(4032, 3024), kMegapixels},
        {"wide.png", png_header(8193, 10), kMegapixels},
        {"text.png", "not a picture at all", kGeneric},
        {"cut.png", png.substr(0, png.size() / 2), kGeneric},
        // A PNG or JPEG the image library cannot read is no other format.
        {"no-frame-header.jpg", jpeg.substr(0, 30), kGeneric},
        {"app0-length.jpg", broken_app0_length, kGeneric},
        {"broken-ihdr.png", broken_ihdr, kGeneric},
        // The declared size comes before the format.
        {"big-bitmap.jpg", big_bmp, kMegapixels},
        {"big-tiff.png", big_tiff, kMegapixels},
        {"big-webp.jpg", big_webp, kMegapixels},
        {"big-pixmap.png", "P6\n4032 3024\n255\n", kMegapixels},
    };
    // All cases share one folder. expect_refused also asserts that no out.png is left, so each
    // case starts without an output file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(run_on(c.name, c.bytes), c.sentence);
    }
}

// --- Damaged pictures ---

using Span = std::pair<std::size_t, std::size_t>;  // [first, last) byte offsets

// Reads `length` bytes, most significant first: bytes 00 11 give 17. Requires `at + length` to be
// within `bytes`.
std::uint32_t big_endian(const std::string& bytes, std::size_t at, int length) {
    std::uint32_t value = 0;
    for (int i = 0; i < length; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Where the entropy-coded data that begins at `at` ends: at the next marker that is neither a
// stuffed zero nor a restart marker.
std::size_t entropy_end(const std::string& jpeg, std::size_t at) {
    // Skips stuffed FF 00 and restart markers: FF D5 masked with 0xf8 gives 0xd0 and is skipped,
    // while FF D9 gives 0xd8 and stops the scan. With no marker left it stops at the last byte.
    while (at + 1 < jpeg.size() && !(jpeg[at] == '\xff' && jpeg[at + 1] != '\0' &&
                                     (static_cast<unsigned char>(jpeg[at + 1]) & 0xf8) != 0xd0)) {
        ++at;
    }
    return at;
}

// The segments of a JPEG with `marker` (payload, length field excluded), in file order.
std::vector<Span> jpeg_segments(const std::string& jpeg, unsigned marker) {
    std::vector<Span> found;
    // Starts after the two-byte start marker. Every step expects a marker at `at` and a two-byte
    // length at at + 2 that counts itself but not the marker.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        const unsigned type = static_cast<unsigned char>(jpeg[at + 1]);
        // The end marker has no length field, so the walk ends there.
        if (type == 0xd9) break;
        // A segment at 20 with length 17 ends at 39, and its payload is [24, 39).
        const std::size_t end = at + 2 + big_endian(jpeg, at + 2, 2);
        if (type == marker) found.push_back({at + 4, end});
        // Scan data that follows a scan header has no length field, so the next marker is found by
        // scanning for it.
        at = type == 0xda ? entropy_end(jpeg, end) : end;
    }
    return found;
}

// The entropy-coded data of each scan.
std::vector<Span> jpeg_scans(const std::string& jpeg) {
    std::vector<Span> scans;
    for (const Span& header : jpeg_segments(jpeg, 0xda)) {
        // A scan's entropy-coded data begins where its header segment ends.
        scans.push_back({header.second, entropy_end(jpeg, header.second)});
    }
    return scans;
}

Span largest(const std::vector<Span>& spans) {
    // Picks the longest span, the first one on ties; `spans` must not be empty.
    return *std::ranges::max_element(spans, {}, [](const Span& s) { return s.second - s.first; });
}

struct JpegWarnings {
    // Placed first so that the jpeg_error_mgr pointer libjpeg hands back in `err` can be cast to
    // the whole struct, as the handlers in jpeg_warnings do.
    jpeg_error_mgr base;
    std::jmp_buf failed;
    int count = 0;
};

// How many warnings libjpeg gives while decoding `jpeg`; -1 when it cannot decode it.
int jpeg_warnings(const std::string& jpeg) {
    jpeg_decompress_struct info{};
    JpegWarnings watch{};
    info.err = jpeg_std_error(&watch.base);
    // Captureless lambdas convert to the plain function pointers libjpeg expects. On a fatal error
    // this one jumps back to the setjmp below instead of letting libjpeg's default handler end the
    // process.
    watch.base.error_exit = [](j_common_ptr i) {
        std::longjmp(reinterpret_cast<JpegWarnings*>(i->err)->failed, 1);
    };
    watch.base.emit_message = [](j_common_ptr i, int level) {
        // libjpeg reports warnings with a negative level; trace messages, which have a level of 0
        // or more, are not counted.
        if (level < 0) ++reinterpret_cast<JpegWarnings*>(i->err)->count;
    };
    jpeg_create_decompress(&info);
    // Stays at -1 when the longjmp skips the decoding block.
    int warnings = -1;
    // setjmp returns 0 on the first pass and 1 when error_exit jumps back, which skips the block
    // and goes straight to jpeg_destroy_decompress.
    if (setjmp(watch.failed) == 0) {
        jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
        jpeg_read_header(&info, TRUE);
        jpeg_start_decompress(&info);
        // A one-row buffer from the image pool, which libjpeg frees itself. Reading every row
        // matters because damage late in the data only warns once those rows are decoded.
        JSAMPARRAY row =
            (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                      info.output_width * info.output_components, 1);
        while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, row, 1);
        jpeg_finish_decompress(&info);
        warnings = watch.count;
    }
    // Runs after success and after a jump alike, so the decompressor is released in both cases.
    jpeg_destroy_decompress(&info);
    return warnings;
}

cv::Mat decoded(const std::string& bytes) {
    // IMREAD_COLOR always gives 8-bit, 3-channel BGR and an empty Mat when decoding fails, so grey
    // and CMYK files compare directly with colour results.
    return cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
}

// The mean difference in levels between what OpenCV decodes from `bytes` and `intact`; -1 when
// it decodes nothing.
double mean_difference(const std::string& bytes, const cv::Mat& intact) {
    const cv::Mat got = decoded(bytes);
    if (got.empty() || got.size() != intact.size()) return -1;
    // The L1 sum is divided by every channel value. For the 128 × 96 noise picture that is 36,864
    // values, so a sum of 18,432 gives 0.5. A size mismatch counts as decoding nothing.
    return cv::norm(got, intact, cv::NORM_L1) / static_cast<double>(intact.total() * 3);
}

// The first of `make(at)` for the offsets `at` of `span` in turn for which `wanted` holds; empty
// when none does.
std::string first_mutant(Span span, const std::function<std::string(std::size_t)>& make,
                         const std::function<bool(const std::string&)>& wanted) {
    // Offsets are tried in order, so the same input always yields the same mutant. An empty result
    // is what run_cases reports as "no such mutant".
    for (std::size_t at = span.first; at < span.second; ++at) {
        std::string mutant = make(at);
        if (wanted(mutant)) return mutant;
    }
    return {};
}

// A CMYK JPEG, with the Adobe marker that libjpeg writes for one.
std::string cmyk_jpeg(int width, int height) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // libjpeg's standard error handler, which ends the process on a fatal error rather than
    // returning.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    // Set before jpeg_set_defaults, which chooses its settings from in_color_space.
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>(x) * 4;
            // Every channel varies across the picture, so a wrong colour conversion shows: with
            // width 64, x = 63 gives 63 × 255 / 64 = 251.
            row[at] = static_cast<unsigned char>(x * 255 / width);
            row[at + 1] = static_cast<unsigned char>(y * 255 / height);
            row[at + 2] = static_cast<unsigned char>((x + y) % 256);
            // The fourth channel runs from 128 to 191 across a 64-wide row.
            row[at + 3] = static_cast<unsigned char>(128 + x % 128);
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // Copies the bytes before freeing the buffer that jpeg_mem_dest allocated.
    std::string jpeg(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return jpeg;
}

// Four quarters under blurred noise: a few kilobytes, and far from grey anywhere.
cv::Mat noise_picture() {
    cv::Mat noise(96, 128, CV_8UC3);
    cv::RNG random(1);  // the same picture whichever test ran before
    random.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(80));
    cv::GaussianBlur(noise, noise, cv::Size(5, 5), 0);
    // The quarters are scaled to at most 153 (0.6 × 255); blurred noise below 80 adds at most 79,
    // so the sum stays under 255 and saturating addition never clips.
    cv::Mat picture = quarters(128, 96) * 0.6;
    return picture + noise;
}

struct PhotoCase {
    std::string name, bytes;
    // Holds bytes, not a path: they are decoded with OpenCV to get the pixels the output must
    // equal.
    std::string kept_as;  // the file it must decode as when kept; empty: refused
};

class DamagedPhotos : public Worker {
  protected:
    // Runs in solid mode with no regions, so a kept photo must come out exactly as OpenCV decodes
    // `kept_as`. Refused ones must end with the generic sentence.
    void run_cases(const std::vector<PhotoCase>& cases) {
        for (const PhotoCase& c : cases) {
            SCOPED_TRACE(c.name);
            // Empty bytes come from a first_mutant that found no offset it wanted.
            if (c.bytes.empty()) {
                ADD_FAILURE() << "no such mutant";
                continue;
            }
            fs::remove(output());
            const WorkerRun run = run_on(c.name, c.bytes, "solid");
            if (c.kept_as.empty()) {
                expect_refused(run, kGeneric);
                continue;
            }
            ASSERT_EQ(run.status, 0);
            EXPECT_EQ(run.events.back()["type"], "complete");
            const cv::Mat want = decoded(c.kept_as);
            ASSERT_EQ(result().size(), want.size());
            // Exact equality: even a changed file that no decoder notices must come out as it
            // decodes, with no further alteration.
            EXPECT_EQ(cv::norm(result(), want, cv::NORM_INF), 0);
        }
    }
};

// Damage anywhere in a JPEG refuses it, whatever its last bytes are; a JPEG that lacks only its
// end marker is whole; a change libjpeg cannot see is kept as it decodes.
TEST_F(DamagedPhotos, JpegDamageIsRefusedAndWholeDataKept) {
    const cv::Mat picture = noise_picture();
    std::vector<unsigned char> bytes;
    // A progressive JPEG, while encode() gives the baseline one, so scan handling is tried with
    // one scan and with several.
    ASSERT_TRUE(cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"baseline", encode(picture, ".jpg")}, {"progressive", {bytes.begin(), bytes.end()}}};
    for (const auto& [kind, whole] : kinds) {
        SCOPED_TRACE(kind);
        // Both files end with the end marker, so removing the last two bytes removes exactly that
        // marker.
        ASSERT_EQ(whole.substr(whole.size() - 2), "\xff\xd9");
        const cv::Mat intact = decoded(whole);
        const std::string half = whole.substr(0, whole.size() / 2);
        const Span scan = largest(jpeg_scans(whole));
        // Only the later half of the longest scan's data is mutated, so the damage lands in pixel
        // data, well clear of the headers.
        const Span later_half{(scan.first + scan.second) / 2, scan.second};
        // Mutants of each kind that libjpeg notices and that OpenCV alone decodes to something
        // else than the picture, as today's worker did; and one that libjpeg cannot notice.
        const auto noticed = [&](const std::string& m) {
            // Keeps mutants that libjpeg warns about and that OpenCV still decodes, at the right
            // size, to a picture differing by more than half a level on average. mean_difference
            // returns -1 for a file OpenCV refuses outright, so such a file is never chosen.
            return jpeg_warnings(m) > 0 && mean_difference(m, intact) > 0.5;
        };
        const auto unnoticed = [&](const std::string& m) {
            // Pixels change, yet libjpeg gives no warning.
            return jpeg_warnings(m) == 0 && mean_difference(m, intact) > 0;
        };
        const auto flipped = [&](std::size_t at) {
            std::string m = whole;
            // Flips only the lowest bit of one byte.
            m[at] = static_cast<char>(m[at] ^ 0x01);
            return m;
        };
        const auto duplicated = [&](std::size_t at) {
            // Inserts a copy of the 16 bytes found at `at`, making the file longer.
            return std::string(whole).insert(at, whole.substr(at, 16));
        };
        const auto run_of_ff = [&](std::size_t at) {
            // Overwrites 8 bytes with 0xff; replace stops at the end of the string if fewer bytes
            // remain.
            return std::string(whole).replace(at, 8, std::string(8, '\xff'));
        };
        // The symbols of the first table for AC coefficients: after its class and its counts.
        Span symbols{};
        for (const Span& table : jpeg_segments(whole, 0xc4)) {
            // The high nibble of a table's first payload byte is its class, and class 1 is the AC
            // table sought here.
            if ((static_cast<unsigned char>(whole[table.first]) >> 4) == 1) {
                // Skips the class byte and the 16 code counts: a table whose payload starts at 100
                // has its symbols from 117.
                symbols = {table.first + 17, table.second};
                break;
            }
        }
        // Built once because it serves both as the input and as the expected decoding.
        const std::string unseen = first_mutant(later_half, flipped, unnoticed);
        std::vector<PhotoCase> cases = {
            {"whole.jpg", whole, whole},
            {"no-end-marker.jpg", whole.substr(0, whole.size() - 2), whole},
            {"half.jpg", half, ""},
            {"half-end-marker.jpg", half + "\xff\xd9", ""},
            {"huffman-table.jpg", first_mutant(symbols, flipped, noticed), ""},
            {"duplicated.jpg", first_mutant(later_half, duplicated, noticed), ""},
            {"run-of-ff.jpg", first_mutant(later_half, run_of_ff, noticed), ""},
            {"flipped.jpg", first_mutant(later_half, flipped, noticed), ""},
            // Nothing in the file tells this change from a picture: it is kept as decoded.
            {"flipped-unnoticed.jpg", unseen, unseen},
        };
        // Shows that adding an end marker to the half file still decodes visibly wrong, so
        // refusing it refuses real damage.
        EXPECT_GT(mean_difference(half + "\xff\xd9", intact), 0.5);
        if (kind == "progressive") {
            // Every scan but the last: a picture that lacks its finest detail.
            const std::size_t last_scan = jpeg_segments(whole, 0xda).back().first - 4;
            const std::string scans_missing = whole.substr(0, last_scan);
            cases.push_back({"last-scan-missing.jpg", scans_missing, ""});
            cases.push_back({"last-scan-missing-end-marker.jpg", scans_missing + "\xff\xd9", ""});
        }
        run_cases(cases);
    }
}

// Grey and CMYK JPEGs decode as OpenCV decodes them.
TEST_F(DamagedPhotos, GreyAndCmykJpegsKeepTheirColours) {
    cv::Mat grey;
    cv::cvtColor(noise_picture(), grey, cv::COLOR_BGR2GRAY);
    const std::string cmyk = cmyk_jpeg(64, 48);
    // The cmyk case needs OpenCV to decode the file, since its expected pixels come from that
    // decoding.
    ASSERT_FALSE(decoded(cmyk).empty());
    run_cases({{"grey.jpg", encode(grey, ".jpg"), encode(grey, ".jpg")}, {"cmyk.jpg", cmyk, cmyk}});
}

// The chunks of a PNG: type, and where its data lies.
std::vector<std::pair<std::string, Span>> png_chunks(const std::string& png) {
    std::vector<std::pair<std::string, Span>> chunks;
    // Starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, its data and a
    // 4-byte CRC, so IHDR at 8 with length 13 has data [16, 29) and the next chunk starts at 33.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = big_endian(png, at, 4);
        chunks.push_back({png.substr(at + 4, 4), {at + 8, at + 8 + length}});
        at += 12 + length;
    }
    return chunks;
}

// A damaged PNG is refused: a CRC that does not match, compressed data that is cut or changed.
TEST_F(DamagedPhotos, PngDamageIsRefused) {
    const cv::Mat picture = noise_picture();
    const std::string whole = encode(picture, ".png");
    const auto chunks = png_chunks(whole);
    // Confirms the walk reached the final chunk, so the offsets below line up with real chunk
    // boundaries.
    ASSERT_EQ(chunks.back().first, "IEND");
    Span idat{};
    // Only the first IDAT is used; the break leaves any later ones untouched.
    for (const auto& [type, span] : chunks) {
        if (type == "IDAT") {
            idat = span;
            break;
        }
    }
    ASSERT_GT(idat.second, idat.first);
    const std::size_t middle = (idat.first + idat.second) / 2;
    const std::string iend = png_chunk("IEND", "");
    std::string crc_error = whole;
    // Flipping one bit of the compressed data leaves the stored CRC wrong.
    crc_error[middle] = static_cast<char>(crc_error[middle] ^ 0x10);
    // The same change with the chunk's CRC made to match, so only the compressed data says it.
    const std::string data = crc_error.substr(idat.first, idat.second - idat.first);
    // idat.first - 8 is the start of the chunk's length field and idat.second + 4 skips the old
    // CRC, so the damaged data is re-wrapped in a fresh IDAT chunk.
    const std::string recoded =
        whole.substr(0, idat.first - 8) + png_chunk("IDAT", data) + whole.substr(idat.second + 4);
    const std::string cut_data = whole.substr(idat.first, middle - idat.first);
    // The two cut cases differ: the first breaks the chunk structure itself, while the second
    // keeps every chunk well formed but ends the compressed stream halfway.
    const std::vector<PhotoCase> cases = {
        {"whole.png", whole, whole},
        {"half.png", whole.substr(0, whole.size() / 2), ""},
        {"crc-error.png", crc_error, ""},
        {"changed-data.png", recoded, ""},
        {"cut-end-chunk.png", whole.substr(0, middle) + iend, ""},
        {"cut-chunk-end-chunk.png",
         whole.substr(0, idat.first - 8) + png_chunk("IDAT", cut_data) + iend, ""},
    };
    run_cases(cases);
}

TEST_F(Worker, LargestFrameIsProcessed) {
    // 3840 × 2160 is 8,294,400 pixels, the 8.3 megapixels that kMegapixels names, so this size
    // must be accepted.
    const cv::Mat big(2160, 3840, CV_8UC3, cv::Scalar(40, 50, 60));
    const json area = {{{"x", 0}, {"y", 0}, {"size", 0.3}, {"shape", "circle"}}};
    ASSERT_EQ(run_on("big.png", encode(big, ".png"), "blur", area).status, 0);
    EXPECT_EQ(result().size(), big.size());
}

TEST_F(Worker, JobLineLimitsAndItsSentences) {
    const fs::path input = folder_.path("in.png");
    write_file(input, encode(quarters(16, 16), ".png"));
    std::string line = job_line(input, output());
    // Spaces go before the final newline, so the JSON stays valid and the whole line is exactly
    // 4096 bytes. This needs the job line to be shorter than that.
    line.insert(line.size() - 1, 4096 - line.size(), ' ');
    ASSERT_EQ(line.size(), 4096u);
    EXPECT_EQ(run_worker(line).status, 0);
    fs::remove(output());

    std::string over = line;
    // One byte more than 4096, which must be refused.
    over.insert(over.size() - 1, " ");
    expect_refused(run_worker(over), "Invalid task request.");
    // The same line without its newline must be refused.
    expect_refused(run_worker(line.substr(0, line.size() - 1)), "Invalid task request.");
    expect_refused(run_worker(""), "Invalid task request.");
    // Valid JSON that is not a job object gets its own sentence.
    expect_refused(run_worker("[1]\n"), "Unsupported local task.");
    // JSON cut off mid-object gets the generic sentence.
    expect_refused(run_worker("{\"mode\":\n"), kGeneric);
}

TEST_F(Worker, ExistingOutputIsNeverTouched) {
    write_file(output(), "mine");
    const WorkerRun run = run_on("in.png", encode(quarters(16, 16), ".png"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.events.back()["message"],
              "The processing destination must be a new file in the private task folder.");
    EXPECT_EQ(read_file(output()), "mine");
}

// A file that appears at the output path after the checks (while the worker waits on its first
// event line here) makes the task fail, and stays as it was.
TEST_F(Worker, AFileThatAppearsAfterTheChecksIsNotDeleted) {
    const fs::path input = folder_.path("in.png");
    write_file(input, encode(quarters(16, 16), ".png"));
    int in[2], out[2];
    // Close-on-exec, so a worker started by exec keeps no end it is not handed; a stray write end
    // of `out` would stop the read loop below from ever reaching end of file.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // A full event pipe holds the worker at its first event, after the job's checks.
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    const int room = ::fcntl(out[1], F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    const std::string filler(static_cast<std::size_t>(room), 'x');
    // Fills the pipe completely, so the worker's first event write must block.
    ASSERT_EQ(::write(out[1], filler.data(), filler.size()), room);
    const pid_t child = start_worker(in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    const std::string line = job_line(input, output());
    // The job line is written and the pipe closed, so the worker has all its input before it
    // blocks.
    ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(in[1]);
    // Asleep with its input read means blocked on the full pipe; the kernel function is named
    // where the system shows it.
    const fs::path proc = fs::path("/proc") / std::to_string(child);
    // The state is read after the last ')' because the process name in parentheses may contain
    // spaces. When wchan is hidden, empty or "0", the sleeping state alone decides.
    const auto blocked = [&] {
        const std::string stat = read_file(proc / "stat");
        const auto state = stat.rfind(')');
        if (state == std::string::npos || stat.substr(state + 1, 3) != " S ") return false;
        const std::string wchan = read_file(proc / "wchan");
        return wchan.empty() || wchan == "0" || wchan.find("pipe_write") != std::string::npos;
    };
    bool waiting = false;
    // Polls at most 1000 times at 10 ms, about 10 seconds in all.
    for (int i = 0; i < 1000 && !waiting; ++i) {
        waiting = blocked();
        if (!waiting) ::usleep(10'000);
    }
    EXPECT_TRUE(waiting);
    write_file(output(), "someone else's");
    std::string events;
    char buffer[4096];
    // Draining the pipe lets the worker go on; the reads end at end of file once the worker exits
    // and its write end closes.
    for (ssize_t n = 0; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) events.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // Starts the search at size - 2 to skip the final newline; the filler bytes come before the
    // first event, so only the last line is parsed. Requires the events to end with a newline.
    const std::string last = events.substr(events.rfind('\n', events.size() - 2) + 1);
    EXPECT_EQ(json::parse(last), json({{"type", "error"}, {"message", kGeneric}}));
    EXPECT_EQ(read_file(output()), "someone else's");
}

TEST_F(Worker, FailureAfterTheChecksLeavesNoOutput) {
    // x = 1 puts the square's left edge at the right border, so it lies outside the picture.
    const json outside = {{{"x", 1}, {"y", 0}, {"size", 0.5}, {"shape", "square"}}};
    const WorkerRun run = run_on("in.png", encode(quarters(16, 16), ".png"), "blur", outside);
    expect_refused(run, "The selected area extends outside the media. Draw it again.");
    // The error follows a phase event, so this failure happens after processing began, and still
    // no output is left.
    EXPECT_EQ(event_types(run), (std::vector<std::string>{"applying_blur", "error"}));
}

TEST_F(Worker, FaceDetectionRunsTheFacePass) {
    const fs::path input = folder_.path("in.png");
    write_file(input, encode(cv::Mat(48, 64, CV_8UC3, cv::Scalar(90, 90, 90)), ".png"));
    json job = json::parse(job_line(input, output()));
    // Without "edits" the worker uses its defaults, which turn face detection on.
    job.erase("edits");  // the defaults: face detection on
    const WorkerRun run = run_worker(job.dump() + "\n");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(event_types(run).front(), "finding_faces");
    // A flat grey picture yields no faces, so its one frame counts as a frame without faces.
    EXPECT_EQ(
        run.events.back(),
        json(
            {{"type", "complete"}, {"frames", 1}, {"detections", 0}, {"frames_without_faces", 1}}));
}

}  // namespace
}  // namespace sablo::worker
