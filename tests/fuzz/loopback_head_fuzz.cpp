// The preview server's head reader and judge over the bytes of one connection, read as the server
// reads them: head after head, until one is incomplete or refused. An accepted head names GET or
// HEAD, an origin-form target of visible ASCII, exactly one Host equal to the server's, and no
// body; every refusal is a well-formed answer that closes the connection.

#include <algorithm>
#include <string>

#include "fuzz.h"
#include "media/loopback.h"
#include "sablo/ascii.h"

namespace {

using namespace sablo::media;

constexpr std::string_view kHost = "127.0.0.1:4321";
constexpr std::size_t kHeadBytes = 8192;

bool is_visible(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

void check_accepted(const AcceptedRequest& accepted) {
    const MediaRequest& request = accepted.request;
    FUZZ_CHECK(request.method == "GET" || request.method == "HEAD");
    FUZZ_CHECK(request.uri.starts_with('/') && is_visible(request.uri));
    std::size_t hosts = 0;
    for (const auto& [name, value] : request.headers) {
        FUZZ_CHECK(!name.empty() && is_visible(name) && name.find(':') == std::string::npos);
        FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
        if (sablo::equals_ignoring_case(name, "Host")) {
            ++hosts;
            FUZZ_CHECK(trimmed(value) == kHost);
        }
        FUZZ_CHECK(!sablo::equals_ignoring_case(name, "Transfer-Encoding"));
        if (sablo::equals_ignoring_case(name, "Content-Length")) {
            FUZZ_CHECK(!value.empty() && value.find_first_not_of('0') == std::string::npos);
        }
    }
    FUZZ_CHECK(hosts == 1);
}

// Status line, header lines of a token and a clean value, the length of the (empty) body, and
// the close of the connection.
void check_refusal(const MediaResponse& response) {
    FUZZ_CHECK(response.status >= 400 && response.status <= 599 && response.body.empty());
    const std::string answer = loopback_answer(response, true);
    const std::string status = "HTTP/1.1 " + std::to_string(response.status) + " ";
    FUZZ_CHECK(answer.starts_with(status));
    const auto head_end = answer.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string::npos && head_end + 4 == answer.size());
    std::string_view lines(answer.data(), head_end + 2);
    const auto first = lines.find("\r\n");
    FUZZ_CHECK(lines.substr(status.size(), first - status.size()) != "Unknown");
    lines.remove_prefix(first + 2);
    bool length = false, close = false;
    while (!lines.empty()) {
        const auto end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        const auto colon = line.find(": ");
        FUZZ_CHECK(colon != std::string_view::npos && colon > 0 && is_visible(line.substr(0, colon)));
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
        length = length || line == "Content-Length: 0";
        close = close || line == "Connection: close";
        lines.remove_prefix(end + 2);
    }
    FUZZ_CHECK(length && close);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes = sablo::fuzz::as_text(data, size);
    while (true) {
        const HeadScan scan = scan_request_head(bytes, kHeadBytes);
        FUZZ_CHECK(scan.skipped % 2 == 0 && scan.skipped <= bytes.size());
        for (std::size_t i = 0; i < scan.skipped; i += 2) FUZZ_CHECK(bytes.substr(i, 2) == "\r\n");
        bytes.remove_prefix(scan.skipped);
        switch (scan.state) {
            case HeadScan::State::incomplete:
                FUZZ_CHECK(bytes.size() <= kHeadBytes);
                return 0;
            case HeadScan::State::malformed:
                check_refusal(no_store_response(400));
                return 0;
            case HeadScan::State::too_long:
                check_refusal(no_store_response(431));
                return 0;
            case HeadScan::State::complete:
                break;
        }
        FUZZ_CHECK(scan.length <= kHeadBytes && scan.length <= bytes.size());
        const std::string_view head = bytes.substr(0, scan.length);
        FUZZ_CHECK(head.ends_with("\r\n\r\n"));
        // No line end but CR LF made it through the reader.
        for (std::size_t i = 0; i < head.size(); ++i) {
            if (head[i] == '\n') FUZZ_CHECK(i > 0 && head[i - 1] == '\r');
            if (head[i] == '\r') FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n');
        }
        const HeadVerdict verdict = judge_request_head(head, kHost);
        if (const auto* refused = std::get_if<MediaResponse>(&verdict)) {
            check_refusal(*refused);
            return 0;
        }
        const auto& accepted = std::get<AcceptedRequest>(verdict);
        check_accepted(accepted);
        if (!accepted.keep_alive) return 0;
        bytes.remove_prefix(scan.length);
    }
}
