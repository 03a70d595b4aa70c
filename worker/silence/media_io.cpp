/*
 * Implements the FFmpeg owners and openers on top of a descriptor this code opens itself: make_io
 * wraps it in a custom I/O context whose opaque pointer carries a FileHandle, and free_io later
 * releases descriptor, buffer and context together. InputCloser calls free_io after
 * avformat_close_input, since a custom I/O context is not freed by FFmpeg. read_packet inspects
 * that I/O context's error and end flags after each demuxer read to tell a broken read from a file
 * that is cut short. decode_packet drains every frame the decoder has after each send.
 */
#include "sablo/media_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace sablo::media {
namespace {

// Size of the read buffer handed to avio_alloc_context; FFmpeg reads the file through it in chunks
// of up to this many bytes.
constexpr int kIoBufferBytes = 64 * 1024;

void fail(const char* what) {
    throw std::runtime_error(what);
}

// The descriptor rides in the I/O context's opaque pointer.
struct FileHandle {
    int fd = -1;
};

// Retries a read interrupted by a signal; zero bytes becomes AVERROR_EOF and any other failure a
// negative AVERROR code, which FFmpeg then records in the I/O context's error field for
// read_packet to find.
int read_file(void* opaque, std::uint8_t* buffer, int size) {
    const int fd = static_cast<FileHandle*>(opaque)->fd;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, static_cast<size_t>(size));
        if (got > 0) return static_cast<int>(got);
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
    const int fd = static_cast<FileHandle*>(opaque)->fd;
    // AVSEEK_SIZE asks only for the file's total size, so it is answered with fstat and the read
    // position stays where it is.
    if (whence == AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is a flag bit rather than a seek origin; it is masked off so lseek receives
    // only SEEK_SET, SEEK_CUR or SEEK_END.
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// Does nothing for a null context; otherwise closes the descriptor and deletes its handle before
// freeing the buffer and the context.
void free_io(AVIOContext* io) noexcept {
    if (io == nullptr) return;
    auto* handle = static_cast<FileHandle*>(io->opaque);
    if (handle != nullptr) {
        if (handle->fd >= 0) ::close(handle->fd);
        delete handle;
    }
    // FFmpeg may swap in a buffer of its own, so the context's current buffer is freed rather than
    // the one make_io allocated.
    av_freep(&io->buffer);
    avio_context_free(&io);
}

bool has_mkv_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // Lowercases the extension so that, for example, "clip.MkV" gives ".mkv" and is read as
    // Matroska.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".mkv";
}

// An I/O context reading the already opened descriptor; owns the descriptor from here on.
AVIOContext* make_io(int fd) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    auto* handle = new (std::nothrow) FileHandle{fd};
    AVIOContext* io = nullptr;
    if (buffer != nullptr && handle != nullptr) {
        io = avio_alloc_context(buffer, kIoBufferBytes, 0, handle, read_file, nullptr, seek_file);
    }
    // When any allocation fails, whatever was allocated is released and the descriptor is closed
    // before throwing, so the caller is left owning nothing.
    if (io == nullptr) {
        av_free(buffer);
        delete handle;
        ::close(fd);
        fail("cannot make an I/O context");
    }
    return io;
}

}  // namespace

void InputCloser::operator()(AVFormatContext* context) const noexcept {
    if (context == nullptr) return;
    // pb has to be read first, because avformat_close_input frees the context and leaves a custom
    // I/O context behind.
    AVIOContext* io = context->pb;
    avformat_close_input(&context);
    free_io(io);
}
void CodecCloser::operator()(AVCodecContext* context) const noexcept {
    avcodec_free_context(&context);
}
void FrameCloser::operator()(AVFrame* frame) const noexcept {
    av_frame_free(&frame);
}
void PacketCloser::operator()(AVPacket* packet) const noexcept {
    av_packet_free(&packet);
}
void ResamplerCloser::operator()(SwrContext* context) const noexcept {
    swr_free(&context);
}

Frame make_frame() {
    Frame frame(av_frame_alloc());
    if (!frame) fail("out of memory");
    return frame;
}

Packet make_packet() {
    Packet packet(av_packet_alloc());
    if (!packet) fail("out of memory");
    return packet;
}

