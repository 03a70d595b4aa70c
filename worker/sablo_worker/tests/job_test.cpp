/*
 * Tests the job intake. read_job_line takes one line from a file descriptor, limited in size.
 * parse_job_line turns it into JSON, treating out-of-range numbers specially. validate_job checks
 * the fields in a fixed order and either returns a Job or throws a ProcessingError that carries
 * the sentence shown to the user. The tests compare those sentences exactly, so both the wording
 * and the order of the checks are part of what they pin down. The ValidateJob fixture builds real
 * files and links for the path checks.
 */
#include "job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "errors.h"
#include "sablo/strict_json.h"

namespace sablo::worker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Feeds `bytes` through a pipe to read_job_line; returns the line or the sentence, and what
// remained unread in the pipe.
struct LineResult {
    std::string line_or_sentence;
    std::string left_over;
};
// Closing the write end before reading lets read_job_line see end of file when no line feed comes.
// Afterwards the rest of the pipe is drained to show how much the reader consumed. All of `bytes`
// is written before anything is read, so the inputs must fit in the pipe's buffer.
LineResult read_through_pipe(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    LineResult result;
    try {
        result.line_or_sentence = read_job_line(fds[0]);
    } catch (const ProcessingError& e) {
        result.line_or_sentence = e.sentence();
    }
    char buffer[64];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.left_over.append(buffer, n);
    ::close(fds[0]);
    return result;
}

// 4095 spaces plus the line feed make exactly 4096 bytes, which are accepted. One more space is
// refused. Input that ends without a line feed, including empty input, is refused with the same
// sentence.
TEST(JobLine, LimitIsFourThousandNinetySixBytesWithTheLineFeed) {
    const std::string invalid = "Invalid task request.";
    const std::string exact = std::string(4095, ' ') + "\n";
    const std::string over = std::string(4096, ' ') + "\n";
    EXPECT_EQ(read_through_pipe(exact).line_or_sentence, exact);
    EXPECT_EQ(read_through_pipe(over).line_or_sentence, invalid);
    EXPECT_EQ(read_through_pipe("{}").line_or_sentence, invalid);
    EXPECT_EQ(read_through_pipe("").line_or_sentence, invalid);
    const LineResult first = read_through_pipe("{}\nmore");
    // The returned line keeps its line feed.
    EXPECT_EQ(first.line_or_sentence, "{}\n");
    EXPECT_EQ(first.left_over, "more");  // nothing after the line feed is read
}

// Each line below must fail with a plain runtime_error, never a ProcessingError. The cases are
// malformed JSON, a huge number inside otherwise invalid JSON, and a NUL byte after a complete
// value.
TEST(JobLine, NotJsonIsNoSentenceOfItsOwn) {
    // ProcessingError is a runtime_error too: only the other kind ends with the generic sentence.
    for (const std::string& line :
         {std::string("{mode}\n"), std::string("{\"start\":1e400\n"), std::string("[1e400,]\n"),
          std::string("[1]\0x\n", 6), std::string("[01e400]\n"), std::string("[1.e400]\n"),
          std::string("[-.5e400]\n")}) {
        SCOPED_TRACE(line);
        try {
            parse_job_line(line);
            ADD_FAILURE() << "parsed";
        } catch (const ProcessingError& e) {
            ADD_FAILURE() << "has a sentence: " << e.sentence();
        } catch (const std::runtime_error&) {
        }
    }
    // A well-formed line still parses, so the failures above come from the content and not from
    // the line form.
    EXPECT_TRUE(parse_job_line("[1]\n").is_array());
}

