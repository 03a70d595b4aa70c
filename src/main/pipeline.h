#pragma once
// The run pipeline: forget the previous result, verify the engine, make the private folder, copy
// the input in, start sablo-worker there, write the job line, turn its event lines into status
// texts, and register the result. The only place that starts the worker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/app.h"
#include "main/edits.h"

namespace sablo {

inline constexpr std::size_t kMaxEventLine = 4096;  // bytes, the line feed counted

// Runs one task. Called by run_task on a tasks pool thread with the action guard held,
// `running` set and `cancel` cleared. Success, or the one user sentence of the failing step.
// The private folder is removed and the worker killed on every failure.
std::expected<void, std::string> run_pipeline(App& app, const std::filesystem::path& input,
                                              std::string_view mode, const Edits& edits);

// The job line: {"edits":...,"input":...,"mode":...,"output":...} and a line feed.
std::string job_line(const Edits& edits, const std::filesystem::path& input, std::string_view mode,
                     const std::filesystem::path& output);

// What the run keeps from the events so far.
struct EventProgress {
    bool complete_seen = false;
    std::uint64_t detections = 0;
};

// Acts on one complete event line (without its length check): updates the status through
// set_status and `progress`, or gives the sentence that ends the run.
std::expected<void, std::string> handle_event_line(Desktop& desktop, std::string_view line,
                                                   EventProgress& progress);

// The final status text of a successful run.
std::string_view final_status_text(const Edits& edits, std::uint64_t detections);

}  // namespace sablo
