#pragma once
// Owners and openers for the worker's FFmpeg objects, shared by the video path and the speech
// pass. Nothing here is shared between threads: each object belongs to the flow that made it.
// Failures that no user sentence covers throw std::runtime_error (the generic sentence).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;

namespace sablo::media {

struct InputCloser {
    void operator()(AVFormatContext* context) const noexcept;
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const noexcept;
};
struct FrameCloser {
    void operator()(AVFrame* frame) const noexcept;
};
struct PacketCloser {
    void operator()(AVPacket* packet) const noexcept;
};
struct ResamplerCloser {
    void operator()(SwrContext* context) const noexcept;
};

// An open input owns its file descriptor and its I/O context as well.
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Frame = std::unique_ptr<AVFrame, FrameCloser>;
using Packet = std::unique_ptr<AVPacket, PacketCloser>;
using Resampler = std::unique_ptr<SwrContext, ResamplerCloser>;

Frame make_frame();
Packet make_packet();

// Lets only panic-level messages of FFmpeg through. Call before the first opening.
void quiet_ffmpeg_log();

// Opens `path` for demuxing. The file is opened here, read only, and FFmpeg reads it through an
// I/O context on that descriptor, so it can reach no other file or protocol. The container
// format is forced by the extension ("matroska" for .mkv in any case, "mov" for every other)
// with no probing; `protocol_whitelist` "file,pipe", `enable_drefs` "0" and `use_absolute_path`
// "0" are set, and the stream information is read.
Input open_input(const std::filesystem::path& path);

// A decoder for `stream` with `threads` threads (0: FFmpeg's choice), opened.
Codec open_decoder(const AVStream& stream, int threads);

// The start time of `stream` in seconds, 0 when it gives none.
double stream_origin(const AVStream& stream);

// The duration of `stream` in seconds; none when it gives none or 0.
std::optional<double> stream_duration(const AVStream& stream);

// Reads the next packet of `input` into `packet`: false at the end of the input. A file that
// simply stops ends there too, before the packet it holds only part of, so that every packet
// handed out is whole. Any other failure to read, an I/O error above all (even one after the
// data of a packet began), throws std::runtime_error: it must not pass for the end and leave a
// shortened result.
bool read_packet(AVFormatContext& input, AVPacket& packet);

// Sends one packet (null: the end of the input) and runs every frame the decoder then gives
// through `each`. A decoder failure throws std::runtime_error.
void decode_packet(AVCodecContext& decoder, const AVPacket* packet, AVFrame& frame,
                   const std::function<void(AVFrame&)>& each);

}  // namespace sablo::media
