#include "video.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "audio.h"
#include "errors.h"
#include "events.h"
#include "modules.h"
#include "output.h"
#include "pictures.h"
#include "pipeline.h"
#include "sablo/media_io.h"
#include "sablo/silence.h"
#include "yuv.h"

namespace sablo::worker {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTrackCounts =
    "Choose a video with one video track and at most one audio track.";
constexpr std::string_view kOddSize = "Video dimensions must be even for MP4 export.";
constexpr std::string_view kHdr = "Convert HDR video to SDR before processing in this build.";
constexpr std::string_view kFrameRate = "Unsupported video frame rate.";
constexpr std::string_view kTrimOutside = "Choose a trim range inside this video.";
constexpr std::string_view kChannels = "This build supports mono and stereo audio.";
constexpr std::string_view kTooManyFrames = "Video exceeds this build's 216,000-frame limit.";
constexpr std::string_view kNoVideoTime =
    "Video timestamps are missing. Convert this video before editing.";
constexpr std::string_view kNoFrames =
    "No frames fall inside that trim range. Choose a longer section.";

constexpr double kTimeSlack = 0.0000001;
constexpr double kEndSlack = 0.1;
constexpr double kNoStop = 86400.0;
constexpr double kMaxPercent = 98.0;
constexpr std::uint64_t kProgressEvery = 10;
constexpr int kDecoderThreads = 2;
constexpr int kEncoderThreads = 2;

void fail(const char* what) {
    throw std::runtime_error(what);
}

// --- Streams and rotation ---

bool is_real_video(const AVStream& stream) {
    return stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

std::vector<AVStream*> real_video_streams(const AVFormatContext& input) {
    std::vector<AVStream*> streams;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        if (is_real_video(*input.streams[i])) streams.push_back(input.streams[i]);
    }
    return streams;
}

std::vector<AVStream*> audio_streams(const AVFormatContext& input) {
    std::vector<AVStream*> streams;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            streams.push_back(input.streams[i]);
        }
    }
    return streams;
}

void keep_only(AVFormatContext& input, const AVStream* video, const AVStream* audio) {
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        AVStream* stream = input.streams[i];
        if (stream != video && stream != audio) stream->discard = AVDISCARD_ALL;
    }
}

// Counterclockwise degrees of a display matrix, fraction dropped, reduced into 0 to 359.
int reduced_rotation(const std::int32_t* matrix) {
    if (matrix == nullptr) return 0;
    const double degrees = av_display_rotation_get(matrix);
    if (!std::isfinite(degrees)) return 0;
    const int whole = static_cast<int>(degrees);
    return ((whole % 360) + 360) % 360;
}

int rotation_of(const AVFrame& frame, const AVStream& stream) {
    if (const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_DISPLAYMATRIX)) {
        return reduced_rotation(reinterpret_cast<const std::int32_t*>(side->data));
    }
    // The container keeps the matrix on the stream; FFmpeg 5.1 does not pass it to the frames.
    const std::uint8_t* matrix =
        av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    return reduced_rotation(reinterpret_cast<const std::int32_t*>(matrix));
}

// The rotation read from the first decoded frame of the first real video stream.
int probe_rotation(const fs::path& path) {
    media::Input input = media::open_input(path);
    const auto videos = real_video_streams(*input);
    if (videos.empty()) return 0;
    const AVStream& stream = *videos.front();
    keep_only(*input, &stream, nullptr);
    media::Codec decoder = media::open_decoder(stream, 1);
    media::Packet packet = media::make_packet();
    media::Frame frame = media::make_frame();
    std::optional<int> rotation;
    const auto first = [&](AVFrame& decoded) {
        if (!rotation) rotation = rotation_of(decoded, stream);
    };
    while (!rotation && media::read_packet(*input, *packet)) {
        if (packet->stream_index == stream.index) {
            media::decode_packet(*decoder, packet.get(), *frame, first);
        }
        av_packet_unref(packet.get());
    }
    if (!rotation) media::decode_packet(*decoder, nullptr, *frame, first);
    return rotation.value_or(0);
}

// --- What the source allows ---

