// The real bundled sablo-worker on photos made by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "worker_fixture.h"

namespace sablo::worker {
namespace {

namespace fs = std::filesystem;
using namespace sablo::worker::testing;
using nlohmann::json;

const std::string kGeneric =
    "Unable to process this media. Check the file format and available disk space.";
const std::string kStill = "Choose a still JPG or PNG image.";
const std::string kMegapixels =
    "This build supports media up to 8.3 megapixels (including 4K video).";

// Four quarters of distinct colours (BGR): top-left red, top-right green, bottom-left blue,
// bottom-right white, so any turn or mirror shows.
cv::Mat quarters(int width, int height) {
    cv::Mat picture(height, width, CV_8UC3);
    const int w = width / 2, h = height / 2;
    picture(cv::Rect(0, 0, w, h)).setTo(cv::Scalar(0, 0, 255));
    picture(cv::Rect(w, 0, width - w, h)).setTo(cv::Scalar(0, 255, 0));
    picture(cv::Rect(0, h, w, height - h)).setTo(cv::Scalar(255, 0, 0));
    picture(cv::Rect(w, h, width - w, height - h)).setTo(cv::Scalar(255, 255, 255));
    return picture;
}

// The colour near each corner (inset so JPEG edges do not matter): TL, TR, BL, BR.
std::vector<cv::Vec3b> corners(const cv::Mat& picture) {
    const int x1 = picture.cols - 5, y1 = picture.rows - 5;
    return {picture.at<cv::Vec3b>(4, 4), picture.at<cv::Vec3b>(4, x1), picture.at<cv::Vec3b>(y1, 4),
            picture.at<cv::Vec3b>(y1, x1)};
}

bool near(const cv::Vec3b& a, const cv::Vec3b& b) {
    return std::abs(a[0] - b[0]) < 40 && std::abs(a[1] - b[1]) < 40 && std::abs(a[2] - b[2]) < 40;
}

std::vector<std::string> event_types(const WorkerRun& run) {
    std::vector<std::string> types;
    for (const json& e : run.events) {
        types.push_back(e["type"] == "phase" ? e["phase"].get<std::string>()
                                             : e["type"].get<std::string>());
    }
    return types;
}

class Worker : public ::testing::Test {
  protected:
    // Runs the worker on `bytes` stored under `name`; output "out.png".
    WorkerRun run_on(const std::string& name, const std::string& bytes,
                     const std::string& mode = "blur", const json& regions = {}) {
        write_file(folder_.path(name), bytes);
        return run_worker(job_line(folder_.path(name), output(), mode, regions));
    }
    fs::path output() const { return folder_.path("out.png"); }
    cv::Mat result() const { return cv::imread(output().string(), cv::IMREAD_UNCHANGED); }

    void expect_refused(const WorkerRun& run, const std::string& sentence) {
        EXPECT_EQ(run.status, 1);
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events.back(), json({{"type", "error"}, {"message", sentence}}));
        EXPECT_EQ(std::ranges::count(event_types(run), "error"), 1);
        EXPECT_FALSE(fs::exists(output()));
    }

