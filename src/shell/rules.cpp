/*
 * Pure rules for the shell: argument switches, URL slicing, the open-with-system guard, case-blind
 * glob patterns, the data folder and the video-sink choice. Only data_folder and has_render_node
 * look beyond their arguments: the first at the environment and the account database, the second
 * at a directory.
 */
#include "shell/rules.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace sablo::shell {
namespace {

// ASCII only, so the locale cannot change the result and non-ASCII bytes pass through unchanged.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::optional<std::string> account_home() {
    passwd record{};
    passwd* found = nullptr;
    // getpwuid_r writes the record's strings into this buffer. A record too large for 16384 bytes
    // makes the call fail, which gives none.
    std::string buffer(16384, '\0');
    if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

}  // namespace

// Unknown switches are skipped. A --page-url with no value after it is ignored, and a repeated
// switch keeps its last value.
ShellOptions parse_options(const std::vector<std::string>& args, bool development) {
    ShellOptions options;
    if (!development) return options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--automation") {
            options.automation = true;
        } else if (args[i] == "--development-url") {
            options.development_url = true;
        } else if (args[i] == "--page-url" && i + 1 < args.size()) {
            options.page_url = args[++i];
        }
    }
    return options;
}

std::string path_and_query(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    url.remove_prefix(scheme_end + 3);
    const auto slash = url.find_first_of("/?#");
    if (slash == std::string_view::npos || url[slash] != '/') return {};
    url.remove_prefix(slash);
    return std::string(url.substr(0, url.find('#')));
}

bool may_open_with_system(std::string_view target) {
    return target.starts_with("/") || target.starts_with("https://");
}

// Letters become a bracket pair, e.g. "Mp4" gives "*.[mM][pP]4". Characters whose lower and upper
// case are equal, such as digits, are kept as they are.
std::string any_case_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        const char lower = ascii_lower(c);
        const char upper = ascii_upper(c);
        if (lower == upper) {
            pattern += c;
        } else {
            pattern.append({'[', lower, upper, ']'});
        }
    }
    return pattern;
}

// Gives none only when XDG_DATA_HOME is unusable, HOME is unset or empty, and the account record
// has no home.
std::optional<std::filesystem::path> data_folder(std::string_view identifier) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / identifier;
    std::optional<std::string> home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
        home = env;
    } else {
        home = account_home();
    }
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / ".local" / "share" / identifier;
}

// Errors end the scan without throwing; a render node seen before an error still counts.
bool has_render_node(const std::filesystem::path& dri) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

// The sink is forced only when there is no render node and the variable is unset.
bool wants_software_video_sink(bool render_node, const char* current) {
    return !render_node && current == nullptr;
}

}  // namespace sablo::shell