struct Source {
    media::Input input;
    AVStream* video = nullptr;
    AVStream* audio = nullptr;  // the stream to decode, when the sound is used
    media::Codec video_decoder;
    media::Codec audio_decoder;
    Box crop;  // of the displayed size; its size is the output size
    AVRational frame_rate{0, 1};
    AVRational sample_aspect{0, 1};  // of the upright pictures; 0/1 when the source gives none
    double origin = 0.0;
    std::optional<double> duration;
};

AVRational frame_rate_of(AVFormatContext& input, AVStream& stream) {
    if (stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0)
        return stream.avg_frame_rate;
    return av_guess_frame_rate(&input, &stream, nullptr);
}

// Opens the input for processing and runs the checks in their order.
Source open_source(const fs::path& path, int rotation, const Edits& edits) {
    Source s;
    s.input = media::open_input(path);
    const auto videos = real_video_streams(*s.input);
    const auto audios = audio_streams(*s.input);
    if (videos.size() != 1 || audios.size() > 1) throw ProcessingError(kTrackCounts);
    s.video = videos.front();
    const AVCodecParameters& params = *s.video->codecpar;
    check_dimensions(params.width, params.height);
    const bool turned = rotation == 90 || rotation == 270;
    s.crop = crop_box(turned ? params.height : params.width, turned ? params.width : params.height,
                      edits.crop);
    if (s.crop.width % 2 != 0 || s.crop.height % 2 != 0) throw ProcessingError(kOddSize);
    if (params.color_trc == AVCOL_TRC_SMPTE2084 || params.color_trc == AVCOL_TRC_ARIB_STD_B67) {
        throw ProcessingError(kHdr);
    }
    // Anamorphic pixels keep their shape; a quarter turn turns them too.
    const AVRational sar = av_guess_sample_aspect_ratio(s.input.get(), s.video, nullptr);
    if (sar.num > 0 && sar.den > 0) s.sample_aspect = turned ? av_inv_q(sar) : sar;
    s.video_decoder = media::open_decoder(*s.video, kDecoderThreads);
    s.frame_rate = frame_rate_of(*s.input, *s.video);
    const double rate = s.frame_rate.den > 0 ? av_q2d(s.frame_rate) : 0.0;
    if (!(rate >= 1.0 && rate <= 120.0)) throw ProcessingError(kFrameRate);
    s.origin = media::stream_origin(*s.video);
    s.duration = media::stream_duration(*s.video);
    if (s.duration &&
        (edits.start >= *s.duration || (edits.end && *edits.end > *s.duration + kEndSlack))) {
        throw ProcessingError(kTrimOutside);
    }
    if (!audios.empty() && !edits.mute) s.audio = audios.front();
    keep_only(*s.input, s.video, s.audio);
    return s;
}

// --- The output file ---