// Valid JSON whose number does not fit a double is out of its field's range.
TEST(JobLine, NumbersBeyondADoubleGetTheirFieldsSentence) {
    const std::string trim = "Choose a valid trim range.";
    const std::string area = "Invalid selected area.";
    // 400 nines form a whole number far beyond any double, with no exponent.
    const std::string huge_whole(400, '9');
    struct Case {
        std::string start, end, x;
        std::string sentence;
    };
    // Each case changes only start, end or the region's x. The expected sentence names the field
    // whose range was broken.
    const std::vector<Case> cases = {
        {"1e400", "null", "0.5", trim}, {"-1e400", "null", "0.5", trim},
        {"0", "1E+400", "0.5", trim},   {huge_whole, "null", "0.5", trim},
        {"0", "null", "1e400", area},   {"0", "null", "-1e999", area},
        {"1e-400", "null", "0.5", ""},  // too small for a double: zero, which is in range
    };
    for (const Case& c : cases) {
        const std::string line =
            R"({"mode":"blur","input":"/nowhere/in.png","output":"/nowhere/out.png","edits":{"start":)" +
            c.start + R"(,"end":)" + c.end +
            R"(,"crop":"original","mute":false,"detect_faces":false,"remove_silence":false,)"
            R"("regions":[{"x":)" +
            c.x + R"(,"y":0.5,"size":0.1,"shape":"circle"}]}})" + "\n";
        SCOPED_TRACE(line);
        std::string sentence;
        try {
            validate_job(parse_job_line(line));
        } catch (const ProcessingError& e) {
            sentence = e.sentence();
        }
        // The paths do not exist; a sentence about them means the edits passed.
        EXPECT_EQ(sentence,
                  c.sentence.empty() ? "Input must be a file smaller than 2 GB." : c.sentence);
    }
    // A string holding such a number stays as written.
    EXPECT_EQ(parse_job_line(R"(["1e400"])"
                             "\n"),
              json::array({"1e400"}));
}

// Only the last dot of the file name counts, and its case is kept. A leading dot, a trailing dot
// or a dot in a folder name gives no extension.
TEST(JobLine, Extensions) {
    struct Case {
        std::string path, extension;
    };
    const std::vector<Case> cases = {
        {"/a/b.png", ".png"}, {"/a/b.tar.MP4", ".MP4"}, {"/a/.png", ""},
        {"/a/b.", ""},        {"/a.b/c", ""},           {"/a/b..png", ".png"},
    };
    for (const Case& c : cases) EXPECT_EQ(extension_of(c.path), c.extension) << c.path;
}

class ValidateJob : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid and test name keep folders apart across parallel test processes. remove_all
        // clears anything an earlier crashed run left behind.
        dir_ = fs::temp_directory_path() /
               ("sablo-job-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "other");
        // Each input holds one byte, so it is not empty. empty.png has zero bytes, and exists.png
        // has four, which the first test checks again at its end.
        for (const char* name : {"in.png", "in.JPG", "in.MOV", "in.gif", "in.mp4"}) {
            std::ofstream(dir_ / name) << "x";
        }
        std::ofstream(dir_ / "empty.png");
        std::ofstream(dir_ / "exists.png") << "keep";
        // link.png points at a real file and dangling.png at a missing one: both must be refused
        // as links.
        fs::create_symlink(dir_ / "in.png", dir_ / "link.png");
        fs::create_symlink(dir_ / "nowhere.png", dir_ / "dangling.png");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The job has no "edits" key, which validation accepts and fills with defaults.
    json job(const std::string& input, const std::string& output) const {
        return {{"mode", "blur"}, {"input", path(input)}, {"output", path(output)}};
    }

    // Returns an empty string when the job passes. Exceptions other than ProcessingError are not
    // caught and fail the test.
    static std::string sentence_of(const json& value) {
        try {
            validate_job(value);
            return "";
        } catch (const ProcessingError& e) {
            return std::string(e.sentence());
        }
    }

    fs::path dir_;
};

