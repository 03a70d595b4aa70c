/*
 * Helpers for tests that run the real sablo-worker binary as a child process. A test makes a
 * private folder with TaskFolder, writes input files (often photos built with encode plus
 * hand-spliced PNG chunks or JPEG segments), passes a job_line to run_worker and reads back the
 * exit status and one parsed JSON event per output line. The binary TIFF, MPF, PNG and JPEG
 * builders write big- or little-endian fields byte by byte, so the files come out the same on any
 * host.
 */
#include "worker_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <stdexcept>

namespace sablo::worker::testing {
namespace fs = std::filesystem;

TaskFolder::TaskFolder() {
    std::string pattern = (fs::temp_directory_path() / "sablo-worker-test-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX of the buffer in place, which is why the buffer is
    // kept as the folder's path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
}

TaskFolder::~TaskFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(root_, ec);
}

int start_worker(int in, int out) {
    const std::string program = std::string(SABLO_WORKER_DIR) + "/sablo-worker";
    const pid_t child = ::fork();
    // dup2'd descriptors drop close-on-exec, so only the pipe ends placed on 0, 1 and 2 survive
    // execl.
    if (child == 0) {
        ::dup2(in, 0);
        ::dup2(out, 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child < 0) throw std::runtime_error("fork");
    return child;
}

WorkerRun run_worker(const std::string& stdin_bytes) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t child = start_worker(in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    // Job lines are small, so the whole line fits the pipe before the child reads it.
    (void)!::write(in[1], stdin_bytes.data(), stdin_bytes.size());
    ::close(in[1]);
    std::string output;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    WorkerRun run;
    // A worker killed by a signal reports -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        run.lines.push_back(line);
        // Every output line must be JSON; parse throws on any other line.
        run.events.push_back(nlohmann::json::parse(line));
    }
    return run;
}

std::string job_line(const fs::path& input, const fs::path& output, const std::string& mode,
                     const nlohmann::json& regions) {
    nlohmann::json edits = {{"start", 0},
                            {"end", nullptr},
                            {"crop", "original"},
                            {"mute", false},
                            {"detect_faces", false},
                            {"regions", regions.is_null() ? nlohmann::json::array() : regions},
                            {"remove_silence", false}};
    nlohmann::json job = {
        {"mode", mode}, {"input", input.string()}, {"output", output.string()}, {"edits", edits}};
    return job.dump() + "\n";
}

std::string encode(const cv::Mat& picture, const std::string& extension) {
    std::vector<unsigned char> bytes;
    if (!cv::imencode(extension, picture, bytes)) throw std::runtime_error("imencode");
    return {bytes.begin(), bytes.end()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

namespace {

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string le16(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string le32(std::uint32_t v) {
    return le16(v & 0xffff) + le16(v >> 16);
}

// Reflected CRC-32 with polynomial 0xedb88320, the checksum PNG chunks carry; 0u − (crc & 1) is
// all ones when the low bit is set, so the polynomial is applied without a branch.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A little-endian TIFF block with one IFD of one entry (tag, type, count 1, value).
std::string tiff_one_entry(std::uint32_t tag, std::uint32_t type, std::uint32_t value) {
    // A SHORT (type 3) value fills two of the entry's four value bytes and is padded with zeros.
    std::string value_field = type == 3 ? le16(value) + le16(0) : le32(value);
    // Layout: byte-order mark, IFD offset 8, entry count 1, the 12-byte entry, then next-IFD
    // offset 0 to end the chain.
    return std::string("II*\0", 4) + le32(8) + le16(1) + le16(tag) + le16(type) + le32(1) +
           value_field + le32(0);
}

}  // namespace

std::string tiff_with_orientation(int orientation, bool big_endian) {
    if (!big_endian) return tiff_one_entry(0x0112, 3, static_cast<std::uint32_t>(orientation));
    const auto be16 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    return std::string("MM\0*", 4) + be32(8) + be16(1) + be16(0x0112) + be16(3) + be32(1) +
           be16(static_cast<std::uint32_t>(orientation)) + be16(0) + be32(0);
}

// The MPF identifier is followed by a TIFF block whose one LONG entry, tag 0xb001, holds the
// picture count.
std::string mpf_listing(std::uint32_t pictures) {
    return std::string("MPF\0", 4) + tiff_one_entry(0xb001, 4, pictures);
}

std::string png_chunk(const std::string& type, const std::string& data) {
    // The CRC covers the type and data but not the length field.
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

std::string png_with_chunk(const std::string& png, const std::string& type,
                           const std::string& data) {
    // 8-byte signature, then IHDR's 4-byte length, 4-byte type, 13 data bytes and 4-byte CRC: 33
    // bytes.
    const std::size_t after_ihdr = 8 + 8 + 13 + 4;
    return png.substr(0, after_ihdr) + png_chunk(type, data) + png.substr(after_ihdr);
}

std::string jpeg_with_segment(const std::string& jpeg, unsigned marker, const std::string& data) {
    // A JPEG segment length counts its own two bytes but not the marker.
    const std::size_t length = data.size() + 2;
    const std::string segment =
        std::string{'\xff', static_cast<char>(marker), static_cast<char>(length >> 8),
                    static_cast<char>(length & 0xff)} +
        data;
    // The segment goes right after the 2-byte SOI marker.
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

std::vector<std::string> png_chunk_types(const std::string& png) {
    std::vector<std::string> types;
    std::size_t at = 8;
    while (at + 8 <= png.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        const std::uint32_t length =
            std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
        types.push_back(png.substr(at + 4, 4));
        // Each chunk spends 12 bytes on length, type and CRC besides its data; a length that runs
        // past the end stops the loop on the next check.
        at += 12 + length;
    }
    return types;
}

}  // namespace sablo::worker::testing