// The MP4 writer on the descriptor of the newly created output.
class OutputFile {
  public:
    explicit OutputFile(const fs::path& path) : fd_(create_output(path.string())) {
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
        if (buffer == nullptr) fail("out of memory");
        io_ = avio_alloc_context(buffer, kBufferBytes, 1, this, nullptr, write, seek);
        if (io_ == nullptr) {
            av_free(buffer);
            fail("out of memory");
        }
        if (avformat_alloc_output_context2(&muxer_, nullptr, "mp4", nullptr) < 0) fail("no mp4");
        muxer_->pb = io_;
        muxer_->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    ~OutputFile() {
        avformat_free_context(muxer_);
        if (io_ != nullptr) av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    AVFormatContext& muxer() { return *muxer_; }

    void start() {
        if (avformat_write_header(muxer_, nullptr) < 0) fail("cannot start the mp4");
    }
    // Writes the index, flushes and closes the file; a failure anywhere throws.
    void close() {
        if (av_write_trailer(muxer_) < 0) fail("cannot finish the mp4");
        avio_flush(io_);
        if (io_->error < 0 || failed_ || !fd_.close()) fail("cannot write the output");
    }

  private:
    static constexpr int kBufferBytes = 256 * 1024;

    static int write(void* opaque, std::uint8_t* data, int size) {
        auto* self = static_cast<OutputFile*>(opaque);
        try {
            write_all(self->fd_.get(),
                      {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)});
            return size;
        } catch (const std::exception&) {
            self->failed_ = true;
            return AVERROR(EIO);
        }
    }
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<OutputFile*>(opaque);
        if (whence == AVSEEK_SIZE) return -1;
        const off_t at =
            ::lseek(self->fd_.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
    }

    UniqueFd fd_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* muxer_ = nullptr;
    bool failed_ = false;
};

// --- Pictures in and out ---

// How the output's pictures are coded: the matrix and range of the conversion from RGB, and the
// source's primaries and transfer, which the conversion leaves as they are. An RGB source is
// converted with BT.709 and tagged so, never with the identity matrix of its own tag.
struct OutputColours {
    AVColorSpace space;
    bool full_range;
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
};

OutputColours output_colours(const AVCodecContext& decoder) {
    return {static_cast<AVColorSpace>(output_colorspace_for(decoder.colorspace)),
            decoder.color_range == AVCOL_RANGE_JPEG, decoder.color_primaries, decoder.color_trc};
}

// --- The video track of the output ---

class VideoTrack {
  public:
    // `muxer_lock` guards the muxer, which the sound is written to from another thread.
    VideoTrack(AVFormatContext& muxer, std::mutex& muxer_lock, const Source& source)
        : muxer_(muxer), muxer_lock_(muxer_lock) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) fail("no H.264 encoder");
        encoder_.reset(avcodec_alloc_context3(codec));
        if (!encoder_) fail("out of memory");
        const AVCodecContext& decoder = *source.video_decoder;
        encoder_->width = source.crop.width;
        encoder_->height = source.crop.height;
        encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder_->time_base = source.video->time_base;
        encoder_->framerate = source.frame_rate;
        encoder_->sample_aspect_ratio = source.sample_aspect;
        encoder_->thread_count = kEncoderThreads;
        const OutputColours colours = output_colours(decoder);
        encoder_->colorspace = colours.space;
        encoder_->color_range = colours.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        encoder_->color_primaries = colours.primaries;
        encoder_->color_trc = colours.transfer;
        if (muxer.oformat->flags & AVFMT_GLOBALHEADER)
            encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "crf", "20", 0);
        av_dict_set(&options, "preset", "veryfast", 0);
        const int opened = avcodec_open2(encoder_.get(), codec, &options);
        av_dict_free(&options);
        if (opened < 0) fail("cannot open the H.264 encoder");
        stream_ = avformat_new_stream(&muxer, nullptr);
        if (stream_ == nullptr) fail("out of memory");
        stream_->time_base = source.video->time_base;
        stream_->sample_aspect_ratio = source.sample_aspect;
        if (avcodec_parameters_from_context(stream_->codecpar, encoder_.get()) < 0) {
            fail("cannot describe the video");
        }
    }

    // An empty picture of the encoder's size and format.
    media::Frame new_picture() const {
        media::Frame picture = media::make_frame();
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = encoder_->width;
        picture->height = encoder_->height;
        if (av_frame_get_buffer(picture.get(), 0) < 0) fail("out of memory");
        return picture;
    }

    // Encodes `picture` at `pts` (in the source time base), never before the last one. The
    // encoder keeps a copy, so the picture may be refilled afterwards.
    void encode(AVFrame& picture, std::int64_t pts) {
        last_pts_ = last_pts_ ? std::max(pts, *last_pts_ + 1) : pts;
        picture.pts = *last_pts_;
        if (avcodec_send_frame(encoder_.get(), &picture) < 0) fail("cannot encode");
        write_packets();
    }

    void finish() {
        if (avcodec_send_frame(encoder_.get(), nullptr) < 0) fail("cannot drain the encoder");
        write_packets();
    }

  private:
    void write_packets() {
        for (;;) {
            const int got = avcodec_receive_packet(encoder_.get(), packet_.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            if (got < 0) fail("cannot encode");
            // Each picture lasts one frame interval, so the last one counts in the duration too.
            if (packet_->duration == 0) {
                packet_->duration =
                    av_rescale_q(1, av_inv_q(encoder_->framerate), encoder_->time_base);
            }
            av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            const std::lock_guard lock(muxer_lock_);
            if (av_interleaved_write_frame(&muxer_, packet_.get()) < 0) fail("cannot write");
        }
    }

    AVFormatContext& muxer_;
    std::mutex& muxer_lock_;
    media::Codec encoder_;
    AVStream* stream_ = nullptr;
    media::Packet packet_ = media::make_packet();
    std::optional<std::int64_t> last_pts_;
};

