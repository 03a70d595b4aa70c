/*
 * Tests the pipeline that runs a worker process on the chosen input. handle_event_line turns each
 * JSON line from the worker into a phase and progress in the desktop state, or into an error
 * sentence. final_status_text and job_line are checked on their own, and run_task is checked end
 * to end. RunTest points TMPDIR at a folder of the test, selects a small PNG, and installs either
 * a shell-script worker from fake_bundle or the real bundle. Each run is judged by its reply
 * sentence, the phase, progress and result left in state, any private folder left under tmp, and
 * whether the running flag and action guard are cleared. Other tests cancel, move the test clock,
 * or look at the worker's environment, descriptors and permissions through /proc, and the last
 * test forks to see the worker end with its parent.
 */
#include "main/pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "main/close.h"
#include "main/commands.h"
#include "main/process.h"
#include "main/testing/bundle.h"
#include "main/testing/fifo.h"
#include "main/testing/png.h"
#include "main/testing/temp_dir.h"
#include "main/testing/test_app.h"

namespace sablo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::TempDir;

// Each known phase sets a fixed sentence, and "finalising" also sets progress 99. A progress event
// reports under "Applying blur…" and clamps percent into 0..99: 150 gives 99, -5 gives 0, and a
// string or missing percent counts as 0. Anything that is not a JSON object with a known, exactly
// spelled type is an invalid response. That includes a leading byte-order mark, bytes after the
// object, and a cut-off object.
TEST(HandleEventLine, MapsEachEventToItsStatus) {
    struct Case {
        std::string line;
        std::optional<std::string> sentence;  // none: accepted
        std::string phase;
        double progress;
    };
    const std::string long_message(300, 'm');
    const Case cases[] = {
        {R"({"type":"phase","phase":"finding_faces"})", {}, "Finding faces…", 0},
        {R"({"type":"phase","phase":"applying_blur"})", {}, "Applying blur…", 0},
        {R"({"type":"phase","phase":"finding_silences"})", {}, "Finding quiet pauses…", 0},
        {R"({"type":"phase","phase":"finalising"})", {}, "Finalising your video…", 99},
        {R"({"type":"progress","percent":150})", {}, "Applying blur…", 99},
        {R"({"type":"progress","percent":-5})", {}, "Applying blur…", 0},
        {R"({"type":"progress","percent":42.7})", {}, "Applying blur…", 42.7},
        {R"({"type":"progress","percent":"50"})", {}, "Applying blur…", 0},
        {R"({"type":"progress"})", {}, "Applying blur…", 0},
        {R"({"type":"phase","phase":"resting"})", "Unable to finish this video. Please try again.",
         "", 0},
        {R"({"type":"phase"})", "Unable to finish this video. Please try again.", "", 0},
        {R"({"type":"error","message":"Bad clip"})", "Bad clip", "", 0},
        {R"({"type":"error"})", "Local processing failed", "", 0},
        {R"({"type":"error","message":7})", "Local processing failed", "", 0},
        {"\n", "Invalid engine response", "", 0},
        {"[1]\n", "Invalid engine response", "", 0},
        {"42", "Invalid engine response", "", 0},
        {R"({"kind":"phase"})", "Invalid engine response", "", 0},
        {R"({"type":"Phase","phase":"finalising"})", "Invalid engine response", "", 0},
        {R"({"type":1})", "Invalid engine response", "", 0},
        {"{\"type\":\"progress\"", "Invalid engine response", "", 0},
        {R"({"type":"progress","percent":5})" + std::string("\0{", 2), "Invalid engine response",
         "", 0},
        {"\xEF\xBB\xBF"
         R"({"type":"progress","percent":5})",
         "Invalid engine response", "", 0},
        // Nothing refuses a repeated key here: the later value counts.
        {R"({"type":"error","type":"progress","percent":5})", {}, "Applying blur…", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        // A fresh Desktop and EventProgress per case keep one case's phase from showing in the
        // next.
        Desktop desktop;
        EventProgress seen;
        auto handled = handle_event_line(desktop, c.line, seen);
        if (c.sentence) {
            ASSERT_FALSE(handled);
            EXPECT_EQ(handled.error(), *c.sentence);
            continue;
        }
        ASSERT_TRUE(handled) << handled.error();
        auto state = desktop.inner.lock();
        EXPECT_EQ((*state)->phase, c.phase);
        EXPECT_EQ((*state)->progress, c.progress);
    }
}

// complete counts detections only when the value is a non-negative integer: -1, 2.0 and a missing
// key all leave 0. An extra key such as frames is ignored.
TEST(HandleEventLine, KeepsCompleteAndCutsErrorsTo240Characters) {
    Desktop desktop;
    EventProgress seen;
    struct Case {
        const char* line;
        std::uint64_t detections;
    };
    for (auto c :
         {Case{R"({"type":"complete","frames":1,"detections":3})", 3},
          Case{R"({"type":"complete","detections":-1})", 0},
          Case{R"({"type":"complete","detections":2.0})", 0}, Case{R"({"type":"complete"})", 0}}) {
        SCOPED_TRACE(c.line);
        // Resetting seen proves complete_seen anew for each case.
        seen = {};
        ASSERT_TRUE(handle_event_line(desktop, c.line, seen));
        EXPECT_TRUE(seen.complete_seen);
        EXPECT_EQ(seen.detections, c.detections);
    }
    std::string message;
    // The loop builds 300 two-byte characters, 600 bytes in all. Cutting to 240 characters keeps
    // 480 bytes, so the cut counts characters, not bytes, and splits none.
    for (int i = 0; i < 300; ++i) message += "é";
    auto failed =
        handle_event_line(desktop, R"({"type":"error","message":")" + message + "\"}", seen);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), message.substr(0, 480));  // 240 characters of two bytes
}

