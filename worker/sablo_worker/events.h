#pragma once
// The worker's event lines on standard output: compact JSON, keys in a fixed order, non-ASCII
// escaped, one write and flush per line. Only the worker's one flow of control emits.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace sablo::worker {

enum class Phase { finding_faces, applying_blur, finding_silences, finalising };

struct PhaseEvent {
    Phase phase;
};
struct ProgressEvent {
    double percent;  // 0.0 to 98.0
};
struct CompleteEvent {
    std::uint64_t frames;
    std::uint64_t detections;
    std::uint64_t frames_without_faces;
};
struct ErrorEvent {
    std::string message;
};
using Event = std::variant<PhaseEvent, ProgressEvent, CompleteEvent, ErrorEvent>;

// The event as one line of compact JSON, line feed included.
std::string encode_event(const Event& event);

// Writes the event's line to the current sink (standard output unless replaced). Throws
// std::runtime_error when standard output cannot be written.
void emit(const Event& event);

// Replaces where emitted lines go (for tests); an empty function restores standard output.
// Returns the previous sink.
using EventSink = std::function<void(std::string_view line)>;
EventSink set_event_sink(EventSink sink);

}  // namespace sablo::worker
