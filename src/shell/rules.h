#pragma once
// The shell's small rules that need no display: the start switches, URL pieces, panel filter
// patterns and the data folder. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sablo::shell {

struct ShellOptions {
    bool automation = false;       // driven by WebDriver
    bool development_url = false;  // load the page from the development server
    std::string page_url;          // another start page
};

// The switches of a development build ("--automation", "--development-url", "--page-url URL");
// a release build takes none and ignores its arguments. `args[0]` is the program.
ShellOptions parse_options(const std::vector<std::string>& args, bool development);

// The path and query of an absolute URL, without its fragment; empty when it has no path.
std::string path_and_query(std::string_view url);

// What the system's default application may be asked to open: an absolute path or an https
// address, so that nothing reaches it that it could read as an option or another scheme.
bool may_open_with_system(std::string_view target);

// The glob pattern that matches `extension` in any letter case ("*.[jJ][pP][gG]").
std::string any_case_pattern(std::string_view extension);

// The data folder: $XDG_DATA_HOME/<id> when that is an absolute path, else
// <home>/.local/share/<id>; home from HOME when set and not empty, else the account record.
std::optional<std::filesystem::path> data_folder(std::string_view identifier);

// The variable by which the web view is told to paint video through its software sink instead
// of through GL.
inline constexpr const char* software_video_sink_variable = "WEBKIT_GST_DISABLE_GL_SINK";

// Whether the folder `dri` (the system's /dev/dri) holds a render node ("renderD*"): a GPU that
// GL can draw with. A folder that is missing or unreadable holds none.
bool has_render_node(const std::filesystem::path& dri);

// Whether the web view is to be given its software video sink: on a machine without a render
// node GL runs on a software renderer, and there, on a busy machine, frames drawn from the GL
// sink into a canvas come out empty for minutes while the software sink gives every one.
// `current` is the variable's value, or null when it is not set; a value the user set is
// theirs, whatever it says ("0" keeps GL).
bool wants_software_video_sink(bool render_node, const char* current);

}  // namespace sablo::shell
