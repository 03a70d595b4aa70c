/*
 * Tests verify_engine on a worker folder built in a temp dir, with a manifest file beside it that
 * maps relative paths to lower-case SHA-256 hex digests. The cases cover manifest parsing, content
 * changes, extra files, links, unreadable files and a missing program; each maps to one of a few
 * sentences. worker_dir and worker_ready get small tests of their own.
 */
#include "main/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "main/testing/fake_platform.h"
#include "main/testing/fifo.h"
#include "main/testing/temp_dir.h"
#include "sablo/sha256.h"

namespace sablo {
namespace {

using sablo::testing::TempDir;

// The refusal sentences most cases compare against.
constexpr const char* kBuildWorker = "The local engine is missing. Build the worker first.";
constexpr const char* kInvalidManifest = "Invalid engine manifest";
constexpr const char* kReinstall = "Engine verification failed. Reinstall Sablo.";

// A worker folder with a program and a model, and its correct manifest.
class EngineTest : public ::testing::Test {
  protected:
    // The folder holds the program, one model and an empty lib folder; the manifest lives beside
    // the folder as worker-integrity.json, not inside it.
    EngineTest() : worker(dir / "worker") {
        dir.write("worker/sablo-worker", "#!/bin/sh\n");
        dir.write("worker/models/face.onnx", "model");
        std::filesystem::create_directories(worker / "lib");
    }

    // The digest of the file as it is now.
    std::string digest(const char* relative) { return sha256_file_hex(worker / relative).value(); }
    // The manifest that lists exactly the program and the model.
    std::string correct_manifest() {
        return R"({"sablo-worker":")" + digest("sablo-worker") + R"(","models/face.onnx":")" +
               digest("models/face.onnx") + R"("})";
    }
    void write_manifest(std::string_view text) { dir.write("worker-integrity.json", text); }
    std::string check() {
        auto verified = verify_engine(worker);
        return verified ? "ok" : verified.error();
    }

    // check() without root's right to read everything.
    std::string check_unprivileged() {
        // Only root needs a child; any other user already lacks the right to read unreadable
        // files.
        if (::geteuid() != 0) return check();
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return "no pipe";
        pid_t child = ::fork();
        // The child sets the group before the user, since after setuid it could no longer change
        // group. It reports through the pipe and ends with _exit, so no test teardown runs in the
        // child.
        if (child == 0) {
            ::close(pipe_fds[0]);
            std::string said = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? check() : "setuid";
            (void)!::write(pipe_fds[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        std::string said;
        char buffer[256];
        ssize_t got;
        // Reading until end of file collects the whole message once the child's end is closed.
        while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
            said.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipe_fds[0]);
        ::waitpid(child, nullptr, 0);
        return said;
    }

    TempDir dir;
    std::filesystem::path worker;
};

TEST_F(EngineTest, PassesForTheFolderAsShippedAndReturnsTheProgram) {
    // Whitespace, including CR and tab, around the JSON object is accepted.
    write_manifest(" \r\n\t" + correct_manifest() + "\n");
    auto verified = verify_engine(worker);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(*verified, worker / "sablo-worker");
    // An empty folder needs nothing in the manifest; a trailing slash changes nothing.
    std::filesystem::create_directories(worker / "empty");
    // An empty folder needs no manifest entry.
    EXPECT_TRUE(verify_engine(worker.string() + "/"));
}

TEST_F(EngineTest, RefusesBadManifests) {
    std::string good = correct_manifest();
    std::string upper = good;
    auto at = upper.find(digest("sablo-worker"));
    // Upper-cases only the 64 hex digits of the program's digest, so letter case is the sole
    // difference.
    for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    struct Case {
        const char* what;
        std::optional<std::string> manifest;
        const char* sentence;
    };
    // A missing manifest, an empty object or non-UTF-8 text asks to build the worker. Unparseable
    // text, text after the object, a byte-order mark or non-string values make it invalid.
    // Well-formed entries that do not match the folder ask for a reinstall, and so does an entry
    // naming a folder.
    const Case cases[] = {
        {"missing", std::nullopt, kBuildWorker},
        {"empty object", "{}", kBuildWorker},
        {"not UTF-8", "{\"a\xff\":\"b\"}", kBuildWorker},
        {"empty file", "", kInvalidManifest},
        {"white space only", " \n ", kInvalidManifest},
        {"array", "[]", kInvalidManifest},
        {"number value", R"({"sablo-worker":1})", kInvalidManifest},
        {"nested value", R"({"sablo-worker":{}})", kInvalidManifest},
        {"text after the object", good + "x", kInvalidManifest},
        {"byte-order mark", "\xEF\xBB\xBF" + good, kInvalidManifest},
        {"a NUL and text after the object", good + std::string("\0x", 2), kInvalidManifest},
        {"digest in capitals", upper, kReinstall},
        {"a listed file missing", good.substr(0, good.size() - 1) + R"(,"gone":"00"})", kReinstall},
        {"a member for a folder", good.substr(0, good.size() - 1) + R"(,"lib":"00"})", kReinstall},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed first, so the "missing" case really has no manifest.
        std::filesystem::remove(dir / "worker-integrity.json");
        if (c.manifest) write_manifest(*c.manifest);
        EXPECT_EQ(check(), c.sentence);
    }
}

TEST_F(EngineTest, AManifestThatIsAFolderCountsAsMissing) {
    std::filesystem::create_directory(dir / "worker-integrity.json");
    EXPECT_EQ(check(), kBuildWorker);
}

TEST_F(EngineTest, AManifestThatIsAPipeCountsAsMissingWithoutWaiting) {
    const auto manifest = dir / "worker-integrity.json";
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    // The check must not block on opening the FIFO, and it treats the FIFO as a missing manifest.
    EXPECT_EQ(testing::without_waiting_on(manifest, [&] { return check(); }), kBuildWorker);
}

// Of two equal keys the later counts: a bad digest first with the good one after passes, and the
// reverse fails.
TEST_F(EngineTest, TheLaterOfTwoEqualKeysCounts) {
    std::string good = correct_manifest();
    write_manifest(R"({"sablo-worker":"00",)" + good.substr(1));
    EXPECT_EQ(check(), "ok");
    write_manifest(good.substr(0, good.size() - 1) + R"(,"sablo-worker":"00"})");
    EXPECT_EQ(check(), kReinstall);
}

TEST_F(EngineTest, RefusesChangedExtraAndLinkedFiles) {
    write_manifest(correct_manifest());
    struct Case {
        const char* what;
        std::function<void()> change, undo;
    };
    const Case cases[] = {
        {"changed content", [&] { dir.write("worker/models/face.onnx", "other"); },
         [&] { dir.write("worker/models/face.onnx", "model"); }},
        {"hidden extra file", [&] { dir.write("worker/lib/.DS_Store", ""); },
         [&] { std::filesystem::remove(worker / "lib/.DS_Store"); }},
        {"link to a listed file",
         [&] { std::filesystem::create_symlink(worker / "sablo-worker", worker / "lib/w"); },
         [&] { std::filesystem::remove(worker / "lib/w"); }},
        {"dangling link", [&] { std::filesystem::create_symlink("/nowhere", worker / "x"); },
         [&] { std::filesystem::remove(worker / "x"); }},
    };
    // Each change must fail and its undo must pass again, so every case starts from a matching
    // folder. Hidden extra files count, and links are refused even to a listed file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(check(), kReinstall);
        c.undo();
        EXPECT_EQ(check(), "ok");
    }
}