    TaskFolder folder_;
};

TEST_F(Worker, PhotoEventsOutputAndNoMetadata) {
    const cv::Mat picture = quarters(64, 48);
    const WorkerRun run = run_on("in.png", encode(picture, ".png"));
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(event_types(run), (std::vector<std::string>{"applying_blur", "applying_blur",
                                                          "finalising", "complete"}));
    EXPECT_EQ(run.lines.back(),
              R"({"type":"complete","frames":1,"detections":0,"frames_without_faces":0})");
    const std::string png = read_file(output());
    EXPECT_EQ(png_chunk_types(png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    const cv::Mat out = result();
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(out, picture, cv::NORM_INF), 0);
}

TEST_F(Worker, AreasChangeOnlyTheirPixels) {
    cv::Mat picture(60, 80, CV_8UC3);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
    const json square = {{{"x", 0.25}, {"y", 0.25}, {"size", 0.5}, {"shape", "square"}}};
    ASSERT_EQ(run_on("in.png", encode(picture, ".png"), "solid", square).status, 0);
    const cv::Mat out = result();
    const cv::Rect area(20, 15, 30, 30);
    for (int y = 0; y < out.rows; ++y) {
        for (int x = 0; x < out.cols; ++x) {
            const auto expected =
                area.contains({x, y}) ? cv::Vec3b(20, 20, 20) : picture.at<cv::Vec3b>(y, x);
            ASSERT_EQ(out.at<cv::Vec3b>(y, x), expected) << x << "," << y;
        }
    }
    fs::remove(output());
    const json small = {{{"x", 0.5}, {"y", 0.5}, {"size", 5.0 / 60}, {"shape", "circle"}}};
    ASSERT_EQ(run_on("in.png", encode(picture, ".png"), "pixelate", small).status, 0);
    EXPECT_EQ(cv::norm(result(), picture, cv::NORM_INF), 0);  // a 5-pixel area stays as it is
}

TEST_F(Worker, OrientationTagTurnsThePhotoUpright) {
    // Where each stored corner (TL, TR, BL, BR) is shown, by the meaning of orientations 1 to 8:
    // the display's TL, TR, BL and BR show these stored corners.
    const int shown[9][4] = {{},           {0, 1, 2, 3}, {1, 0, 3, 2}, {3, 2, 1, 0}, {2, 3, 0, 1},
                             {0, 2, 1, 3}, {2, 0, 3, 1}, {3, 1, 2, 0}, {1, 3, 0, 2}};
    const cv::Mat stored = quarters(40, 64);
    const auto stored_corners = corners(stored);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        for (const bool big_endian : {false, true}) {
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
                fs::remove(output());
                ASSERT_EQ(run_on(c.name, c.bytes).status, 0);
                const cv::Mat out = result();
                const bool turned = orientation >= 5;
                ASSERT_EQ(out.size(), turned ? cv::Size(stored.rows, stored.cols) : stored.size());
                const auto got = corners(out);
                for (int i = 0; i < 4; ++i) {
                    EXPECT_TRUE(near(got[i], stored_corners[shown[orientation][i]])) << i;
                }
                EXPECT_EQ(png_chunk_types(read_file(output())),
                          (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
            }
        }
    }
}

TEST_F(Worker, GreyPaletteAndAlphaBecomeRgb) {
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
    const cv::Mat deep(20, 30, CV_16UC3, cv::Scalar(257 * 10, 257 * 20, 257 * 30));
    ASSERT_EQ(run_on("deep.png", encode(deep, ".png")).status, 0);
    EXPECT_EQ(result().at<cv::Vec3b>(5, 5), cv::Vec3b(10, 20, 30));

    fs::remove(output());
    const fs::path palette = folder_.path("palette.png");
    write_file(folder_.path("rgb.png"), encode(quarters(32, 32), ".png"));
    const std::string convert = "convert '" + folder_.path("rgb.png").string() +
                                "' -colors 4 'PNG8:" + palette.string() + "'";
    ASSERT_EQ(std::system(convert.c_str()), 0);
    ASSERT_EQ(read_file(palette)[25], 3);  // colour type 3: palette
    ASSERT_EQ(run_worker(job_line(palette, output())).status, 0);
    out = result();
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.at<cv::Vec3b>(2, 2), cv::Vec3b(0, 0, 255));
}

TEST_F(Worker, ContentNotNameDecidesTheFormat) {
    const cv::Mat picture = quarters(32, 32);
    ASSERT_EQ(run_on("jpeg-inside.png", encode(picture, ".jpg")).status, 0);
    const auto got = corners(result()), want = corners(picture);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(near(got[i], want[i])) << i;
}

TEST_F(Worker, RefusedPhotos) {
    const std::string png = encode(quarters(32, 32), ".png");
    const std::string jpeg = encode(quarters(32, 32), ".jpg");
    // Headers alone: refused before any pixel would be decoded.
    auto png_header = [](std::uint32_t w, std::uint32_t h) {
        std::string ihdr("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
        for (std::uint32_t v : {w, h}) {
            for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>(v >> s));
        }
        return ihdr + std::string("\x08\x02\0\0\0\0\0\0\0", 9);
    };
    const std::string gif(
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00"
        "\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
        43);
    std::string broken_app0_length = jpeg;
    ASSERT_EQ(broken_app0_length.substr(2, 2), "\xff\xe0");
    broken_app0_length.replace(4, 2, std::string("\0\x01", 2));
    std::string broken_ihdr = png;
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(run_on(c.name, c.bytes), c.sentence);
    }
}