TEST(FinalStatusText, PrefersAreasThenFaces) {
    Edits plain{0, {}, "original", false, false, false, {}};
    Edits faces = plain;
    faces.detect_faces = true;
    Edits area = faces;
    area.regions.push_back(Region{"circle", 0, 0, 0.5});
    // A selected area wins over face detection whatever the count, here 5. With faces on, 0
    // detections warns and a positive count reports "Finished". With neither set, the plain
    // sentence is used.
    EXPECT_EQ(final_status_text(area, 5), "Selected area applied · review before exporting");
    EXPECT_EQ(final_status_text(faces, 0), "No faces detected · review the result carefully");
    EXPECT_EQ(final_status_text(faces, 2), "Finished · review your export before sharing");
    EXPECT_EQ(final_status_text(plain, 0), "Your edit is ready · review before exporting");
}

TEST(JobLine, IsCompactInByteOrderWithALineFeed) {
    Edits edits{1, {}, "original", false, true, false, {}};
    // Keys at both levels are sorted, with no spaces. The start of 1 is written as 1.0, and a
    // missing end as null. The non-ASCII bytes of the output path are written as they are, not
    // escaped, and the line ends in one line feed.
    EXPECT_EQ(
        job_line(edits, "/tmp/sablo-a/input.png", "blur", "/tmp/sablo-a/résult.png"),
        R"({"edits":{"crop":"original","detect_faces":true,"end":null,"mute":false,)"
        R"("regions":[],"remove_silence":false,"start":1.0},"input":"/tmp/sablo-a/input.png",)"
        R"("mode":"blur","output":"/tmp/sablo-a/résult.png"})"
        "\n");
}

