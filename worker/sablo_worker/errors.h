#pragma once
// The worker's one user-facing error and its limits. Every check that refuses a task throws
// ProcessingError with its own sentence; main turns every other failure into kGenericSentence.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sablo::worker {

// Shown to the user for every failure that is not a ProcessingError. No detail is ever added.
inline constexpr std::string_view kGenericSentence =
    "Unable to process this media. Check the file format and available disk space.";

// Largest accepted input file in bytes (a file of exactly this size is accepted).
inline constexpr std::uint64_t kMaxBytes = 2'147'483'648ULL;
// Largest frame area in pixels (3840 x 2160).
inline constexpr std::int64_t kMaxPixels = 8'294'400;
// Longest accepted frame side in pixels.
inline constexpr std::int64_t kMaxSide = 8192;
// Most video frames decoded in one task.
inline constexpr std::int64_t kMaxFrames = 216'000;

// A refusal whose sentence reaches the user unchanged.
class ProcessingError : public std::runtime_error {
  public:
    explicit ProcessingError(std::string_view sentence)
        : std::runtime_error(std::string(sentence)) {}
    std::string_view sentence() const noexcept { return what(); }
};

// Refuses a frame of width x height with the megapixel sentence when a side is below 1, the
// area is above kMaxPixels or the longer side above kMaxSide. Any thread.
void check_dimensions(std::int64_t width, std::int64_t height);

}  // namespace sablo::worker
