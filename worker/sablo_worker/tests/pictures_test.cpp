// The video path's pictures against FFmpeg's converters, which write and read whole blocks of
// pixels past the end of a row: a guard area after every OpenCV allocation shows a write past
// the end of a picture, a locked page right after a frame shows a read past it. Widths that are
// not multiples of 16 are the ones that matter.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <set>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "pictures.h"

namespace sablo::worker {
namespace {

// OpenCV's standard allocation with a guard area after every block, checked when the block is
// freed and on request.
class GuardedAllocator : public cv::MatAllocator {
  public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, std::size_t* step,
                           cv::AccessFlag, cv::UMatUsageFlags) const override {
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr) {
                if (data != nullptr && step[i] != cv::Mat::AUTO_STEP) {
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<std::size_t>(sizes[i]);
        }
        auto* u = new cv::UMatData(this);
        u->size = total;
        if (data != nullptr) {
            u->data = u->origdata = static_cast<uchar*>(data);
            u->flags |= cv::UMatData::USER_ALLOCATED;
            return u;
        }
        u->data = u->origdata = static_cast<uchar*>(cv::fastMalloc(total + kGuard));
        std::memset(u->data + total, kPattern, kGuard);
        const std::lock_guard lock(mutex_);
        live_.insert(u);
        return u;
    }
    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override {
        return u != nullptr;
    }
    void deallocate(cv::UMatData* u) const override {
        if (u == nullptr) return;
        if ((u->flags & cv::UMatData::USER_ALLOCATED) == 0) {
            const std::lock_guard lock(mutex_);
            if (!intact(*u)) ++spoiled_;
            live_.erase(u);
            cv::fastFree(u->origdata);
        }
        delete u;
    }

    // Blocks, live or freed, whose guard area was written since the count was last reset.
    int spoiled() const {
        const std::lock_guard lock(mutex_);
        int count = spoiled_;
        for (const cv::UMatData* u : live_) count += intact(*u) ? 0 : 1;
        return count;
    }
    void reset() const {
        const std::lock_guard lock(mutex_);
        spoiled_ = 0;
        for (cv::UMatData* u : live_) std::memset(u->origdata + u->size, kPattern, kGuard);
    }

  private:
    static constexpr std::size_t kGuard = 256;
    static constexpr int kPattern = 0xa5;

    static bool intact(const cv::UMatData& u) {
        for (std::size_t i = 0; i < kGuard; ++i) {
            if (u.origdata[u.size + i] != kPattern) return false;
        }
        return true;
    }

    mutable std::mutex mutex_;
    mutable std::set<cv::UMatData*> live_;  // guarded by mutex_, as is spoiled_
    mutable int spoiled_ = 0;
};

// Every Mat the code under test allocates, for the test's duration, gets a guard area.
class Guarded : public ::testing::Test {
  protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_PANIC);
        previous_ = cv::Mat::getDefaultAllocator();
        cv::Mat::setDefaultAllocator(&allocator());
        allocator().reset();
    }
    void TearDown() override { cv::Mat::setDefaultAllocator(previous_); }

    // Never destroyed: Mats it made may outlive a test.
    static GuardedAllocator& allocator() {
        static auto* guarded = new GuardedAllocator;
        return *guarded;
    }

  private:
    cv::MatAllocator* previous_ = nullptr;
};

struct FrameFree {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// A black picture as a decoder hands it over, in FFmpeg's own memory.
FramePtr decoded_frame(AVPixelFormat format, int width, int height) {
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::runtime_error("no frame");
    std::ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; ++i) linesizes[i] = frame->linesize[i];
    av_image_fill_black(frame->data, linesizes, format, AVCOL_RANGE_MPEG, width, height);
    return frame;
}

const AVPixelFormat kFormats[] = {AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P,
                                  AV_PIX_FMT_YUVJ422P,    AV_PIX_FMT_NV12,     AV_PIX_FMT_YUV444P,
                                  AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_GBRP};
const int kWidths[] = {1, 2, 17, 98, 200, 202, 321, 330, 356, 360, 426, 1080, 1920};