// --- Threads behind the frame loop ---

// Things handed back for reuse, from any thread, so that a task keeps using the same few
// pictures.
template <typename T>
class Spares {
  public:
    std::optional<T> take() {
        const std::lock_guard lock(mutex_);
        if (things_.empty()) return std::nullopt;
        T thing = std::move(things_.back());
        things_.pop_back();
        return thing;
    }
    void give(T thing) {
        const std::lock_guard lock(mutex_);
        things_.push_back(std::move(thing));
    }

  private:
    std::mutex mutex_;
    std::vector<T> things_;
};

// A thread of its own that does `work` on every item pushed, in order, while the caller goes on.
// At most kDepth items wait. A failure of `work` ends the thread and comes back to the caller of
// the next push() or of finish().
template <typename Item>
class Stage {
  public:
    explicit Stage(std::function<void(Item&)> work)
        : work_(std::move(work)), thread_([this] { run(); }) {}
    ~Stage() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // Waits while the queue is full.
    void push(Item item) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.size() < kDepth || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        queue_.push_back(std::move(item));
        lock.unlock();
        changed_.notify_all();
    }

    // Waits until every item pushed is done; the thread then ends.
    void finish() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return ended_; });
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    static constexpr std::size_t kDepth = 4;

    void run() {
        try {
            while (std::optional<Item> item = next()) work_(*item);
        } catch (...) {
            const std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    // The next item, or nothing once the queue is closed and empty or the owner stops.
    std::optional<Item> next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !queue_.empty() || closed_ || stopping_; });
        if (stopping_ || queue_.empty()) return std::nullopt;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        changed_.notify_all();
        return item;
    }

    std::function<void(Item&)> work_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    bool closed_ = false;
    bool stopping_ = false;
    bool ended_ = false;
    std::exception_ptr failure_;
    std::thread thread_;  // last: starts once everything above exists
};

// A converted picture on its way to the encoder.
struct Picture {
    media::Frame picture;
    std::int64_t pts = 0;
};

// --- The face pass of several frames at once ---

// A frame on its way from the decoder to the encoder.
struct Frame {
    cv::Mat buffer;  // the upright picture
    cv::Mat work;    // its crop, sharing its pixels
    std::int64_t pts = 0;
    double t = 0.0;
    std::uint64_t found = 0;  // faces the face pass treated
};

// One thread and one face pass per lane; frames go to whichever lane is free and come back in
// the order they were handed in, so everything after the face pass sees them as before.
class FaceLanes {
  public:
    FaceLanes(std::vector<FacePass*> passes, Mode mode) : mode_(mode) {
        for (FacePass* pass : passes) threads_.emplace_back([this, pass] { run(*pass); });
    }
    ~FaceLanes() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    FaceLanes(const FaceLanes&) = delete;
    FaceLanes& operator=(const FaceLanes&) = delete;

    std::size_t lanes() const { return threads_.size(); }
    std::size_t outstanding() const { return order_.size(); }

    void submit(Frame frame) {
        auto job = std::make_shared<Job>();
        job->frame = std::move(frame);
        {
            const std::lock_guard lock(mutex_);
            waiting_.push_back(job);
        }
        order_.push_back(std::move(job));
        changed_.notify_all();
    }

    // The oldest frame handed in, once its face pass is done; its failure is thrown here.
    Frame take_oldest() {
        std::shared_ptr<Job> job = std::move(order_.front());
        order_.pop_front();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return job->done; });
        if (job->failure) std::rethrow_exception(job->failure);
        return std::move(job->frame);
    }

  private:
    struct Job {
        Frame frame;
        bool done = false;
        std::exception_ptr failure;
    };

    void run(FacePass& pass) {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                if (stopping_) return;
                job = std::move(waiting_.front());
                waiting_.pop_front();
            }
            std::exception_ptr failure;
            try {
                const std::uint64_t before = pass.detections();
                pass.process_in_place(job->frame.work, mode_);
                job->frame.found = pass.detections() - before;
            } catch (...) {
                failure = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex_);
                job->failure = failure;
                job->done = true;
            }
            changed_.notify_all();
        }
    }

    Mode mode_;
    std::deque<std::shared_ptr<Job>> order_;  // the caller's thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> waiting_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;  // last: starts once everything above exists
};

