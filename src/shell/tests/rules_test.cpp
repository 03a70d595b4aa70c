/*
 * Tests the shell's pure rules: which targets may go to the system's default application, which
 * switches survive outside development builds, how a preview URL is cut to path and query, how
 * file-dialog patterns ignore letter case, where the data folder is found, when the software video
 * sink is chosen and how the relay script embeds the media origin. Most tests walk a table of
 * cases and print the failing input. The data-folder tests change HOME and XDG_DATA_HOME inside a
 * fixture that saves them first and puts them back afterwards.
 */
#include "shell/rules.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shell/relay.h"

namespace sablo::shell {
namespace {

TEST(ShellRules, OnlyAbsolutePathsAndHttpsAddressesGoToTheDefaultApplication) {
    const struct {
        std::string_view target;
        bool allowed;
    } cases[] = {
        {"/home/me/sablo-result.mp4", true},
        {"https://app.sablo.example/en/contact-us", true},
        {"--help", false},
        {"-", false},
        {"relative/result.png", false},
        {"", false},
        {"http://app.sablo.example/", false},
        {"HTTPS://app.sablo.example/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(may_open_with_system(c.target), c.allowed) << c.target;
    }
}

TEST(ShellRules, SwitchesOnlyInDevelopmentBuilds) {
    const std::vector<std::string> args{"sablo-desktop", "--automation", "--page-url",
                                        "http://127.0.0.1:9/", "--development-url"};
    const auto dev = parse_options(args, true);
    EXPECT_TRUE(dev.automation);
    EXPECT_TRUE(dev.development_url);
    EXPECT_EQ(dev.page_url, "http://127.0.0.1:9/");

    // The same arguments with the development flag off lose every switch, so page_url stays empty.
    const auto release = parse_options(args, false);
    EXPECT_FALSE(release.automation);
    EXPECT_FALSE(release.development_url);
    EXPECT_TRUE(release.page_url.empty());

    // A trailing --page-url without its value is ignored.
    EXPECT_TRUE(parse_options({"sablo-desktop", "--page-url"}, true).page_url.empty());
}

// The fragment is dropped, but a query is kept as sent, even a bare "?", and escapes stay
// undecoded; without a path the result is empty even when a query follows.
TEST(ShellRules, PathAndQueryKeepTheQueryAsSent) {
    const struct {
        std::string_view url, expected;
    } cases[] = {
        {"sablo-media://localhost/abc", "/abc"},
        {"sablo-media://localhost/abc?", "/abc?"},
        {"sablo-media://localhost/abc?t=1#frag", "/abc?t=1"},
        {"sablo-media://localhost/a%2Fb", "/a%2Fb"},
        {"sablo-media://localhost", ""},
        {"sablo-media://localhost?x", ""},
        {"not a url", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(path_and_query(c.url), c.expected);
    }
}

TEST(ShellRules, FilterPatternsMatchAnyLetterCase) {
    EXPECT_EQ(any_case_pattern("jpg"), "*.[jJ][pP][gG]");
    // Each letter becomes a bracket pair of both cases while digits stay as they are.
    EXPECT_EQ(any_case_pattern("mp4"), "*.[mM][pP]4");
    EXPECT_EQ(any_case_pattern("PNG"), "*.[pP][nN][gG]");
}

class DataFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        save("HOME", home_);
        save("XDG_DATA_HOME", xdg_);
    }
    void TearDown() override {
        restore("HOME", home_);
        restore("XDG_DATA_HOME", xdg_);
    }

  private:
    static void save(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = v;
    }
    // A variable that was unset before the test is unset again rather than left as an empty
    // string.
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            setenv(name, slot->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::optional<std::string> home_, xdg_;
};

// An absolute XDG_DATA_HOME wins; a relative one is ignored in favour of HOME/.local/share; with
// HOME empty the account's folder is used, checked only for being absolute and ending in the id.
TEST_F(DataFolder, FollowsXdgThenHomeThenTheAccount) {
    setenv("XDG_DATA_HOME", "/data/xdg", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(data_folder("example.id"), std::filesystem::path("/data/xdg/example.id"));

    setenv("XDG_DATA_HOME", "relative/path", 1);
    EXPECT_EQ(data_folder("example.id"),
              std::filesystem::path("/home/someone/.local/share/example.id"));

    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "", 1);
    const auto from_account = data_folder("example.id");
    ASSERT_TRUE(from_account);
    EXPECT_TRUE(from_account->is_absolute());
    EXPECT_EQ(from_account->filename(), "example.id");
}

// Any value the user set, even "" or "0", counts as a choice and keeps the software sink off.
TEST(VideoSink, SoftwareOnlyWithoutARenderNodeAndOnlyWhenTheUserSetNothing) {
    const struct {
        bool render_node;
        const char* current;
        bool software;
    } cases[] = {
        {false, nullptr, true},
        {true, nullptr, false},
        {false, "0", false},
        {false, "1", false},
        {false, "", false},
        {true, "1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wants_software_video_sink(c.render_node, c.current), c.software)
            << c.render_node << " " << (c.current != nullptr ? c.current : "(unset)");
    }
}

TEST(VideoSink, ARenderNodeIsARenderDEntryOfTheFolder) {
    const auto dri = std::filesystem::temp_directory_path() /
                     ("sablo-dri-" + std::to_string(getpid()));
    // The folder is named after the process and cleared first, so a leftover from an earlier run
    // cannot decide the result.
    std::filesystem::remove_all(dri);
    EXPECT_FALSE(has_render_node(dri)) << "missing folder";
    std::filesystem::create_directories(dri / "by-path");
    std::ofstream(dri / "card0").put('\n');
    // Neither a card entry nor a by-path folder counts; only the renderD128 entry makes it true.
    EXPECT_FALSE(has_render_node(dri)) << "a display card only";
    std::ofstream(dri / "renderD128").put('\n');
    EXPECT_TRUE(has_render_node(dri));
    std::filesystem::remove_all(dri);
}

TEST(Relay, CarriesTheMediaOriginAsAStringLiteral) {
    const std::string script = relay_script("http://127.0.0.1:5555");
    EXPECT_NE(script.find("const mediaOrigin = \"http://127.0.0.1:5555\";"), std::string::npos);
    // The placeholder must be gone entirely, not left beside the real origin.
    EXPECT_EQ(script.find("__MEDIA_ORIGIN__"), std::string::npos);
    // Quotes cannot break out of the literal.
    EXPECT_NE(relay_script("a\"b").find(R"("a\"b")"), std::string::npos);
}

}  // namespace
}  // namespace sablo::shell