TEST_F(Guarded, UprightWritesNothingPastItsPicture) {
    for (const AVPixelFormat format : kFormats) {
        for (const int width : kWidths) {
            for (const int height : {2, 5}) {
                for (const int rotation : {0, 90, 180, 270}) {
                    SCOPED_TRACE(testing::Message() << av_get_pix_fmt_name(format) << " " << width
                                                    << "x" << height << " turned " << rotation);
                    const FramePtr frame = decoded_frame(format, width, height);
                    const bool quarter = rotation == 90 || rotation == 270;
                    Pictures pictures(AVCOL_SPC_BT709, false, rotation, 16, 16);
                    cv::Mat upright;
                    pictures.upright(*frame, upright);
                    EXPECT_EQ(upright.cols, quarter ? height : width);
                    EXPECT_EQ(upright.rows, quarter ? width : height);
                    EXPECT_TRUE(leaves_room(upright));
                    EXPECT_EQ(allocator().spoiled(), 0);
                    allocator().reset();
                }
            }
        }
    }
}

TEST_F(Guarded, UprightKeepsAPictureThatFitsAndReplacesOneThatDoesNot) {
    Pictures pictures(AVCOL_SPC_BT709, false, 0, 16, 16);
    cv::Mat upright;
    pictures.upright(*decoded_frame(AV_PIX_FMT_YUV420P, 426, 240), upright);
    const uchar* first = upright.data;
    pictures.upright(*decoded_frame(AV_PIX_FMT_YUV420P, 426, 240), upright);
    EXPECT_EQ(upright.data, first);
    // A stream that changes its size mid-way, and a tight picture handed in for reuse.
    pictures.upright(*decoded_frame(AV_PIX_FMT_YUV420P, 360, 640), upright);
    EXPECT_EQ(upright.size(), cv::Size(360, 640));
    cv::Mat tight(6, 200, CV_8UC3);
    pictures.upright(*decoded_frame(AV_PIX_FMT_YUV420P, 200, 6), tight);
    EXPECT_TRUE(leaves_room(tight));
    EXPECT_EQ(allocator().spoiled(), 0);
}

// Memory whose last byte is followed by a page that cannot be read.
class Fenced {
  public:
    explicit Fenced(std::size_t bytes) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        length_ = (bytes + page - 1) / page * page + page;
        void* base =
            ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::runtime_error("no memory");
        base_ = static_cast<std::uint8_t*>(base);
        if (::mprotect(base_ + length_ - page, page, PROT_NONE) != 0) {
            throw std::runtime_error("cannot lock the page");
        }
        data_ = base_ + length_ - page - bytes;
    }
    ~Fenced() { ::munmap(base_, length_); }
    Fenced(const Fenced&) = delete;
    Fenced& operator=(const Fenced&) = delete;
    std::uint8_t* data() const { return data_; }

  private:
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
};

// A tightly packed frame that ends right before a locked page: a read past it crashes the test.
TEST(PicturesToEncoder, ReadsNothingPastATightFrame) {
    for (const int width : kWidths) {
        for (const bool same_size : {true, false}) {
            const int rows = 6, cols = width + (width % 2);  // the encoder's sides are even
            SCOPED_TRACE(testing::Message() << cols << "x" << rows << (same_size ? "" : " scaled"));
            const Fenced memory(static_cast<std::size_t>(rows) * cols * 3);
            cv::Mat frame(rows, cols, CV_8UC3, memory.data());
            frame.setTo(cv::Scalar(40, 90, 200));
            const int out_cols = same_size ? cols : cols + 2, out_rows = same_size ? rows : 8;
            Pictures pictures(AVCOL_SPC_BT709, false, 0, out_cols, out_rows);
            FramePtr picture(av_frame_alloc());
            picture->format = AV_PIX_FMT_YUV420P;
            picture->width = out_cols;
            picture->height = out_rows;
            ASSERT_GE(av_frame_get_buffer(picture.get(), 0), 0);
            pictures.to_encoder(frame, *picture);
            // The picture is the frame's colour throughout, scaled or not.
            EXPECT_NEAR(picture->data[0][0], picture->data[0][out_cols - 1], 2);
            EXPECT_NEAR(picture->data[0][0],
                        picture->data[0][(out_rows - 1) * picture->linesize[0] + out_cols - 1], 2);
        }
    }
}

}  // namespace
}  // namespace sablo::worker