// run_task against a worker, in a temporary folder of its own.
class RunTest : public ::testing::Test {
  protected:
    RunTest() {
        // TMPDIR is process-wide. The old value is kept so the destructor can restore or unset it,
        // and each run's private folder lands under dir/tmp, where private_folders_left looks.
        if (const char* previous = std::getenv("TMPDIR")) previous_tmpdir_ = previous;
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        std::filesystem::create_directories(dir / "tmp");
        t.sign_in_for(1h);
        photo = dir.write("in/photo.png", testing::make_png(64, 48));
        t.platform.queue_picked_path(photo);
        // Every run starts from this photo, already selected.
        EXPECT_TRUE(select_input(t.app));
    }
    ~RunTest() override {
        if (previous_tmpdir_) {
            ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    // Builds the arguments run_task takes: the mode, plus edits starting at 0 with no end, the
    // original crop and no mute or silence removal. Only the face flag, the regions and the mode
    // can be changed.
    static json arguments(bool faces = false, json regions = json::array(),
                          std::string mode = "blur") {
        return {{"mode", mode},
                {"edits",
                 {{"start", 0},
                  {"end", nullptr},
                  {"crop", "original"},
                  {"mute", false},
                  {"detect_faces", faces},
                  {"remove_silence", false},
                  {"regions", regions}}}};
    }
    // A worker that reads the job, sends `events` (a file) and exits with `code`, or ends by
    // the signal -`code` when that is negative.
    void use_worker(std::string_view events, int code = 0, bool output = true) {
        auto file = dir.write("events.txt", events);
        // The worker is a shell script. It reads the job line, then cats the events file as its
        // output. It can also create an empty result.png in its working folder before exiting.
        std::string body = "read job\n/bin/cat '" + file.string() + "'\n";
        if (output) body += ": > result.png\n";
        body +=
            code < 0 ? "kill -" + std::to_string(-code) + " $$" : "exit " + std::to_string(code);
        t.platform.resources = testing::fake_bundle(dir, body);
    }
    Reply run(const json& args = arguments()) { return run_task(t.app, args); }
    std::string sentence(const Reply& reply) { return reply ? "ok" : reply.error(); }
    DesktopState& state() {
        // Any lock held from an earlier call is dropped before a new one is taken, so chained
        // calls such as state().phase followed by state().progress each lock afresh. The returned
        // reference lives as long as the held lock. Tests call release() before calling into the
        // app again.
        held_.reset();
        auto lock = t.desktop.inner.lock();
        held_.emplace(std::move(lock.value()));
        return **held_;
    }
    void release() { held_.reset(); }
    // A failed run must remove its private folder and leave tmp empty.
    bool private_folders_left() { return !std::filesystem::is_empty(dir / "tmp"); }

    TempDir dir;
    testing::TestApp t;
    std::filesystem::path photo;

  private:
    std::optional<Guarded<DesktopState>::Lock> held_;
    std::optional<std::string> previous_tmpdir_;
};

TEST_F(RunTest, EventStreamsEndWithTheirSentence) {
    const std::string complete = "{\"type\":\"complete\",\"detections\":0}\n";
    // head plus spaces plus the line feed comes to exactly `bytes`. For 4096, that is 4096 minus
    // the head's length minus 1 spaces.
    auto line_of = [](std::size_t bytes) {  // a phase event padded to `bytes` with its line feed
        std::string head = R"({"type":"phase","phase":"applying_blur"})";
        return head + std::string(bytes - head.size() - 1, ' ') + "\n";
    };
    auto last_line_of = [&](std::size_t bytes) {  // `complete` padded to `bytes`, no line feed
        // Drops the line feed of complete and pads it with spaces to exactly `bytes`. So the
        // last-line cases hit the same 4096-byte limit without a feed.
        return complete.substr(0, complete.size() - 1) +
               std::string(bytes - complete.size() + 1, ' ');
    };
    struct Case {
        const char* what;
        std::string events;
        int code;
        bool output;
        const char* sentence;
    };
    // Success needs a complete event, exit code 0 and a result.png. A kill after complete, code 1
    // or no output each give "did not complete". A line of 4096 bytes, counting its line feed when
    // there is one, is read, and 4097 is refused. A blank line is refused, not skipped, and 10000
    // bytes with no line feed overrun the limit.
    const Case cases[] = {
        {"success", complete, 0, true, "ok"},
        {"line of 4096 bytes", line_of(4096) + complete, 0, true, "ok"},
        {"last line without a line feed", complete.substr(0, complete.size() - 1), 0, true, "ok"},
        {"line of 4097 bytes", line_of(4097) + complete, 0, true, "Invalid engine response"},
        {"last line of 4096 bytes without a line feed", last_line_of(4096), 0, true, "ok"},
        {"last line of 4097 bytes without a line feed", last_line_of(4097), 0, true,
         "Invalid engine response"},
        {"10,000 bytes of garbage", std::string(10000, '\x9c'), 0, true, "Invalid engine response"},
        {"killed after complete", complete, -SIGKILL, true, "Local processing did not complete"},
        {"blank line", "\n" + complete, 0, true, "Invalid engine response"},
        {"error event",
         R"({"type":"error","message":"This video has no frames."})"
         "\n",
         1, false, "This video has no frames."},
        {"unknown phase",
         R"({"type":"phase","phase":"x"})"
         "\n" +
             complete,
         0, true, "Unable to finish this video. Please try again."},
        {"no complete",
         R"({"type":"progress","percent":5})"
         "\n",
         0, true, "Local processing did not complete"},
        {"complete, then code 1", complete, 1, true, "Local processing did not complete"},
        {"complete, no output", complete, 0, false, "Local processing did not complete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use_worker(c.events, c.code, c.output);
        auto reply = run();
        EXPECT_EQ(sentence(reply), c.sentence);
        // Success leaves the final status text with progress 100. Any failure leaves "Task could
        // not be completed" with progress 0.
        EXPECT_EQ(state().phase, reply ? "Your edit is ready · review before exporting"
                                       : "Task could not be completed");
        EXPECT_EQ(state().progress, reply ? 100 : 0);
        EXPECT_EQ(state().result.has_value(), reply.has_value());
        // The lock is released before the next case's run.
        release();
        if (!reply) {
            EXPECT_FALSE(private_folders_left());
        }
        EXPECT_FALSE(t.desktop.running.load());
        EXPECT_FALSE(t.desktop.action.held());
    }
}

TEST_F(RunTest, TheRealWorkerProcessesAPhotoWithAnArea) {
    // The real worker draws a square area on the 64x48 photo.
    t.platform.resources = testing::real_bundle();
    auto reply =
        run(arguments(false, json::parse(R"([{"shape":"square","x":0.1,"y":0.1,"size":0.5}])")));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(state().phase, "Selected area applied · review before exporting");
    ASSERT_TRUE(state().result && state().work_dir && state().result_preview);
    auto folder = state().work_dir->path();
    EXPECT_EQ(*state().result, folder / "result.png");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    // The work folder holds exactly the copied input, a lock file and the result.
    EXPECT_EQ(names, (std::vector<std::string>{"input.png", "lock", "result.png"}));
    std::string preview = *state().result_preview;
    release();
    auto reported = status(t.app).value();
    EXPECT_EQ(reported["hasResult"], true);
    EXPECT_EQ(reported["resultPreview"], preview);
    auto slots = t.media.slots.lock();
    EXPECT_TRUE((*slots)->input && (*slots)->result);

    // The next run removes this folder at its start, whether it succeeds or not.
    slots.reset();
    use_worker("", 1);
    EXPECT_EQ(sentence(run()), "Local processing did not complete");
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(status(t.app).value()["resultPreview"], json());
}

TEST_F(RunTest, TheRealWorkersErrorEventBecomesTheReply) {
    t.platform.resources = testing::real_bundle();
    // Here the region is given in a different form at 0.9, 0.9 with size 0.5. The real worker's
    // error message reaches the reply word for word.
    auto reply = run(arguments(false, json::parse(R"([["square",0.9,0.9,0.5]])")));
    EXPECT_EQ(sentence(reply), "The selected area extends outside the media. Draw it again.");
    EXPECT_EQ(state().phase, "Task could not be completed");
    release();
    EXPECT_FALSE(private_folders_left());
}

TEST_F(RunTest, ACorruptedWorkerFolderIsRefusedBeforeItRuns) {
    auto copy = dir / "copy";
    std::filesystem::create_directories(copy);
    std::filesystem::copy(testing::real_bundle() / "resources", copy / "resources",
                          std::filesystem::copy_options::recursive);
    t.platform.resources = copy;
    // The untouched copy runs once, showing it is a working bundle before it is changed.
    ASSERT_EQ(sentence(run()), "ok");
    // Appending one byte changes the worker file's content. The run refuses before starting it and
    // leaves no private folder.
    std::ofstream(copy / "resources/worker/sablo-worker", std::ios::app) << '\0';
    EXPECT_EQ(sentence(run()), "Engine verification failed. Reinstall Sablo.");
    EXPECT_FALSE(private_folders_left());
    t.platform.resources.reset();
    EXPECT_EQ(sentence(run()), "Unable to locate app resources");
}

TEST_F(RunTest, AWorkerThatCannotStartIsReported) {
    t.platform.resources = testing::fake_bundle(dir, "exit 0");
    // With read permission only, the script cannot be executed, so the start itself fails.
    std::filesystem::permissions(*t.platform.resources / "resources/worker/sablo-worker",
                                 std::filesystem::perms::owner_read);
    EXPECT_EQ(sentence(run()), "Unable to start the local engine");
    EXPECT_FALSE(private_folders_left());
}

// The id the stand-in worker wrote to `pid_file`, once its whole line is there: the shell
// makes the file before it writes into it.
pid_t announced_pid(const std::filesystem::path& pid_file) {
    // Polls every 10 ms with no time limit. It reads only once the line feed is there, since an
    // empty or partial file could make stoi throw or give a wrong id.
    for (;;) {
        std::error_code missing;
        if (std::filesystem::exists(pid_file, missing)) {
            const std::string line = testing::read_file(pid_file);
            if (line.ends_with('\n')) return std::stoi(line);
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Whether the process whose id the worker wrote to `pid_file` still exists.
bool still_running(const std::filesystem::path& pid_file) {
    // Signal 0 only checks that the process exists. Any error other than ESRCH, such as a refused
    // permission, still means it does.
    return ::kill(announced_pid(pid_file), 0) == 0 || errno != ESRCH;
}

TEST_F(RunTest, CancelKillsTheWorker) {
    const struct {
        // One worker sits blocked in sleep, and the other floods progress lines. Both must be
        // stopped by the cancel.
        const char* what;
        const char* tail;
    } workers[] = {
        {"a quiet worker", "exec /bin/sleep 30"},
        // Progress without a pause: the reader never waits long enough to time out.
        {"a worker that never goes quiet",
         "while :; do echo '{\"type\":\"progress\",\"percent\":1.0}'; done"},
    };
    // Starts a stand-in worker that announces itself, then goes on with `tail`; cancels 100 ms in.
    const auto run_and_cancel = [&](const std::filesystem::path& pid_file, std::string_view tail) {
        t.platform.resources = testing::fake_bundle(
            dir, "read job\necho $$ > '" + pid_file.string() +
                     "'\necho '{\"type\":\"phase\",\"phase\":\"finding_faces\"}'\n" +
                     std::string(tail));
        // Waiting for the pid file means the worker is running, so the cancel lands on the worker
        // and not on an earlier step.
        std::thread canceller([&] {
            while (!std::filesystem::exists(pid_file)) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(100ms);
            cancel_task(t.app);
        });
        auto reply = run(arguments(true));
        // The thread is joined before returning, since it captures locals of this lambda.
        canceller.join();
        return reply;
    };
    for (const auto& worker : workers) {
        SCOPED_TRACE(worker.what);
        auto pid_file = dir / "pid";
        std::filesystem::remove(pid_file);
        auto reply = run_and_cancel(pid_file, worker.tail);
        EXPECT_EQ(sentence(reply), "Task cancelled or exceeded the one-hour limit.");
        EXPECT_EQ(state().phase, "Task cancelled");
        release();
        // The cancel flag is still set after the run has returned.
        EXPECT_TRUE(t.desktop.cancel.load());
        EXPECT_FALSE(still_running(pid_file));
        EXPECT_FALSE(private_folders_left());
    }
}

TEST_F(RunTest, AWorkerPastTheHourIsStopped) {
    auto pid_file = dir / "pid";
    t.platform.resources = testing::fake_bundle(
        dir, "read job\necho $$ > '" + pid_file.string() + "'\nexec /bin/sleep 30");
    // The clock moves on until the run returns: a step taken before the run reads its start
    // time would be lost.
    std::atomic<bool> returned{false};
    std::thread clock([&] {
        while (!std::filesystem::exists(pid_file)) std::this_thread::sleep_for(10ms);
        while (!returned.load()) {
            // 3601 s is one second past the hour, so a single step after the run has read its
            // start time is enough.
            t.platform.advance(3601s);
            std::this_thread::sleep_for(50ms);
        }
    });
    auto reply = run();
    returned.store(true);
    clock.join();
    EXPECT_EQ(sentence(reply), "Task cancelled or exceeded the one-hour limit.");
    // Passing the hour gives the same reply as a cancel but a different phase.
    EXPECT_EQ(state().phase, "Task could not be completed");
    release();
    EXPECT_FALSE(still_running(pid_file));
}

TEST_F(RunTest, AWorkerThatClosesItsOutputButKeepsRunningIsKilled) {
    auto pid_file = dir / "pid";
    t.platform.resources = testing::fake_bundle(
        dir, "read job\necho $$ > '" + pid_file.string() +
                 "'\necho '{\"type\":\"complete\",\"detections\":0}'\n: > result.png\n"
                 "exec 1>&-\nexec /bin/sleep 30");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sentence(run()), "Local engine did not exit");
    // Before killing, the run waited at least 5 s for the worker to exit.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(still_running(pid_file));
    EXPECT_FALSE(private_folders_left());
}

TEST_F(RunTest, TheWorkerGetsOnlyItsThreeVariablesAndTheJob) {
    auto seen = dir / "seen";
    // `set` lists every shell variable, so anything passed in would show. The file also gets the
    // job line and the worker's working folder from pwd.
    t.platform.resources = testing::fake_bundle(
        dir, "read job\n(set; echo \"$job\"; pwd) > '" + seen.string() +
                 "'\necho '{\"type\":\"complete\",\"detections\":2}'\n: > result.png");
    ::setenv("SABLO_SECRET_FROM_DESKTOP", "1", 1);
    ASSERT_EQ(sentence(run(arguments(true))), "ok");
    ::unsetenv("SABLO_SECRET_FROM_DESKTOP");
    EXPECT_EQ(state().phase, "Finished · review your export before sharing");
    auto folder = state().work_dir->path();
    release();
    std::string text = testing::read_file(seen);
    EXPECT_NE(text.find("OMP_NUM_THREADS='2'"), std::string::npos) << text;
    EXPECT_NE(text.find("OPENBLAS_NUM_THREADS='2'"), std::string::npos);
    EXPECT_NE(text.find("ORT_DISABLE_TELEMETRY='1'"), std::string::npos);
    EXPECT_EQ(text.find("SABLO_SECRET_FROM_DESKTOP"), std::string::npos);
    EXPECT_EQ(text.find("HOME="), std::string::npos);
    EXPECT_NE(text.find(R"(,"input":")" + (folder / "input.png").string() + R"(","mode":"blur")"),
              std::string::npos);
    // pwd on its own line shows the worker runs inside the run's private folder.
    EXPECT_NE(text.find("\n" + folder.string() + "\n"), std::string::npos);
}

TEST_F(RunTest, TheRunsFilesAreTheUsersAloneWhateverTheUmask) {
    // Under umask 022, new folders would be 0755 and new files 0644. The checks below demand 0700
    // and 0600.
    const mode_t previous = ::umask(022);
    use_worker("{\"type\":\"complete\",\"detections\":0}\n");
    auto reply = run();
    ::umask(previous);
    ASSERT_EQ(sentence(reply), "ok");
    auto folder = state().work_dir->path();
    release();
    auto mode_of = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        // 07777 keeps the setuid, setgid and sticky bits, so those must be clear as well.
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "input.png"), 0600u);
    EXPECT_EQ(mode_of(folder / "result.png"), 0600u);  // made by the worker
}

TEST_F(RunTest, ARelativeTemporaryFolderIsMadeAbsolute) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ::setenv("TMPDIR", "tmp", 1);
    t.platform.resources = testing::real_bundle();
    auto reply =
        run(arguments(false, json::parse(R"([{"shape":"square","x":0.1,"y":0.1,"size":0.5}])")));
    // The working folder is restored before any assertion, so a failure cannot leave it changed.
    std::filesystem::current_path(previous);
    ASSERT_EQ(sentence(reply), "ok");
    EXPECT_EQ(state().work_dir->path().parent_path(), dir / "tmp");
}

TEST_F(RunTest, TheWorkerSeesOnlyItsThreeStandardDescriptors) {
    auto pid_file = dir / "pid";
    t.platform.resources = testing::fake_bundle(
        dir, "read job\necho $$ > '" + pid_file.string() + "'\nexec /bin/sleep 30");
    // What a library of the desktop leaves open without close-on-exec.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    std::vector<std::string> seen;
    std::thread look([&] {
        auto proc = "/proc/" + std::to_string(announced_pid(pid_file));
        // The shell's own descriptors go with the exec.
        std::error_code unreadable;
        // Tries up to 500 times, 10 ms apart, until the process image is sleep.
        for (int i = 0; i < 500; ++i) {
            if (std::filesystem::read_symlink(proc + "/exe", unreadable).filename() == "sleep")
                break;
            std::this_thread::sleep_for(10ms);
        }
        // The loader holds a library's descriptor for a moment after the exec: take a listing
        // that stays the same a little while.
        auto list = [&] {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
                names.push_back(entry.path().filename());
            }
            std::sort(names.begin(), names.end());
            return names;
        };
        seen = list();
        // Lists again up to 100 times, 20 ms apart, until two listings in a row match.
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(20ms);
            auto again = list();
            if (again == seen) break;
            seen = std::move(again);
        }
        // The cancel ends the sleeping worker, so run() returns and the thread can be joined.
        cancel_task(t.app);
    });
    auto reply = run();
    look.join();
    ::close(leaked);
    EXPECT_EQ(sentence(reply), "Task cancelled or exceeded the one-hour limit.");
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(RunTest, ASuccessfulRunForgetsTheLastExportAndAFailedOneKeepsIt) {
    state().saved = "/home/me/exported.png";
    release();
    // A failed run keeps the path of the last export, and a successful one clears it.
    use_worker("", 1);
    ASSERT_EQ(sentence(run()), "Local processing did not complete");
    EXPECT_EQ(state().saved, "/home/me/exported.png");
    release();
    use_worker("{\"type\":\"complete\",\"detections\":0}\n");
    ASSERT_EQ(sentence(run()), "ok");
    EXPECT_EQ(state().saved, std::nullopt);
}

TEST_F(RunTest, ACancelWhileTheInputIsCopiedStopsBeforeTheWorker) {
    auto started = dir / "started";
    t.platform.resources =
        testing::fake_bundle(dir, "read job\n: > '" + started.string() + "'\nexit 0");
    // The hook cancels from inside the run, before the worker starts. The worker's started file
    // must never appear.
    t.platform.set_resource_hook([&] { cancel_task(t.app); });
    auto reply = run();
    // Clearing the hook keeps later runs from being cancelled.
    t.platform.set_resource_hook({});
    EXPECT_EQ(sentence(reply), "Task cancelled");
    EXPECT_EQ(state().phase, "Task cancelled");
    release();
    EXPECT_FALSE(std::filesystem::exists(started));
    EXPECT_FALSE(private_folders_left());
}

// What this process has written through write calls so far, by all of its threads.
std::uint64_t bytes_written() {
    // The wchar field of /proc/self/io counts bytes passed to write calls. Fields are read as name
    // and value pairs until it turns up, and 0 is returned if it never does.
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "wchar:") return value;
    }
    return 0;
}

