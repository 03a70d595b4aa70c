#pragma once
// The job line on standard input and its checks. Throws ProcessingError with the job's
// sentences; a line that is not JSON throws std::runtime_error (the generic sentence).

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "edits.h"
#include "mode.h"

namespace sablo::worker {

// Longest job line in bytes, line feed included.
inline constexpr std::size_t kMaxJobLine = 4096;

struct Job {
    std::string input;   // absolute path, as given
    std::string output;  // absolute path, as given
    Mode mode = Mode::blur;
    Edits edits;
};

// Reads up to and including the first line feed from `fd`, never more than kMaxJobLine + 1
// bytes and nothing after the line feed. Refuses an over-long or unterminated line with
// "Invalid task request.".
std::string read_job_line(int fd);

// Parses the line as strict JSON; std::runtime_error when it is not.
nlohmann::json parse_job_line(std::string_view line);

// The job's checks in order, the first failure deciding the sentence. Reads the file system
// (links, sizes, folders) but changes nothing.
Job validate_job(const nlohmann::json& value);

// The part of the path's last component from its last dot on, where that dot is neither the
// first nor the last character of the component; empty otherwise.
std::string_view extension_of(std::string_view path);

// True for .jpg, .jpeg and .png in any case.
bool is_image_extension(std::string_view extension);

}  // namespace sablo::worker
