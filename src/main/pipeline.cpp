/*
 * Runs one task from start to finish. It forgets the previous result, prepares (verifies the
 * engine on the blocking pool, checks the kind, creates the private folder, copies the input in),
 * then starts the worker, writes the single job line and reads its event lines. Each event line
 * goes through handle_event_line, which updates the status and an EventProgress. await_exit then
 * judges the exit, and store_result moves the folder and output into the desktop state. The
 * desktop's cancel flag is checked during the copy, before the start and before every event read.
 * Any step's failure returns its sentence at once.
 */
#include "main/pipeline.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>

#include "main/engine.h"
#include "main/input.h"
#include "main/process.h"
#include "main/text.h"
#include "media/media.h"
#include "sablo/strict_json.h"

namespace sablo {
namespace {

using Failure = std::unexpected<std::string>;
Failure fail(std::string_view sentence) {
    return Failure(std::string(sentence));
}

constexpr std::string_view kInvalidResponse = "Invalid engine response";
constexpr std::string_view kUnfinished = "Unable to finish this video. Please try again.";
constexpr std::string_view kTimedOut = "Task cancelled or exceeded the one-hour limit.";
// read_line gives up after this long, so read_events gets back control to check cancel and the
// hour limit even while the worker is silent.
constexpr std::chrono::milliseconds kLineWait{200};
// Measured from the start of read_events on the platform's monotonic clock, so only event reading
// counts against the hour.
constexpr std::chrono::seconds kRunLimit{3600};
// How long the worker may take to exit once its output has ended.
constexpr std::chrono::seconds kExitWait{5};

// A prepared run: the private folder with the input copy in it, and the worker program.
struct Prepared {
    // Owned by the run until store_result moves it into the desktop state; a failing step drops it
    // with the Prepared value.
    PrivateFolder folder;
    std::filesystem::path program;
    // The folded extension is kept, so "Clip.MOV" is copied to "input.mov".
    std::filesystem::path input_copy;
    // "result.png" for an image input, "result.mp4" for a video.
    std::filesystem::path output;
};

// Steps 2 and 3: the previous result goes, with its folder.
std::expected<void, std::string> forget_previous_result(App& app) {
    media::clear_result_preview(app.media);
    // The state under its lock, or the sentence for a lock that cannot be taken.
    auto state = map_state_error(app.desktop);
    if (!state) return Failure(state.error());
    (*state)->result.reset();
    (*state)->result_preview.reset();
    (*state)->work_dir.reset();
    return {};
}

std::expected<Prepared, std::string> prepare(App& app, const std::filesystem::path& input) {
    auto folder = worker_dir(app.platform);
    if (!folder) return Failure(folder.error());
    // Two layers: the outer one fails only when verify_engine threw on the pool; the inner one
    // carries verify_engine's own result.
    auto program = run_blocking(app.pools.blocking, [&] { return verify_engine(*folder); });
    if (!program) return fail("Engine verification failed");
    if (!*program) return Failure(program->error());
    auto kind = input_kind(input);
    if (!kind) return Failure(kind.error());
    // Created only after the engine and kind checks pass, so those failures leave no folder
    // behind.
    auto work = PrivateFolder::create(temporary_folder());
    if (!work) return Failure(work.error());

    // input_kind succeeded above, so the extension is present here.
    auto extension = fold_ascii(file_extension(input).value_or(""));
    Prepared run{std::move(*work), std::move(**program), {}, {}};
    run.input_copy = run.folder.path() / ("input." + extension);
    run.output = run.folder.path() / (*kind == "image" ? "result.png" : "result.mp4");
    // A cancel stops the copy between two reads, not after the whole file.
    const auto cancelled = [&app] { return app.desktop.cancel.load(); };
    auto copied = run_blocking(app.pools.blocking,
                               [&] { return copy_input(input, run.input_copy, cancelled); });
    // The copy threw; its own sentences come through the next line instead.
    if (!copied) return fail("Unable to prepare selected file");
    if (!*copied) return Failure(copied->error());
    return run;
}

// Writes every byte; SIGPIPE from a worker that is already gone is held back for this thread.
bool write_all_quietly(int fd, std::string_view bytes) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // With SIGPIPE blocked, a write to a pipe whose reader is gone fails with EPIPE instead of
    // ending the process, and the signal stays pending for this thread.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    bool ok = true;
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        // A zero-byte write is counted as failure so the loop cannot spin.
        if (put <= 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    if (!ok) {
        const timespec no_wait{0, 0};
        // Takes any pending SIGPIPE without waiting, so restoring the old mask below does not
        // deliver it.
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

// Reads the worker's output in lines of at most 4097 bytes, waking every 200 ms.
class LineReader {
  public:
    // 4097 bytes is the largest line read_line builds.
    explicit LineReader(int fd) : fd_(fd) { line_.reserve(kMaxEventLine + 1); }

    enum class Outcome { line, timed_out, failed };

    // Appends to line() up to and including the next line feed, or until it holds 4097 bytes,
    // or the output ends. timed_out keeps the bytes read so far.
    Outcome read_line() {
        // One deadline for the whole call, so several reads inside one 200 ms window share it.
        auto deadline = std::chrono::steady_clock::now() + kLineWait;
        for (;;) {
            // Buffered bytes are used before polling again. At end of output the call returns
            // whatever is in line(): an unterminated last line, or an empty one that read_events
            // takes as the end.
            if (take_from_buffer() || ended_) return Outcome::line;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Outcome::timed_out;
            pollfd wanted{fd_, POLLIN, 0};
            int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return Outcome::failed;
            if (ready == 0) return Outcome::timed_out;
            // Reached only when take_from_buffer has drained the buffer, so refilling from index 0
            // loses nothing.
            ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return Outcome::failed;
            // End of output leaves the buffer empty (end_ 0), and the next loop returns line.
            if (got == 0) ended_ = true;
            start_ = 0;
            end_ = static_cast<std::size_t>(std::max<ssize_t>(got, 0));
        }
    }

    std::string& line() { return line_; }

  private:
    // True when the line is complete (line feed met, or the 4097-byte cap reached).
    bool take_from_buffer() {
        while (start_ < end_) {
            // Checked before taking a byte: a line without a line feed stops at 4097 bytes, one
            // more than kMaxEventLine, so read_events can tell it is too long.
            if (line_.size() > kMaxEventLine) return true;
            char c = buffer_[start_++];
            line_ += c;
            if (c == '\n') return true;
        }
        return line_.size() > kMaxEventLine;
    }

    int fd_;
    std::array<char, 8192> buffer_{};
    std::size_t start_ = 0, end_ = 0;
    bool ended_ = false;
    // Kept across timed_out returns; read_events clears it after handling each line.
    std::string line_;
};

std::expected<void, std::string> read_events(App& app, LineReader& reader, EventProgress& seen) {
    const auto read_start = app.platform.now();
    for (;;) {
        // Checked before every read, not only when the worker is quiet: a fast worker sends
        // progress lines more often than the read waits, and a stop must still be heard.
        if (app.desktop.cancel.load() || app.platform.now() - read_start > kRunLimit) {
            return fail(kTimedOut);
        }
        auto outcome = reader.read_line();
        // Loops back to the cancel and time check; bytes of a partial line stay in line().
        if (outcome == LineReader::Outcome::timed_out) continue;
        if (outcome == LineReader::Outcome::failed) {
            return fail("The local engine stopped unexpectedly");
        }
        std::string& line = reader.line();
        // Only an ended output with nothing pending gives an empty line; await_exit then judges
        // the run.
        if (line.empty()) return {};
        // 4097 bytes means no line feed came within 4096.
        if (line.size() > kMaxEventLine) return fail(kInvalidResponse);
        auto handled = handle_event_line(app.desktop, line, seen);
        // Cleared before checking the result so the next read starts a fresh line.
        line.clear();
        if (!handled) return handled;
    }
}

std::expected<void, std::string> await_exit(ChildProcess& worker, const EventProgress& seen,
                                            const std::filesystem::path& output) {
    switch (worker.wait_for(kExitWait)) {
        case ChildProcess::Wait::timed_out:
            return fail("Local engine did not exit");
        case ChildProcess::Wait::failed:
            return fail("Local engine failed");
        case ChildProcess::Wait::exited:
            break;
    }
    struct stat info {};
    bool output_ready = ::stat(output.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    // All three are needed: exit code 0, a complete event seen, and the output present as a
    // regular file.
    if (worker.exit_code() != 0 || !seen.complete_seen || !output_ready) {
        return fail("Local processing did not complete");
    }
    return {};
}

std::expected<void, std::string> run_worker(App& app, const Prepared& run, std::string_view mode,
                                            const Edits& edits, EventProgress& seen) {
    // A cancel that came during prepare stops the run before a worker exists.
    if (app.desktop.cancel.load()) return fail("Task cancelled");
    auto worker = ChildProcess::start(
        {.program = run.program,
         .arguments = {},
         .environment = {"OMP_NUM_THREADS=2", "OPENBLAS_NUM_THREADS=2", "ORT_DISABLE_TELEMETRY=1"},
         .cwd = run.folder.path(),
         .pipe_stdin = true,
         .pipe_stdout = true});
    if (!worker) return fail("Unable to start the local engine");
    {
        // Taken in an inner scope so the descriptor closes right after the job line, before output
        // is read.
        UniqueFd input = worker->take_stdin();
        if (!input) return fail("Engine input unavailable");
        if (!write_all_quietly(input.get(), job_line(edits, run.input_copy, mode, run.output))) {
            return fail("Unable to start local task");
        }
    }  // closing it tells the worker that the one line is all
    UniqueFd output = worker->take_stdout();
    if (!output) return fail("Engine output unavailable");
    // Face runs and plain edit runs start with different texts, both at 0 percent.
    set_status(app.desktop, edits.detect_faces ? "Finding faces…" : "Applying your edits…", 0);
    LineReader reader(output.get());
    if (auto events = read_events(app, reader, seen); !events) return events;
    return await_exit(*worker, seen, run.output);
}

std::expected<void, std::string> store_result(App& app, Prepared run, const Edits& edits,
                                              std::uint64_t detections) {
    auto state = map_state_error(app.desktop);
    if (!state) return Failure(state.error());
    // A preview that cannot be registered is not a failure; the result is kept without one.
    auto preview = media::register_preview(app.media, run.output, media::Slot::result);
    (*state)->result_preview =
        preview ? std::optional<std::string>(std::move(*preview)) : std::nullopt;
    (*state)->saved.reset();
    (*state)->result = run.output;
    (*state)->work_dir = std::move(run.folder);
    (*state)->progress = 100;
    (*state)->phase = std::string(final_status_text(edits, detections));
    return {};
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a cut never splits one:
// "é" (C3 A9) counts as one character of two bytes.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

// Sets `progress` to 0 for any string phase, and to 99 only for "finalising"; an unknown name or
// non-string gives none.
std::optional<std::string_view> phase_text(const nlohmann::json& phase, double& progress) {
    if (!phase.is_string()) return std::nullopt;
    const auto& name = phase.get_ref<const std::string&>();
    progress = 0;
    if (name == "finding_faces") return "Finding faces…";
    if (name == "applying_blur") return "Applying blur…";
    if (name == "finding_silences") return "Finding quiet pauses…";
    if (name == "finalising") {
        progress = 99;
        return "Finalising your video…";
    }
    return std::nullopt;
}

// Gives a shared null value for an absent key, so callers test its type without catching.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    static const nlohmann::json kMissing;
    auto found = object.find(key);
    return found == object.end() ? kMissing : *found;
}

}  // namespace

// Keys in alphabetical order; paths are written from their native bytes through json_string; the
// final line feed ends the one line the worker reads.
std::string job_line(const Edits& edits, const std::filesystem::path& input, std::string_view mode,
                     const std::filesystem::path& output) {
    return R"({"edits":)" + serialize_edits(edits) + R"(,"input":)" + json_string(input.native()) +
           R"(,"mode":)" + json_string(mode) + R"(,"output":)" + json_string(output.native()) +
           "}\n";
}

std::expected<void, std::string> handle_event_line(Desktop& desktop, std::string_view line,
                                                   EventProgress& progress) {
    // One value and white space, every byte of it; a repeated key is not refused.
    const auto parsed = parse_strict(line, RepeatedKeys::later_counts);
    if (!parsed || !parsed->is_object()) return fail(kInvalidResponse);
    const nlohmann::json& event = *parsed;
    const auto& type = member(event, "type");
    if (!type.is_string()) return fail(kInvalidResponse);
    const auto& name = type.get_ref<const std::string&>();
    // The phase text comes from phase_text's fixed list, never from the worker's own text.
    if (name == "phase") {
        double percent = 0;
        auto text = phase_text(member(event, "phase"), percent);
        // An unknown phase ends the run with the video sentence, not the invalid-response one.
        if (!text) return fail(kUnfinished);
        set_status(desktop, *text, percent);
    } else if (name == "progress") {
        const auto& percent = member(event, "percent");
        // A missing or non-numeric percent counts as 0; clamping to 0..99 keeps 100 for
        // store_result, so 150 shows 99 and -5 shows 0.
        double value = percent.is_number() ? percent.get<double>() : 0;
        set_status(desktop, "Applying blur…", std::clamp(value, 0.0, 99.0));
    } else if (name == "complete") {
        // Only recorded; the run still waits for the output to end and the worker to exit.
        progress.complete_seen = true;
        const auto& detections = member(event, "detections");
        // A negative, fractional or missing count becomes 0.
        progress.detections = detections.is_number_unsigned() ? detections.get<std::uint64_t>() : 0;
    } else if (name == "error") {
        const auto& message = member(event, "message");
        if (!message.is_string()) return fail("Local processing failed");
        // The worker's message becomes the run's sentence, cut to 240 characters.
        return Failure(first_characters(message.get_ref<const std::string&>(), 240));
    } else {
        return fail(kInvalidResponse);
    }
    return {};
}

std::string_view final_status_text(const Edits& edits, std::uint64_t detections) {
    // Checked first, so selected regions win even when faces were also detected.
    if (!edits.regions.empty()) return "Selected area applied · review before exporting";
    if (edits.detect_faces && detections == 0) {
        return "No faces detected · review the result carefully";
    }
    if (edits.detect_faces) return "Finished · review your export before sharing";
    return "Your edit is ready · review before exporting";
}

std::expected<void, std::string> run_pipeline(App& app, const std::filesystem::path& input,
                                              std::string_view mode, const Edits& edits) {
    // Shown before the first step so the page has a status while the previous result is cleared.
    set_status(app.desktop, "Getting your video ready…", 0);
    if (auto forgotten = forget_previous_result(app); !forgotten) return forgotten;
    auto run = prepare(app, input);
    if (!run) return Failure(run.error());
    EventProgress seen;
    if (auto worked = run_worker(app, *run, mode, edits, seen); !worked) return worked;
    // The run is moved in, so its folder passes to the desktop state instead of being dropped.
    return store_result(app, std::move(*run), edits, seen.detections);
}

}  // namespace sablo