void quiet_ffmpeg_log() {
    av_log_set_level(AV_LOG_PANIC);
}

Input open_input(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a path whose last component is a symbolic link; O_CLOEXEC keeps the
    // descriptor out of any child process.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail("cannot open the input");
    AVIOContext* io = make_io(fd);
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        free_io(io);
        fail("out of memory");
    }
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    const AVInputFormat* format =
        av_find_input_format(has_mkv_extension(path) ? "matroska" : "mov");
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file,pipe", 0);
    av_dict_set(&options, "enable_drefs", "0", 0);
    av_dict_set(&options, "use_absolute_path", "0", 0);
    // On failure avformat_open_input frees the context but leaves the custom I/O to us.
    const int opened = avformat_open_input(&context, nullptr, format, &options);
    av_dict_free(&options);
    if (opened < 0) {
        free_io(io);
        fail("cannot read the container");
    }
    // From here on the Input owns both the context and its I/O, so a failing stream-info read is
    // cleaned up by InputCloser.
    Input input(context);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) fail("cannot read the streams");
    return input;
}

Codec open_decoder(const AVStream& stream, int threads) {
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) fail("no decoder");
    Codec decoder(avcodec_alloc_context3(codec));
    if (!decoder) fail("out of memory");
    if (avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0) fail("bad parameters");
    // Tells the decoder which units the stream's packet timestamps are in.
    decoder->pkt_timebase = stream.time_base;
    decoder->thread_count = threads;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) fail("cannot open the decoder");
    return decoder;
}

double stream_origin(const AVStream& stream) {
    if (stream.start_time == AV_NOPTS_VALUE) return 0.0;
    // For example, a start_time of 900 in a 1/90000 time base gives 0.01 seconds.
    return static_cast<double>(stream.start_time) * av_q2d(stream.time_base);
}

std::optional<double> stream_duration(const AVStream& stream) {
    if (stream.duration == AV_NOPTS_VALUE || stream.duration == 0) return std::nullopt;
    return static_cast<double>(stream.duration) * av_q2d(stream.time_base);
}

bool read_packet(AVFormatContext& input, AVPacket& packet) {
    const int got = av_read_frame(&input, &packet);
    const AVIOContext* io = input.pb;
    // A demuxer may report a failed read as the end, or pass on what it read before the
    // failure; the I/O context keeps the real error.
    if (io != nullptr && io->error < 0 && io->error != AVERROR_EOF) {
        if (got >= 0) av_packet_unref(&packet);
        fail("cannot read the input");
    }
    // The data simply stops (a recording or a copy cut short): the demuxer hands over the part
    // of the last packet that is there, flagged as corrupt, or fails to reach a packet its index
    // places past the end. Either way the input ends after its last whole packet.
    const bool ran_out = io != nullptr && io->eof_reached;
    if (got >= 0) {
        // A corrupt-flagged packet is still returned when the data has not run out; only the
        // partial last packet of a truncated file is dropped.
        if ((packet.flags & AV_PKT_FLAG_CORRUPT) == 0 || !ran_out) return true;
        av_packet_unref(&packet);
        return false;
    }
    // A read failure that coincides with the data running out counts as the end, not as an error.
    if (got != AVERROR_EOF && !ran_out) fail("cannot read the input");
    return false;
}

void decode_packet(AVCodecContext& decoder, const AVPacket* packet, AVFrame& frame,
                   const std::function<void(AVFrame&)>& each) {
    const int sent = avcodec_send_packet(&decoder, packet);
    // AVERROR_EOF here means the decoder is already draining, so sending the end a second time
    // does not throw.
    if (sent < 0 && sent != AVERROR_EOF) fail("cannot decode");
    for (;;) {
        const int got = avcodec_receive_frame(&decoder, &frame);
        // EAGAIN means the decoder needs the next packet, and AVERROR_EOF means it is fully
        // drained.
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
        if (got < 0) fail("cannot decode");
        each(frame);
        // The frame is unreferenced after each callback so it can be reused, which means each must
        // take its own reference to keep the data.
        av_frame_unref(&frame);
    }
}

}  // namespace sablo::media