TEST_F(ValidateJob, SentencesInOrder) {
    const std::string task = "Unsupported local task.";
    const std::string file = "Invalid local file.";
    const std::string local = "Choose local files.";
    const std::string size = "Input must be a file smaller than 2 GB.";
    const std::string destination =
        "The processing destination must be a new file in the private task folder.";
    const std::string format = "Unsupported file format.";
    const std::string output = "Invalid output format.";
    json capital = job("in.png", "out.png");
    capital["mode"] = "Blur";
    json extra = job("in.png", "out.png");
    extra["extra"] = 1;
    json no_mode = job("in.png", "out.png");
    no_mode.erase("mode");
    json number_input = job("in.png", "out.png");
    number_input["input"] = 5;
    json bad_edits_bad_path = job("in.png", "out.png");
    bad_edits_bad_path["input"] = "relative.png";
    bad_edits_bad_path["edits"] = json::object();
    json null_edits = job("in.png", "out.png");
    null_edits["edits"] = nullptr;
    json relative = job("in.png", "out.png");
    relative["input"] = "in.png";
    json nul_byte = job("in.png", "out.png");
    nul_byte["output"] = path("out.png") + std::string(1, '\0') + "x";
    json mode_number = job("in.png", "out.png");
    mode_number["mode"] = 1;

    struct Case {
        std::string name;
        json value;
        std::string sentence;
    };
    // The order of the checks shows in the mixed cases. "edits before paths" has both an empty
    // edits object and a relative input, yet gets the editing sentence, so edits are checked
    // first. Input extensions are matched without regard to case, output extensions are not, and a
    // photo must produce a photo and a video a video.
    const std::vector<Case> cases = {
        {"array", json::array(), task},
        {"capital mode", capital, task},
        {"mode a number", mode_number, task},
        {"fifth key", extra, task},
        {"no mode", no_mode, task},
        {"number input", number_input, file},
        {"edits before paths", bad_edits_bad_path, "Invalid editing options."},
        {"null edits", null_edits, ""},
        {"relative input", relative, local},
        {"NUL in a path", nul_byte, local},
        {"output a link", job("in.png", "dangling.png"), local},
        {"input a link", job("link.png", "out.png"), local},
        {"missing input", job("missing.png", "out.png"), size},
        {"empty input", job("empty.png", "out.png"), size},
        {"input a folder", job("other", "out.png"), size},
        {"existing output", job("in.png", "exists.png"), destination},
        {"other folder", job("in.png", "other/out.png"), destination},
        {"missing folder", job("in.png", "none/out.png"), destination},
        {"gif", job("in.gif", "out.png"), format},
        {"capital photo", job("in.JPG", "out.png"), ""},
        {"capital video", job("in.MOV", "out.mp4"), ""},
        {"capital output", job("in.png", "out.PNG"), output},
        {"photo to mp4", job("in.png", "out.mp4"), output},
        {"video to png", job("in.mp4", "out.png"), output},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sentence_of(c.value), c.sentence);
    }
    // Refusing an existing output must not have written to it: the file still holds its four
    // bytes.
    EXPECT_EQ(fs::file_size(dir_ / "exists.png"), 4u);
}

TEST_F(ValidateJob, DefaultsAndPathsUnchanged) {
    // An empty edits set means face detection is on and there is no trim end.
    const Job result = validate_job(job("in.png", "out.png"));
    EXPECT_EQ(result.input, path("in.png"));
    EXPECT_EQ(result.output, path("out.png"));
    EXPECT_EQ(result.mode, Mode::blur);
    EXPECT_TRUE(result.edits.detect_faces);
    EXPECT_FALSE(result.edits.end);
}

TEST_F(ValidateJob, InputSizeLimitIsInclusive) {
    // A file of exactly kMaxBytes passes and one byte more is refused. Each pass first truncates
    // big.mp4 to zero and then sets its size.
    for (auto [size, sentence] :
         {std::pair{kMaxBytes, ""},
          std::pair{kMaxBytes + 1, "Input must be a file smaller than 2 GB."}}) {
        { std::ofstream(dir_ / "big.mp4"); }
        fs::resize_file(dir_ / "big.mp4", size);  // sparse: no real disk use
        EXPECT_EQ(sentence_of(job("big.mp4", "out.mp4")), sentence) << size;
    }
}

TEST_F(ValidateJob, InputReachedThroughAFolderLinkResolvesToItsRealFolder) {
    // other/up is a link back to dir_, so other/up/in.png is really dir_/in.png.
    fs::create_directory_symlink(dir_, dir_ / "other" / "up");
    // The input's real folder is dir_, so the output must be there, not beside the link.
    EXPECT_EQ(sentence_of(job("other/up/in.png", "out.png")), "");
    EXPECT_EQ(sentence_of(job("other/up/in.png", "other/out.png")),
              "The processing destination must be a new file in the private task folder.");
}

}  // namespace
}  // namespace sablo::worker
