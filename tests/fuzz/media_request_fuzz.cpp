// The preview scheme's answers over a registered ten-byte file. Input: the method, a line feed,
// the URI ("{id}" stands for the file's id), then "Name: value" header lines. Whatever is asked,
// a body is a piece of the file that its headers describe truly.

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fields.h"
#include "fuzz.h"
#include "media/scheme.h"

namespace {

// Ten bytes, so every Content-Range must end in "/10".
constexpr std::string_view kContent = "0123456789";

// A temporary folder made with mkdtemp, holding the clip registered as an input preview whose id
// replaces "{id}". The destructor clears the previews before removing the folder and ignores
// removal errors.
struct Served {
    std::filesystem::path folder;
    sablo::media::Media media;
    std::string id;

    Served() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sablo-fuzz-XXXXXX");
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        folder = pattern;
        std::ofstream(folder / "clip.mp4", std::ios::binary) << kContent;
        auto registered = register_preview(media, folder / "clip.mp4", sablo::media::Slot::input);
        FUZZ_CHECK(registered.has_value());
        id = *registered;
    }
    ~Served() {
        sablo::media::clear_previews(media);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// Replaces each occurrence from left to right without rescanning inserted text. For example,
// "/{id}/{id}" with the id "ab" gives "/ab/ab".
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    for (auto at = text.find(from); at != text.npos; at = text.find(from)) {
        out.append(text.substr(0, at)).append(to);
        text.remove_prefix(at + from.size());
    }
    return out.append(text);
}

// The first header with exactly this name (case matters), or null when there is none.
const std::string* header(const sablo::media::MediaResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return &value;
    }
    return nullptr;
}

// Reads decimal digits starting at `at`, moves `at` past them, and fails the run when no digit is
// there. For example, "bytes 2-5/10" with at 6 gives 2 and leaves at at 7.
std::uint64_t number_at(std::string_view text, std::size_t& at) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    FUZZ_CHECK(error == std::errc());
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sablo::media;
    // Built once per process and shared by every input, so the file is written and registered only
    // once.
    static Served served;
    auto fields = sablo::fuzz::fields_of(sablo::fuzz::as_text(data, size), 3);
    MediaRequest request{std::string(fields[0]), replaced(fields[1], "{id}", served.id), {}};
    std::string_view rest = fields[2];
    // Lines without ": " are skipped, and the last line may lack a line feed.
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == rest.npos ? std::string_view{} : rest.substr(end + 1);
        auto colon = line.find(": ");
        if (colon == line.npos) continue;
        request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }

    auto response = answer_media_request(served.media, request);
    std::string body(response.body.begin(), response.body.end());
    // Any status other than 200 or 206 must come with no body.
    if (response.status != 200 && response.status != 206) {
        FUZZ_CHECK(body.empty());
        return 0;
    }
    const bool head = request.method == "HEAD";
    FUZZ_CHECK(request.method == "GET" || head);
    const auto* length = header(response, "Content-Length");
    FUZZ_CHECK(length != nullptr);
    std::size_t at = 0;
    const auto declared = number_at(*length, at);
    // For HEAD the body is empty, yet Content-Length still states the size that a GET would
    // receive.
    FUZZ_CHECK(head ? body.empty() : declared == body.size());
    if (response.status == 200) {
        FUZZ_CHECK(declared == kContent.size() && (head || body == kContent));
        return 0;
    }
    // A partial answer must state "bytes first-last/10", and the body must be exactly those bytes.
    // For example, "bytes 2-5/10" requires a length of 4 and the body "2345".
    const auto* content_range = header(response, "Content-Range");
    FUZZ_CHECK(content_range != nullptr && content_range->starts_with("bytes "));
    at = 6;
    const auto first = number_at(*content_range, at);
    FUZZ_CHECK(at < content_range->size() && (*content_range)[at++] == '-');
    const auto last = number_at(*content_range, at);
    FUZZ_CHECK(content_range->substr(at) == "/10");
    FUZZ_CHECK(first <= last && last < kContent.size() && declared == last - first + 1);
    FUZZ_CHECK(head || body == kContent.substr(first, last - first + 1));
    return 0;
}
