// The face pass inside the real sablo-worker: a job line on a photo, its events, its output, and
// the model check before any media is opened. Each test runs a private copy of the worker folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The worker folder comes from the build. Fixture tests copy it, while WorkerFolder inspects it
// where it is.
const fs::path kWorkerDir = SABLO_WORKER_DIR;
const fs::path kAstronaut = SABLO_SOURCE_DIR "/tests/data/astronaut.png";
const fs::path kRocket = SABLO_SOURCE_DIR "/tests/data/rocket.jpg";
constexpr const char* kModelName = "face_detection_yunet_2023mar.onnx";

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, not an error,
// so a failed spawn shows up as no events.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits on line feeds and drops them. A final line feed adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct RunResult {
    // The worker's exit code, or -1 if it could not be started or did not exit normally.
    int status = -1;
    std::vector<std::string> events;
    std::string errors;  // standard error
};

class FacesInWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own random-named folder holding a copy of the worker, its libraries
        // and the one model. A test can then delete or spoil those copies without touching the
        // build's folder.
        root_ = fs::temp_directory_path() /
                ("sablo-faces-worker-" + std::to_string(std::random_device{}()));
        worker_ = root_ / "worker";
        task_ = root_ / "sablo-task";
        // copy_file does not create parent folders, so lib and models must exist before the copies
        // below.
        fs::create_directories(worker_ / "lib");
        fs::create_directories(worker_ / "models");
        fs::create_directories(task_);
        fs::copy_file(kWorkerDir / "sablo-worker", worker_ / "sablo-worker");
        for (const auto& library : fs::directory_iterator(kWorkerDir / "lib")) {
            fs::copy_file(library.path(), worker_ / "lib" / library.path().filename());
        }
        fs::copy_file(kWorkerDir / "models" / kModelName, model());
    }
    // Deletes the whole private folder. RefusesABrokenModelBeforeOpeningTheMedia also calls this
    // directly, with SetUp, to start each case from a fresh copy.
    void TearDown() override { fs::remove_all(root_); }

    fs::path model() const { return worker_ / "models" / kModelName; }
    fs::path library(const char* name) const { return worker_ / "lib" / name; }

    // Copies `source` into the task folder as input.<ext> and runs one job on it.
    RunResult run(const fs::path& source, const std::string& ext, const std::string& edits,
                  const std::string& mode = "blur") {
        // overwrite_existing lets one fixture run several jobs on the same input name.
        fs::copy_file(source, input(ext), fs::copy_options::overwrite_existing);
        // The job is one JSON object ending in a single line feed. `edits` is pasted in as raw
        // JSON text, so callers pass "null" or an object literal.
        const std::string job = R"({"edits":)" + edits + R"(,"input":")" + input(ext).string() +
                                R"(","mode":")" + mode + R"(","output":")" + output().string() +
                                "\"}\n";
        std::ofstream(root_ / "job") << job;
        return spawn();
    }

    fs::path input(const std::string& ext) const { return task_ / ("input." + ext); }
    fs::path output() const { return task_ / "result.png"; }

  private:
    // The worker's standard input is the job file, and its standard output and error go to files
    // truncated on each run. The events are the output's lines.
    RunResult spawn() const {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (root_ / "job").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (root_ / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (root_ / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string program = (worker_ / "sablo-worker").string();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        // The worker gets only this one variable in its environment, so none of the test's own
        // settings reach it. It must find its libraries through its own runpath, which
        // WorkerFolder checks.
        char* envp[] = {const_cast<char*>("ORT_DISABLE_TELEMETRY=1"), nullptr};
        pid_t pid = -1;
        RunResult result;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp) == 0) {
            waitpid(pid, &result.status, 0);
            // A worker killed by a signal becomes -1, so a crash cannot pass as exit code 0 or 1.
            result.status = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        result.events = lines_of(slurp(root_ / "out"));
        result.errors = slurp(root_ / "err");
        return result;
    }

    // root_ is the private folder; worker_ holds the copied worker, and task_ holds the input and
    // result.png.
    fs::path root_, worker_, task_;
};

// "null" edits leave every option at its default, and the blur test shows that faces are searched
// for then. kNoFaces spells out every option, with detect_faces false.
constexpr const char* kDefaults = "null";
constexpr const char* kNoFaces =
    R"({"crop":"original","detect_faces":false,"end":null,"mute":false,"regions":[],)"
    R"("remove_silence":false,"start":0})";

TEST_F(FacesInWorker, BlursTheFaceOfAPhotoAndCountsIt) {
    const RunResult r = run(kAstronaut, "png", kDefaults);
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.front(), R"({"type":"phase","phase":"finding_faces"})");
    EXPECT_EQ(r.events.back(),
              R"({"type":"complete","frames":1,"detections":1,"frames_without_faces":0})");
    EXPECT_EQ(r.errors, "");

    const cv::Mat before = cv::imread(kAstronaut.string(), cv::IMREAD_COLOR);
    const cv::Mat after = cv::imread(output().string(), cv::IMREAD_COLOR);
    ASSERT_EQ(after.size(), before.size());
    // The face (about 180..270 x 70..180) changes; the flag in the far corner does not.
    EXPECT_GT(cv::norm(after(cv::Rect(200, 100, 50, 60)), before(cv::Rect(200, 100, 50, 60)),
                       cv::NORM_L1),
              50.0 * 60 * 3);
    // NORM_INF of zero means not a single value in the left 80 by 400 strip changed; PNG output
    // makes exact equality possible.
    EXPECT_EQ(
        cv::norm(after(cv::Rect(0, 0, 80, 400)), before(cv::Rect(0, 0, 80, 400)), cv::NORM_INF), 0);
}

