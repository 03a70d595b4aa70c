/*
 * Reads the one-line JSON task from a descriptor, parses it and checks it before any file is
 * opened for work. The calls run in the order read_job_line, parse_job_line, validate_job, and the
 * first throw ends the chain, so its ProcessingError sentence is the one reported. Numbers too
 * large for a double are rewritten before strict parsing so that the edits' own range checks still
 * answer. The path checks only inspect the file system through stat, lstat and canonical.
 */
#include "job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "errors.h"
#include "sablo/strict_json.h"

namespace sablo::worker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    // Only A to Z change; other bytes, UTF-8 included, pass through, so the result does not depend
    // on the locale.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return lower;
}

// Refuses any key beyond mode, input, output and edits and requires the first three; the mode must
// be one parse_mode accepts, so validate_job can dereference it later.
void check_task(const json& value) {
    const bool shaped =
        value.is_object() && value.contains("mode") && value.contains("input") &&
        value.contains("output") && std::ranges::all_of(value.items(), [](const auto& item) {
            const std::string& key = item.key();
            return key == "mode" || key == "input" || key == "output" || key == "edits";
        });
    if (!shaped || !value["mode"].is_string() ||
        !parse_mode(value["mode"].get_ref<const std::string&>())) {
        throw ProcessingError("Unsupported local task.");
    }
}

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Absolute, no NUL byte that the system would cut the path at, and not a link itself.
bool is_local_path(const std::string& path) {
    return path.starts_with('/') && path.find('\0') == std::string::npos && !is_link(path);
}

void check_input_file(const std::string& input) {
    struct stat st {};
    // st_size < 1 refuses an empty file.
    if (::stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxBytes) {
        throw ProcessingError("Input must be a file smaller than 2 GB.");
    }
}

bool path_is_free(const std::string& path) {
    struct stat st {};
    // Only ENOENT counts as free: a dangling link makes lstat succeed, and a failure for another
    // reason is not free either.
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// For "/out.png" the slash is at 0, giving "/"; for "/tmp/a/out.png" it gives "/tmp/a".
std::string folder_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

void check_destination(const std::string& input, const std::string& output) {
    std::error_code ec;
    // Both folders go through canonical, so links or ".." cannot make them look different or
    // alike; a failed input leaves input_folder empty, and a failed output folder leaves ec set.
    const fs::path resolved_input = fs::canonical(input, ec);
    const fs::path input_folder = ec ? fs::path() : resolved_input.parent_path();
    const fs::path output_folder = fs::canonical(folder_of(output), ec);
    if (!path_is_free(output) || ec || input_folder.empty() || input_folder != output_folder) {
        throw ProcessingError(
            "The processing destination must be a new file in the private task folder.");
    }
}

void check_extensions(const std::string& input, const std::string& output) {
    const std::string in = lower_ascii(extension_of(input));
    const bool image = is_image_extension(in);
    // The input extension is lowercased first, so ".MOV" is accepted.
    if (!image && in != ".mov" && in != ".mkv" && in != ".mp4") {
        throw ProcessingError("Unsupported file format.");
    }
    // The output extension is compared as written, so "OUT.PNG" is refused.
    if (extension_of(output) != (image ? ".png" : ".mp4")) {
        throw ProcessingError("Invalid output format.");
    }
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t first = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > first;
    };
    if (i < text.size() && text[i] == '-') ++i;
    // A leading zero takes no more digits: "01" stops after the "0" and fails the final length
    // check.
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == text.size();
}

// The JSON reader refuses a number beyond the range of a double, although the text is valid
// JSON. Such a number is written as the largest double of its sign instead, so that its field's
// own range check answers with its sentence. Strings are left as they are.
std::string with_huge_numbers_bounded(std::string_view line) {
    static constexpr std::string_view kLargest = "1.7976931348623157e308";
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, line.size());
            out.append(line.substr(i, j - i));
            i = j;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t j = i + 1;
            // The run is taken greedily, so "-1e400" is one token; strtod makes it minus infinity,
            // and the sign is written back before the largest double.
            while (j < line.size() &&
                   std::string_view("0123456789.eE+-").find(line[j]) != std::string_view::npos) {
                ++j;
            }
            const std::string token(line.substr(i, j - i));
            char* end = nullptr;
            const double number = std::strtod(token.c_str(), &end);
            // Only a number JSON would take is bounded: "01e400" stays as wrong as it was.
            if (is_json_number(token) && end == token.c_str() + token.size() &&
                std::isinf(number)) {
                if (c == '-') out.push_back('-');
                out.append(kLargest);
            } else {
                out.append(token);
            }
            i = j;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string read_job_line(int fd) {
    std::string line;
    char byte = 0;
    // One byte at a time so that nothing after the line feed is consumed.
    while (line.size() <= kMaxJobLine) {
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of input or a read error stops the loop, and the check below refuses the partial
        // line for lacking a line feed.
        if (n <= 0) break;
        line.push_back(byte);
        if (byte == '\n') break;
    }
    if (line.size() > kMaxJobLine || line.empty() || line.back() != '\n') {
        throw ProcessingError("Invalid task request.");
    }
    return line;
}

json parse_job_line(std::string_view line) {
    auto value = parse_strict(with_huge_numbers_bounded(line));
    if (!value) throw std::runtime_error("job line is not JSON");
    return *std::move(value);
}

Job validate_job(const json& value) {
    check_task(value);
    if (!value["input"].is_string() || !value["output"].is_string()) {
        throw ProcessingError("Invalid local file.");
    }
    Job job;
    job.input = value["input"].get<std::string>();
    job.output = value["output"].get<std::string>();
    job.mode = *parse_mode(value["mode"].get_ref<const std::string&>());
    // A missing "edits" reaches validate_edits as JSON null.
    job.edits = validate_edits(value.contains("edits") ? value["edits"] : json(nullptr));
    // The edits are checked before the paths, so a bad edit is reported before a bad path.
    if (!is_local_path(job.input) || !is_local_path(job.output)) {
        throw ProcessingError("Choose local files.");
    }
    check_input_file(job.input);
    check_destination(job.input, job.output);
    check_extensions(job.input, job.output);
    return job;
}

std::string_view extension_of(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // "/a/.bashrc" (dot first) and "/a/photo." (dot last) give empty; "/a/b.tar.gz" gives ".gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

bool is_image_extension(std::string_view extension) {
    const std::string lower = lower_ascii(extension);
    return lower == ".jpg" || lower == ".jpeg" || lower == ".png";
}

}  // namespace sablo::worker