// The chosen file swapped for a large one that the copy would take long over: a cancel that
// comes as the copy starts ends it there, with almost nothing of the file written.
TEST_F(RunTest, ACancelStopsTheInputCopyWithoutCopyingTheFile) {
    // A full copy would write 1 GiB. Staying under 64 MiB shows the copy stopped almost at once.
    std::filesystem::resize_file(photo, 1ULL << 30);  // sparse
    auto started = dir / "started";
    t.platform.resources =
        testing::fake_bundle(dir, "read job\n: > '" + started.string() + "'\nexit 0");
    t.platform.set_resource_hook([&] { cancel_task(t.app); });
    const std::uint64_t before = bytes_written();
    auto reply = run();
    const std::uint64_t written = bytes_written() - before;
    t.platform.set_resource_hook({});
    EXPECT_EQ(sentence(reply), "Task cancelled");
    EXPECT_EQ(state().phase, "Task cancelled");
    release();
    EXPECT_LT(written, 64u << 20) << "the copy went on after the cancel";
    EXPECT_FALSE(std::filesystem::exists(started));
    EXPECT_FALSE(private_folders_left());
}

TEST_F(RunTest, AnInputSwappedForAPipeFailsAtOnceAndLeavesTheAppFree) {
    use_worker("{\"type\":\"complete\",\"detections\":0}\n");
    std::filesystem::remove(photo);
    // The photo is replaced by a FIFO, which would block a plain open for reading.
    ASSERT_EQ(::mkfifo(photo.c_str(), 0600), 0);
    auto reply = testing::without_waiting_on(photo, [&] { return run(); });
    EXPECT_EQ(sentence(reply), "Choose a regular file");
    EXPECT_FALSE(t.desktop.running.load());
    EXPECT_FALSE(private_folders_left());
    // Nothing is left holding the guard: the next action starts, and the window closes.
    std::filesystem::remove(photo);
    // A real photo at the same path lets the next run succeed. This shows no lock or running flag
    // was left behind.
    dir.write("in/photo.png", testing::make_png(64, 48));
    EXPECT_EQ(sentence(run()), "ok");
    EXPECT_FALSE(handle_close_request(t.app));
}