// A picture whose data stops before its last row cannot be decoded; one that lacks only the
// JPEG end marker after complete scans is whole.
TEST_F(Worker, PicturesThatEndEarlyAreRefused) {
    cv::Mat picture(96, 128, CV_8UC3);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(picture, picture, cv::Size(5, 5), 0);  // a few kilobytes per picture
    const std::string baseline = encode(picture, ".jpg");
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    const std::string progressive(bytes.begin(), bytes.end());
    const std::string png = encode(picture, ".png");
    const auto half = [](const std::string& whole) { return whole.substr(0, whole.size() / 2); };
    const auto without_end_marker = [](const std::string& whole) {
        EXPECT_EQ(whole.substr(whole.size() - 2), "\xff\xd9");
        return whole.substr(0, whole.size() - 2);
    };
    struct Case {
        std::string name, bytes, whole;  // whole: the file it should decode as, if accepted
    };
    const std::vector<Case> cases = {
        {"baseline-half.jpg", half(baseline), ""},
        {"progressive-half.jpg", half(progressive), ""},
        {"half.png", half(png), ""},
        {"baseline-no-end.jpg", without_end_marker(baseline), baseline},
        {"progressive-no-end.jpg", without_end_marker(progressive), progressive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(output());
        const WorkerRun run = run_on(c.name, c.bytes, "solid");
        if (c.whole.empty()) {
            expect_refused(run, kGeneric);
            continue;
        }
        ASSERT_EQ(run.status, 0);
        const std::vector<unsigned char> whole(c.whole.begin(), c.whole.end());
        EXPECT_EQ(cv::norm(result(), cv::imdecode(whole, cv::IMREAD_COLOR), cv::NORM_INF), 0);
    }
}

TEST_F(Worker, LargestFrameIsProcessed) {
    const cv::Mat big(2160, 3840, CV_8UC3, cv::Scalar(40, 50, 60));
    const json area = {{{"x", 0}, {"y", 0}, {"size", 0.3}, {"shape", "circle"}}};
    ASSERT_EQ(run_on("big.png", encode(big, ".png"), "blur", area).status, 0);
    EXPECT_EQ(result().size(), big.size());
}

TEST_F(Worker, JobLineLimitsAndItsSentences) {
    const fs::path input = folder_.path("in.png");
    write_file(input, encode(quarters(16, 16), ".png"));
    std::string line = job_line(input, output());
    line.insert(line.size() - 1, 4096 - line.size(), ' ');
    ASSERT_EQ(line.size(), 4096u);
    EXPECT_EQ(run_worker(line).status, 0);
    fs::remove(output());

    std::string over = line;
    over.insert(over.size() - 1, " ");
    expect_refused(run_worker(over), "Invalid task request.");
    expect_refused(run_worker(line.substr(0, line.size() - 1)), "Invalid task request.");
    expect_refused(run_worker(""), "Invalid task request.");
    expect_refused(run_worker("[1]\n"), "Unsupported local task.");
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
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // A full event pipe holds the worker at its first event, after the job's checks.
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    const int room = ::fcntl(out[1], F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    const std::string filler(static_cast<std::size_t>(room), 'x');
    ASSERT_EQ(::write(out[1], filler.data(), filler.size()), room);
    const pid_t child = start_worker(in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    const std::string line = job_line(input, output());
    ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(in[1]);
    // Asleep with its input read means blocked on the full pipe; the kernel function is named
    // where the system shows it.
    const fs::path proc = fs::path("/proc") / std::to_string(child);
    const auto blocked = [&] {
        const std::string stat = read_file(proc / "stat");
        const auto state = stat.rfind(')');
        if (state == std::string::npos || stat.substr(state + 1, 3) != " S ") return false;
        const std::string wchan = read_file(proc / "wchan");
        return wchan.empty() || wchan == "0" || wchan.find("pipe_write") != std::string::npos;
    };
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
        waiting = blocked();
        if (!waiting) ::usleep(10'000);
    }
    EXPECT_TRUE(waiting);
    write_file(output(), "someone else's");
    std::string events;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) events.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string last = events.substr(events.rfind('\n', events.size() - 2) + 1);
    EXPECT_EQ(json::parse(last), json({{"type", "error"}, {"message", kGeneric}}));
    EXPECT_EQ(read_file(output()), "someone else's");
}

TEST_F(Worker, FailureAfterTheChecksLeavesNoOutput) {
    const json outside = {{{"x", 1}, {"y", 0}, {"size", 0.5}, {"shape", "square"}}};
    const WorkerRun run = run_on("in.png", encode(quarters(16, 16), ".png"), "blur", outside);
    expect_refused(run, "The selected area extends outside the media. Draw it again.");
    EXPECT_EQ(event_types(run), (std::vector<std::string>{"applying_blur", "error"}));
}

TEST_F(Worker, FaceDetectionRunsTheFacePass) {
    const fs::path input = folder_.path("in.png");
    write_file(input, encode(cv::Mat(48, 64, CV_8UC3, cv::Scalar(90, 90, 90)), ".png"));
    json job = json::parse(job_line(input, output()));
    job.erase("edits");  // the defaults: face detection on
    const WorkerRun run = run_worker(job.dump() + "\n");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(event_types(run).front(), "finding_faces");
    EXPECT_EQ(
        run.events.back(),
        json(
            {{"type", "complete"}, {"frames", 1}, {"detections", 0}, {"frames_without_faces", 1}}));
}

}  // namespace
}  // namespace sablo::worker
