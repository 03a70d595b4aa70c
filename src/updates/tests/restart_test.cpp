#include "updates/restart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures.h"

namespace sablo::updates {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process and gives its exit status (-1 when it did not exit).
int in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program that records its arguments and whether descriptor 50 reached it.
void write_recorder(const fs::path& program, const fs::path& record) {
    testing::write_text(program,
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do echo \"$a\"; done > '" +
                            record.string() +
                            "'\n"
                            "if [ -e /proc/$$/fd/50 ]; then echo inherited >> '" +
                            record.string() + "'; fi\n",
                        0755);
}

TEST(OwnArguments, AreThisProcesssArgv) {
    auto arguments = own_arguments();
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ(fs::path(arguments.front()).filename(), "updates_tests");
}

TEST(ExecProgram, ReplacesTheProcessWithTheSameArgumentsAndNoStrayDescriptors) {
    testing::TempDir dir;
    const auto program = dir.path() / "program";
    const auto record = dir.path() / "record";
    write_recorder(program, record);
    int status = in_child([&] {
        int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
        if (fd < 0 || ::dup2(fd, 50) != 50) return 2;
        (void)exec_program(program, {"sablo-desktop", "--flag", "two words"});
        return 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testing::read_text(record), "--flag\ntwo words\n");
}

TEST(ExecProgram, AFailedExecComesBackWithTheProcessIntact) {
    int status = in_child([] {
        int fd = ::open("/dev/null", O_RDONLY);
        auto reason = exec_program("/nonexistent/sablo-desktop", {"sablo-desktop"});
        if (reason.empty()) return 2;
        return ::fcntl(fd, F_GETFD) >= 0 ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

TEST(RestartFromBundle, StartsTheBundlesProgramWithThisProcesssArguments) {
    testing::TempDir dir;
    const auto bundle = dir.path() / "Sablo";
    fs::create_directories(bundle);
    const auto record = dir.path() / "record";
    write_recorder(bundle / "sablo-desktop", record);
    int status = in_child([&] {
        (void)restart_from_bundle(bundle);
        return 3;
    });
    EXPECT_EQ(status, 0);
    auto arguments = own_arguments();
    std::string expected;
    for (std::size_t i = 1; i < arguments.size(); ++i) expected += arguments[i] + "\n";
    EXPECT_EQ(testing::read_text(record), expected);
}

}  // namespace
}  // namespace sablo::updates