// The processors this process may run on (its affinity mask, so `taskset` counts).
int usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::clamp(CPU_COUNT(&set), 1, 1024);
    const unsigned known = std::thread::hardware_concurrency();
    return known == 0 ? 2 : static_cast<int>(std::min(known, 1024u));
}

// Face passes that run at once: one per processor, at most three; with a single lane the pass
// runs on the decoding thread itself. A second lane keeps two or three processors busy while the
// decoding thread waits on the encoder (a task runs 6 % faster on two, 25 % on three); more than
// three gain nothing.
int face_lane_count() {
    return std::clamp(usable_processors(), 1, 3);
}

// --- The frame loop ---

std::vector<Range> trim_ranges(const Edits& edits, std::optional<double> stop) {
    return {{edits.start, stop.value_or(kNoStop)}};
}

struct Loop {
    Source& source;
    const Edits& edits;
    const Timeline& timeline;
    std::optional<double> stop;
    EditProcessor& pipeline;
    Mode mode;
    Pictures& pictures;
    Spares<cv::Mat>& buffers;  // upright pictures whose frames are converted
    Stage<Frame>& converter;
    FaceLanes* lanes;  // null: the face pass runs here
    std::mutex& muxer_lock;
    AudioTrack* audio;
    std::uint64_t decoded = 0;
    bool video_done = false;

    double percent(double t) const {
        if (!stop || *stop == 0.0 || !(*stop > edits.start)) return 0.0;
        return std::min(kMaxPercent,
                        std::max(0.0, (t - edits.start) * 100.0 / (*stop - edits.start)));
    }

    void on_video_frame(AVFrame& frame) {
        if (++decoded > static_cast<std::uint64_t>(kMaxFrames))
            throw ProcessingError(kTooManyFrames);
        if (video_done) return;
        if (frame.pts == AV_NOPTS_VALUE) throw ProcessingError(kNoVideoTime);
        const double tick = av_q2d(source.video->time_base);
        const double t = static_cast<double>(frame.pts) * tick - source.origin;
        if (t + kTimeSlack < edits.start) return;
        if (edits.end && t >= *edits.end - kTimeSlack) {
            video_done = true;
            return;
        }
        const auto at = timeline.output_time(t);
        if (!at) return;
        Frame next;
        if (auto buffer = buffers.take()) next.buffer = *std::move(buffer);
        pictures.upright(frame, next.buffer);
        next.pts = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::nearbyint(*at / tick)));
        next.t = t;
        if (lanes == nullptr) {
            next.work = pipeline.process_in_place(next.buffer, mode);
            encode(std::move(next));
            return;
        }
        next.work = pipeline.crop_view(next.buffer);
        lanes->submit(std::move(next));
        if (lanes->outstanding() > lanes->lanes()) finish_oldest();
    }

    void finish_oldest() {
        Frame done = lanes->take_oldest();
        pipeline.finish_in_place(done.work, mode, done.found);
        encode(std::move(done));
    }

    void encode(Frame frame) {
        const double t = frame.t;
        converter.push(std::move(frame));
        if (pipeline.frames() % kProgressEvery == 0) emit(ProgressEvent{percent(t)});
    }

    bool finished() const { return video_done && (audio == nullptr || audio->done()); }

    void run() {
        media::Packet packet = media::make_packet();
        media::Frame frame = media::make_frame();
        const auto on_video = [this](AVFrame& f) { on_video_frame(f); };
        const auto on_audio = [this](AVFrame& f) {
            const std::lock_guard lock(muxer_lock);
            audio->push(f);
        };
        bool at_end = true;
        while (media::read_packet(*source.input, *packet)) {
            if (packet->stream_index == source.video->index) {
                if (!video_done)
                    media::decode_packet(*source.video_decoder, packet.get(), *frame, on_video);
            } else if (audio != nullptr && packet->stream_index == source.audio->index) {
                if (!audio->done())
                    media::decode_packet(*source.audio_decoder, packet.get(), *frame, on_audio);
            }
            av_packet_unref(packet.get());
            if (finished()) {
                at_end = false;
                break;
            }
        }
        if (at_end) {
            media::decode_packet(*source.video_decoder, nullptr, *frame, on_video);
            if (audio != nullptr)
                media::decode_packet(*source.audio_decoder, nullptr, *frame, on_audio);
        }
    }
};