TEST_F(EngineTest, RefusesAWorkerFolderThatIsALinkMissingOrAFile) {
    std::filesystem::rename(worker, dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", worker);
    write_manifest(correct_manifest().c_str());  // digests from before the move still hold
    // A worker path that is itself a link is refused even though its target matches.
    EXPECT_EQ(check(), kReinstall);
    std::filesystem::remove(worker);
    // Nothing is left at the worker path, so verification cannot even start.
    EXPECT_EQ(check(), "Unable to verify the local engine");
    // A file in the folder's place is walked as one entry with an empty key.
    dir.write("worker", "#!/bin/sh\n");
    EXPECT_EQ(check(), kReinstall);
}

// Others get read and search rights on the temp folder, so the unprivileged child can reach the
// worker inside.
TEST_F(EngineTest, RefusesAnUnreadableFile) {
    write_manifest(correct_manifest());
    // Root reads every file: then the check runs in a child that gave root up.
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
        std::filesystem::perm_options::add);
    EXPECT_EQ(check_unprivileged(), "ok");
    // An unreadable listed file gives the cannot-verify sentence, not the reinstall one.
    std::filesystem::permissions(worker / "models/face.onnx", std::filesystem::perms::none);
    EXPECT_EQ(check_unprivileged(), "Unable to verify the local engine");
}

TEST_F(EngineTest, KeysABackslashAsASlash) {
    // A name that contains a backslash is keyed with a forward slash, so "models/odd" in the
    // manifest matches it.
    dir.write("worker/models\\odd", "odd");
    std::string good = correct_manifest();
    write_manifest(good.substr(0, good.size() - 1) + R"(,"models/odd":")" +
                   sha256_file_hex(worker / "models\\odd").value() + R"("})");
    EXPECT_EQ(check(), "ok");
}

// A manifest that matches every file present still fails when the program itself is absent, with
// its own shorter sentence.
TEST_F(EngineTest, NeedsTheWorkerProgramEvenWhenTheManifestMatches) {
    std::filesystem::remove(worker / "sablo-worker");
    write_manifest(R"({"models/face.onnx":")" + digest("models/face.onnx") + R"("})");
    EXPECT_EQ(check(), "The local engine is missing.");
}

// worker_dir fails without a resource folder and otherwise appends resources/worker to it.
TEST(WorkerDir, IsTheResourceFolderJoinedWithResourcesWorker) {
    testing::FakePlatform platform;
    EXPECT_EQ(worker_dir(platform).error(), "Unable to locate app resources");
    platform.resources = "/opt/Sablo";
    EXPECT_EQ(worker_dir(platform).value(), "/opt/Sablo/resources/worker");
}

// worker_ready is true for a link to a regular file and false for nothing or for a folder.
TEST(WorkerReady, FollowsLinksAndWantsARegularFile) {
    TempDir dir;
    EXPECT_FALSE(worker_ready(dir.path()));
    auto target = dir.write("real", "x");
    std::filesystem::create_symlink(target, dir / "sablo-worker");
    EXPECT_TRUE(worker_ready(dir.path()));
    std::filesystem::remove(dir / "sablo-worker");
    std::filesystem::create_directory(dir / "sablo-worker");
    EXPECT_FALSE(worker_ready(dir.path()));
}

}  // namespace
}  // namespace sablo
