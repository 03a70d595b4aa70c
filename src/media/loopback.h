#pragma once
// The loopback preview server: the preview scheme's answers over plain HTTP/1.1 on 127.0.0.1,
// for the web view's media player, which reads only http. Any local process of any user can
// connect, so each request is judged as soon as its head is in, before a byte of a body is read:
// only GET and HEAD, no body, exactly one Host naming this server, an origin-form target taken
// as sent (never decoded or normalised), which the scheme then holds to "/" and a 43-character
// id. Refusals and error answers close the connection. The number of open connections is
// bounded, and each has a thread of its own, so a slow client never holds up the others or the
// main thread. At the bound, the oldest connection that has not been answered a registered
// preview is closed to make room, so that clients without a preview id never keep the web view
// out; only when every place is held by such answers is a newcomer answered 503 and closed.
// Every answer may stall for at most `write_time`, however long its range.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "media/scheme.h"

namespace sablo::media {

struct LoopbackLimits {
    std::size_t connections = 16;                 // open at once (see above)
    std::size_t head_bytes = 8192;                // a longer request head is refused
    std::chrono::milliseconds head_time{10000};   // for a request head to arrive, also between
                                                  // the requests of one connection
    std::chrono::milliseconds write_time{30000};  // without progress while any part of an
                                                  // answer is sent
};

// A request to answer, or the refusal to send before the connection is closed.
struct AcceptedRequest {
    MediaRequest request;
    bool keep_alive = true;  // false for HTTP/1.0 or "Connection: close"
};
using HeadVerdict = std::variant<AcceptedRequest, MediaResponse>;

// How far a connection's bytes hold a request head: `skipped` bytes of empty lines before it,
// then, when complete, its `length` bytes up to and including the empty line. A bare LF or CR is
// malformed as soon as it arrives; a head that cannot end within `limit` bytes is too long.
struct HeadScan {
    enum class State { incomplete, complete, malformed, too_long };
    State state = State::incomplete;
    std::size_t skipped = 0;
    std::size_t length = 0;
};
HeadScan scan_request_head(std::string_view buffer, std::size_t limit);

// Judges one request head (the request line and the header lines, each ending in CR LF, up to and
// including the empty line) for the server whose Host is `host` ("127.0.0.1:<port>").
HeadVerdict judge_request_head(std::string_view head, std::string_view host);

// The bytes of one answer: status line, the response's header fields in their order, then
// Content-Length when the response has none, Connection: close when `closing`, and the body.
std::string loopback_answer(const MediaResponse& response, bool closing);

class LoopbackServer {
  public:
    // Runs on a connection's thread; may block (file reads). Never sees a refused request.
    using Answer = std::function<MediaResponse(const MediaRequest&)>;

    // Listens on 127.0.0.1 on a port the system picks, or says why it cannot.
    static std::expected<std::unique_ptr<LoopbackServer>, std::string> start(
        Answer answer, LoopbackLimits limits = {});

    // Stops listening, ends every connection and waits for their threads.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const;
    // "127.0.0.1:<port>": the only Host value answered.
    const std::string& host() const;

    struct Shared;

  private:
    explicit LoopbackServer(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace sablo::media
