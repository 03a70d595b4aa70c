/*
 * Encodes the four event kinds as JSON lines, built by string concatenation so each kind always
 * has the same key order. emit encodes the event, then hands the line to a process-wide sink if
 * one is set, otherwise writes it directly to standard output. set_event_sink swaps that sink.
 */
#include "events.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace sablo::worker {
namespace {

std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::finding_faces:
            return "finding_faces";
        case Phase::applying_blur:
            return "applying_blur";
        case Phase::finding_silences:
            return "finding_silences";
        case Phase::finalising:
            return "finalising";
    }
    // Only an out-of-range Phase value reaches this line; it encodes as finalising.
    return "finalising";
}

// A JSON string with every character outside ASCII as \u escapes.
std::string json_text(std::string_view text) {
    // Dumps compact output with ensure_ascii set. The library's default strict handler throws on
    // text that is not valid UTF-8.
    return nlohmann::json(std::string(text)).dump(-1, ' ', true);
}

// Shortest text that reads back to the same double, always with a decimal point or exponent.
std::string number_text(double value) {
    char buffer[64];
    // With no precision given, to_chars produces the shortest round-trip form, and 64 chars fits
    // any double. For example, 50 becomes "50", then "50.0".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

struct Encoder {
    std::string operator()(const PhaseEvent& e) const {
        return R"({"type":"phase","phase":)" + json_text(phase_name(e.phase)) + "}";
    }
    std::string operator()(const ProgressEvent& e) const {
        return R"({"type":"progress","percent":)" + number_text(e.percent) + "}";
    }
    std::string operator()(const CompleteEvent& e) const {
        return R"({"type":"complete","frames":)" + std::to_string(e.frames) + R"(,"detections":)" +
               std::to_string(e.detections) + R"(,"frames_without_faces":)" +
               std::to_string(e.frames_without_faces) + "}";
    }
    std::string operator()(const ErrorEvent& e) const {
        return R"({"type":"error","message":)" + json_text(e.message) + "}";
    }
};

// One write per line straight to the descriptor: nothing is buffered, so every line is flushed.
void write_stdout(std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        // A call interrupted before writing is retried. Partial writes loop on the rest of the
        // line, and a zero-byte write counts as closed.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("standard output closed");
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

EventSink& current_sink() {
    static EventSink sink;
    return sink;
}

}  // namespace

std::string encode_event(const Event& event) {
    return std::visit(Encoder{}, event) + "\n";
}

void emit(const Event& event) {
    std::string line = encode_event(event);
    // An empty function means no sink has been set, so the line goes to standard output.
    if (const EventSink& sink = current_sink()) {
        sink(line);
    } else {
        write_stdout(line);
    }
}

EventSink set_event_sink(EventSink sink) {
    // The old sink is moved out before the new one is stored, so the caller gets it back to
    // restore later.
    EventSink previous = std::move(current_sink());
    current_sink() = std::move(sink);
    return previous;
}

}  // namespace sablo::worker