std::vector<Range> silence_ranges(const fs::path& input, const Edits& edits,
                                  const fs::path& models) {
    emit(PhaseEvent{Phase::finding_silences});
    const auto& module = module_table<silence::Module>(silence::kModuleFile, silence::kModuleEntry);
    auto kept = module.detect(input, edits.start, edits.end, models,
                              [] { emit(PhaseEvent{Phase::finding_silences}); });
    if (!kept) throw ProcessingError(kept.error());
    return *std::move(kept);
}

}  // namespace

void process_video(const fs::path& input, const fs::path& output, EditProcessor& pipeline,
                   Mode mode, const Edits& edits, const fs::path& models_dir) {
    media::quiet_ffmpeg_log();
    std::optional<std::vector<Range>> found;
    if (edits.remove_silence) found = silence_ranges(input, edits, models_dir);
    const int rotation = probe_rotation(input);
    Source source = open_source(input, rotation, edits);
    const std::optional<double> stop = edits.end ? edits.end : source.duration;
    const Timeline timeline(found ? *std::move(found) : trim_ranges(edits, stop));

    OutputFile file(output);
    std::mutex muxer_lock;
    VideoTrack video(file.muxer(), muxer_lock, source);
    std::unique_ptr<AudioTrack> audio;
    if (source.audio != nullptr) {
        if (source.audio->codecpar->ch_layout.nb_channels > 2) throw ProcessingError(kChannels);
        source.audio_decoder = media::open_decoder(*source.audio, 1);
        audio = std::make_unique<AudioTrack>(file.muxer(), *source.audio_decoder, *source.audio,
                                             source.origin, edits.end, timeline);
    }
    file.start();
    const OutputColours colours = output_colours(*source.video_decoder);
    Pictures pictures(colours.space, colours.full_range, rotation, source.crop.width,
                      source.crop.height);
    {
        // Decoding and the edit pipeline run here, the conversion to the encoder's pictures and
        // the encoder each on a thread of their own: the encoder bounds the task when there are
        // processors to spare, so nothing else runs on its thread.
        Spares<cv::Mat> buffers;
        Spares<media::Frame> spare_pictures;
        Stage<Picture> encoder([&](Picture& item) {
            video.encode(*item.picture, item.pts);
            spare_pictures.give(std::move(item.picture));
        });
        Stage<Frame> converter([&](Frame& frame) {
            Picture item{spare_pictures.take().value_or(nullptr), frame.pts};
            if (!item.picture) item.picture = video.new_picture();
            pictures.to_encoder(frame.work, *item.picture);
            frame.work.release();
            buffers.give(std::move(frame.buffer));
            encoder.push(std::move(item));
        });
        std::optional<FaceLanes> lanes;
        if (const auto passes = pipeline.face_passes(face_lane_count()); passes.size() > 1) {
            lanes.emplace(passes, mode);
        }
        Loop loop{source,     edits,      timeline, stop,      pipeline,
                  mode,       pictures,   buffers,  converter, lanes ? &*lanes : nullptr,
                  muxer_lock, audio.get()};
        loop.run();
        while (lanes && lanes->outstanding() > 0) loop.finish_oldest();
        converter.finish();
        encoder.finish();
    }
    if (pipeline.frames() == 0) throw ProcessingError(kNoFrames);
    emit(PhaseEvent{Phase::finalising});
    video.finish();
    if (audio) audio->finish();
    file.close();
}

}  // namespace sablo::worker