// The image codecs are a module of their own; a folder without it fails the photo cleanly.
TEST_F(FacesInWorker, APhotoWithoutTheCodecsModuleFailsWithoutOutput) {
    // The photo codecs load only when a photo is processed, so this job starts and then fails with
    // the generic media sentence. It leaves no result file.
    fs::remove(library("libsablo_photo_codecs.so"));
    const RunResult r = run(kAstronaut, "png", kNoFaces);
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back(), R"({"type":"error","message":"Unable to process this media. )"
                               R"(Check the file format and available disk space."})");
    EXPECT_FALSE(fs::exists(output()));
}

TEST_F(FacesInWorker, APhotoWithoutFacesKeepsItsPixels) {
    // With no face found, the PNG output must equal the decoded JPEG value for value, even in
    // solid mode.
    const RunResult r = run(kRocket, "jpg", kDefaults, "solid");
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.events.back(),
              R"({"type":"complete","frames":1,"detections":0,"frames_without_faces":1})");
    const cv::Mat before = cv::imread(kRocket.string(), cv::IMREAD_COLOR);
    const cv::Mat after = cv::imread(output().string(), cv::IMREAD_COLOR);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(cv::norm(after, before, cv::NORM_INF), 0);
}

// The model is checked before the input is opened: a broken picture still gets the model's
// sentence, and nothing is left behind.
TEST_F(FacesInWorker, RefusesABrokenModelBeforeOpeningTheMedia) {
    // The lambdas capture nothing, so each converts to this plain function pointer.
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& model);
    };
    const Case cases[] = {
        {"missing", [](const fs::path& m) { fs::remove(m); }},
        {"a link to a good copy",
         [](const fs::path& m) {
             // The model's bytes are left intact and only a link stands in its place, yet the
             // worker must still refuse it.
             fs::rename(m, m.string() + ".real");
             fs::create_symlink(m.string() + ".real", m);
         }},
        {"one byte longer", [](const fs::path& m) { std::ofstream(m, std::ios::app) << '\0'; }},
        {"altered",
         [](const fs::path& m) {
             // Flips the lowest bit of the byte at offset 1000, which keeps the length but changes
             // the content.
             std::fstream f(m, std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(1000);
             const char byte = static_cast<char>(f.get());
             f.seekp(1000);
             f.put(static_cast<char>(byte ^ 1));
         }},
    };
    // The broken picture lives outside the private folder, so it survives the TearDown and SetUp
    // inside the loop.
    const fs::path broken_picture = fs::temp_directory_path() / "sablo-faces-broken.png";
    std::ofstream(broken_picture) << "not a picture";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an unspoiled copy, and the fixture's own TearDown removes the last
        // one.
        TearDown();
        SetUp();
        c.spoil(model());
        const RunResult r = run(broken_picture, "png", kDefaults);
        EXPECT_EQ(r.status, 1);
        // Exactly two events: the worker stops at the model error instead of going on to report
        // the broken picture.
        ASSERT_EQ(r.events.size(), 2u);
        EXPECT_EQ(
            r.events[1],
            R"({"type":"error","message":"Face model verification failed. Reinstall Sablo."})");
        EXPECT_FALSE(fs::exists(output()));
        // The failure is reported only as an event line; nothing is written to standard error.
        EXPECT_EQ(r.errors, "");
    }
    fs::remove(broken_picture);
}

TEST_F(FacesInWorker, NeedsNoModelWhenFacesAreNotDetected) {
    // Without the model, a job with face detection off still completes. Both face counts are zero,
    // since no frame was searched.
    fs::remove(model());
    const RunResult r = run(kAstronaut, "png", kNoFaces);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.events.back(),
              R"({"type":"complete","frames":1,"detections":0,"frames_without_faces":0})");
}

}  // namespace

namespace {

// The runtime is found beside the program, and the folder holds only regular files and folders,
// so that its integrity manifest covers everything it loads.
TEST(WorkerFolder, FindsTheRuntimeBesideItAndHoldsNoLinks) {
    // Walks the build's worker folder itself; any symbolic link at any depth fails the test.
    for (const auto& entry : fs::recursive_directory_iterator(kWorkerDir)) {
        EXPECT_FALSE(entry.is_symlink()) << entry.path();
    }
    // symlink_status does not follow links, so the runtime and the model must be regular files
    // themselves.
    EXPECT_TRUE(
        fs::is_regular_file(fs::symlink_status(kWorkerDir / "lib" / "libonnxruntime.so.1")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kWorkerDir / "models" / kModelName)));

    // Reads the dynamic section with readelf. If the pipe cannot be opened, `dynamic` stays empty
    // and the checks below fail, printing it.
    const std::string command = "readelf -d '" + (kWorkerDir / "sablo-worker").string() + "'";
    std::string dynamic;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            dynamic.append(buffer, n);
        }
        ::pclose(pipe);
    }
    // The exact readelf line, spacing included, for a runpath of $ORIGIN/lib: the loader searches
    // the lib folder beside the binary.
    EXPECT_NE(dynamic.find("(RUNPATH)            Library runpath: [$ORIGIN/lib]"),
              std::string::npos)
        << dynamic;
    EXPECT_NE(dynamic.find("[libonnxruntime.so.1]"), std::string::npos);
    // The media libraries load only on their own path, from the modules beside the runtime.
    EXPECT_EQ(dynamic.find("libopencv_imgcodecs"), std::string::npos);
    EXPECT_EQ(dynamic.find("libavformat"), std::string::npos);
    // Each of the three modules must be present in lib as a regular file.
    for (const char* module :
         {"libsablo_photo_codecs.so", "libsablo_video.so", "libsablo_silence.so"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kWorkerDir / "lib" / module))) << module;
    }
}

}  // namespace
