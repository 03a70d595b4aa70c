#pragma once
// Test helpers for the worker binary: a private task folder, photo files made by the test
// (PNG chunks and JPEG segments spliced in by hand), and a run of the real bundled program.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

namespace sablo::worker::testing {

// A folder removed at destruction.
class TaskFolder {
  public:
    TaskFolder();
    ~TaskFolder();
    TaskFolder(const TaskFolder&) = delete;
    TaskFolder& operator=(const TaskFolder&) = delete;
    std::filesystem::path path(const std::string& name) const { return root_ / name; }

  private:
    std::filesystem::path root_;
};

struct WorkerRun {
    int status = -1;
    std::vector<nlohmann::json> events;  // one per standard output line
    std::vector<std::string> lines;
};

// Starts the bundled sablo-worker with `in` as its standard input, `out` as its standard output
// and standard error on the null device; gives its pid. `in` and `out` should be close-on-exec
// (pipe2 with O_CLOEXEC), so that the worker holds no other end of its pipes.
int start_worker(int in, int out);

// Runs the bundled sablo-worker with `stdin_bytes` on standard input.
WorkerRun run_worker(const std::string& stdin_bytes);

// A job line (line feed included) for `input` and `output` with default options but face
// detection off, optionally with one area.
std::string job_line(const std::filesystem::path& input, const std::filesystem::path& output,
                     const std::string& mode = "blur", const nlohmann::json& regions = {});

// Encoded files.
std::string encode(const cv::Mat& picture, const std::string& extension);
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// A TIFF block whose first IFD holds only the Orientation tag.
std::string tiff_with_orientation(int orientation, bool big_endian = false);
// A PNG chunk of `type` and `data`, its length and CRC included.
std::string png_chunk(const std::string& type, const std::string& data);
// A PNG with a chunk of `type` and `data` inserted right after IHDR.
std::string png_with_chunk(const std::string& png, const std::string& type,
                           const std::string& data);
// A JPEG with a segment of `marker` (0xe1 for APP1 ...) inserted right after SOI.
std::string jpeg_with_segment(const std::string& jpeg, unsigned marker, const std::string& data);
// An MPF segment's content listing `pictures` pictures.
std::string mpf_listing(std::uint32_t pictures);
// The chunk types of a PNG, in order.
std::vector<std::string> png_chunk_types(const std::string& png);

}  // namespace sablo::worker::testing