TEST(ChildProcess, TheWorkerEndsWithTheDesktop) {
    // This process adopts the orphaned worker, so it can see how that ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The pipe carries the worker's id from the forked child back to this process.
    int pids[2];
    ASSERT_EQ(::pipe(pids), 0);
    pid_t desktop = ::fork();
    ASSERT_GE(desktop, 0);
    // The child plays the desktop. It starts sleep through ChildProcess, reports the id (or -1 on
    // failure) and waits until it is killed.
    if (desktop == 0) {
        ChildProcess::Spec spec;
        spec.program = "/bin/sleep";
        spec.arguments = {"30"};
        auto worker = ChildProcess::start(spec);
        pid_t pid = worker ? worker->pid() : -1;
        (void)!::write(pids[1], &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    ::close(pids[1]);
    pid_t worker = -1;
    ASSERT_EQ(::read(pids[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
    ::close(pids[0]);
    ASSERT_GT(worker, 0);
    ::kill(desktop, SIGKILL);  // nothing of the desktop's own clean-up runs
    ASSERT_EQ(::waitpid(desktop, nullptr, 0), desktop);
    int status = 0;
    pid_t ended = 0;
    // Polls for up to about 5 s without blocking.
    for (int i = 0; i < 500 && ended == 0; ++i) {
        ended = ::waitpid(worker, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(10ms);
    }
    // A worker still alive is killed, so the test leaves no process behind.
    if (ended == 0) ::kill(worker, SIGKILL);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(ended, worker);
    // The worker must have ended by SIGKILL, though nothing in the test sends it one.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace sablo
