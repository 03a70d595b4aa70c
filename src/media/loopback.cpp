#include "media/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "media/unique_fd.h"
#include "sablo/ascii.h"

namespace sablo::media {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMostHeaderLines = 100;
// After a refusal, what a client still sends is read and dropped for a moment, so that it gets
// the answer rather than a reset; never more than this.
constexpr std::size_t kDiscardBytes = 65536;
constexpr auto kDiscardTime = std::chrono::milliseconds(1000);

// A header field name or a method: the token characters of HTTP.
bool is_token_text(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// A request target: visible ASCII only, so no tab, no byte of 0x80 or above.
bool is_target_text(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c > 0x20 && c < 0x7F;
    });
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

MediaResponse refusal(int status) {
    MediaResponse response = no_store_response(status);
    if (status == 405) response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
}

bool asks_to_close(std::string_view value) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (equals_ignoring_case(trim_spaces(value.substr(0, comma)), "close")) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

// ---- sockets ------------------------------------------------------------------------------------

enum class Ready { ready, timeout, stopped };

// Waits for `events` on `fd` until `deadline`; `stop_fd` becoming readable or hung up ends every
// wait of the server at once.
Ready wait_for(int fd, short events, Clock::time_point deadline, int stop_fd) {
    while (true) {
        const auto now = Clock::now();
        if (now >= deadline) return Ready::timeout;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        std::array<pollfd, 2> polled{{{fd, events, 0}, {stop_fd, POLLIN, 0}}};
        const int ready = ::poll(polled.data(), polled.size(),
                                 static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || polled[1].revents != 0) return Ready::stopped;
        if (polled[0].revents != 0) return Ready::ready;
    }
}

}  // namespace

HeadScan scan_request_head(std::string_view buffer, std::size_t limit) {
    HeadScan scan;
    // Empty lines before a request line are allowed and skipped.
    while (buffer.substr(scan.skipped).starts_with("\r\n")) scan.skipped += 2;
    const std::string_view rest = buffer.substr(scan.skipped);
    for (std::size_t at = 0; at < rest.size(); ++at) {
        if (at >= limit) {
            scan.state = HeadScan::State::too_long;
            return scan;
        }
        // Every line ends in CR LF: a bare LF or CR is refused as soon as it is seen.
        const bool bare_lf = rest[at] == '\n' && (at == 0 || rest[at - 1] != '\r');
        const bool bare_cr = rest[at] == '\r' && at + 1 < rest.size() && rest[at + 1] != '\n';
        if (bare_lf || bare_cr) {
            scan.state = HeadScan::State::malformed;
            return scan;
        }
        if (rest[at] == '\n' && at >= 3 && rest.substr(at - 3, 4) == "\r\n\r\n") {
            scan.length = at + 1;
            scan.state = HeadScan::State::complete;
            return scan;
        }
    }
    return scan;
}

HeadVerdict judge_request_head(std::string_view head, std::string_view host) {
    if (!head.ends_with("\r\n\r\n")) return refusal(400);
    head.remove_suffix(2);
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        lines.push_back(head.substr(0, end));
        head.remove_prefix(end + 2);
    }
    // A bare CR or LF, a NUL or another control byte has no place in a head.
    for (const std::string_view line : lines) {
        const bool control = std::any_of(line.begin(), line.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && byte != '\t') || byte == 0x7F;
        });
        if (control) return refusal(400);
    }
    if (lines.empty()) return refusal(400);
    if (lines.size() - 1 > kMostHeaderLines) return refusal(431);

    // The request line: method SP target SP version, nothing more.
    const std::string_view request_line = lines[0];
    const auto first_space = request_line.find(' ');
    const auto second_space = first_space == std::string_view::npos
                                  ? std::string_view::npos
                                  : request_line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos ||
        request_line.find(' ', second_space + 1) != std::string_view::npos) {
        return refusal(400);
    }
    const std::string_view method = request_line.substr(0, first_space);
    const std::string_view target =
        request_line.substr(first_space + 1, second_space - first_space - 1);
    const std::string_view version = request_line.substr(second_space + 1);
    if (!is_token_text(method) || !is_target_text(target)) return refusal(400);
    // HTTP/1.x of any minor version is served as HTTP/1.1; only another major version is not.
    const bool well_formed = version.size() == 8 && version.starts_with("HTTP/") &&
                             std::isdigit(static_cast<unsigned char>(version[5])) &&
                             version[6] == '.' &&
                             std::isdigit(static_cast<unsigned char>(version[7]));
    if (!well_formed) return refusal(400);
    if (version[5] != '1') return refusal(505);
    if (method != "GET" && method != "HEAD") return refusal(405);

    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t hosts = 0, lengths = 0;
    bool host_matches = false, body = false;
    bool keep_alive = version != "HTTP/1.0";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        // No folded lines, no space before the colon.
        if (colon == std::string_view::npos || !is_token_text(line.substr(0, colon))) {
            return refusal(400);
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_spaces(line.substr(colon + 1));
        if (equals_ignoring_case(name, "Host")) {
            ++hosts;
            host_matches = value == host;
        } else if (equals_ignoring_case(name, "Content-Length")) {
            ++lengths;
            // Only a length of zero is no body.
            body = body || value.empty() ||
                   !std::all_of(value.begin(), value.end(), [](char c) { return c == '0'; });
        } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
            body = true;
        } else if (equals_ignoring_case(name, "Connection") && asks_to_close(value)) {
            keep_alive = false;
        }
        headers.emplace_back(name, value);
    }
    if (body || lengths > 1) return refusal(400);
    if (hosts != 1) return refusal(400);
    if (!host_matches) return refusal(403);
    // Origin-form only: an absolute or authority form, or "*", names no preview.
    if (!target.starts_with('/')) return refusal(400);
    return AcceptedRequest{
        MediaRequest{std::string(method), std::string(target), std::move(headers)}, keep_alive};
}

namespace {

// Everything of an answer but its body.
std::string answer_head(const MediaResponse& response, bool closing) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
    out += reason_phrase(response.status);
    out += "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : response.headers) {
        has_length = has_length || equals_ignoring_case(name, "Content-Length");
        out += name + ": " + value + "\r\n";
    }
    if (!has_length) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (closing) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

std::string_view body_of(const MediaResponse& response) {
    return {reinterpret_cast<const char*>(response.body.data()), response.body.size()};
}

}  // namespace

std::string loopback_answer(const MediaResponse& response, bool closing) {
    std::string out = answer_head(response, closing);
    out += body_of(response);
    return out;
}

struct LoopbackServer::Shared {
    Answer answer;
    LoopbackLimits limits;
    UniqueFd listener;
    UniqueFd stop_read;   // every wait watches it
    UniqueFd stop_write;  // closed to stop
    int port = 0;
    std::string host;
    std::thread acceptor;

    struct Connection {
        UniqueFd fd;
        bool trusted = false;    // has been answered a registered preview
        bool answering = false;  // a request of it is being answered, which ends by itself
        bool evicted = false;    // shut down to make room; its thread is ending
    };

    std::mutex mutex;  // guards what follows
    std::condition_variable all_closed;
    std::size_t open = 0;  // connections with a thread, evicted ones included
    std::list<std::shared_ptr<Connection>> connections;  // those with a thread, oldest first
};

namespace {

using Shared = LoopbackServer::Shared;

// `more`: further bytes of the same answer follow at once.
bool send_all(const Shared& shared, int fd, std::string_view bytes, bool more = false) {
    while (!bytes.empty()) {
        const ssize_t sent =
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The time limit counts from the last progress: a slow reader is fine, a stalled one
            // is not, however much of a range is left; a paused player asks again for the rest.
            const auto limit = Clock::now() + shared.limits.write_time;
            if (wait_for(fd, POLLOUT, limit, shared.stop_read.get()) != Ready::ready) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

// Sends a refusal, ends the sending side, and drops what the client still sends for a moment.
void refuse_and_close(const Shared& shared, int fd, const MediaResponse& response) {
    if (!send_all(shared, fd, loopback_answer(response, true))) return;
    ::shutdown(fd, SHUT_WR);
    std::array<char, 4096> dropped{};
    std::size_t total = 0;
    const auto until = Clock::now() + kDiscardTime;
    while (total < kDiscardBytes &&
           wait_for(fd, POLLIN, until, shared.stop_read.get()) == Ready::ready) {
        const ssize_t got = ::recv(fd, dropped.data(), dropped.size(), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return;
        total += static_cast<std::size_t>(got);
    }
}

enum class HeadState { complete, too_long, malformed, gone };

// Reads until `buffer` starts with a whole request head, which moves into `head`; what follows it
// stays in `buffer` (the start of the next request of the connection).
HeadState read_head(const Shared& shared, int fd, std::string& buffer, std::string& head) {
    const auto deadline = Clock::now() + shared.limits.head_time;
    std::array<char, 4096> piece{};
    while (true) {
        const HeadScan scan = scan_request_head(buffer, shared.limits.head_bytes);
        buffer.erase(0, scan.skipped);
        switch (scan.state) {
            case HeadScan::State::complete:
                head = buffer.substr(0, scan.length);
                buffer.erase(0, scan.length);
                return HeadState::complete;
            case HeadScan::State::too_long:
                return HeadState::too_long;
            case HeadScan::State::malformed:
                return HeadState::malformed;
            case HeadScan::State::incomplete:
                break;
        }
        if (wait_for(fd, POLLIN, deadline, shared.stop_read.get()) != Ready::ready) {
            return HeadState::gone;
        }
        const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return HeadState::gone;
        buffer.append(piece.data(), static_cast<std::size_t>(got));
    }
}

// Sends `first` and, where it is a range answer cut short of what was asked, the rest of the
// range in further answers of the scheme, as one body: the web view's player takes the end of a
// range answer for the end of the media and would stop there. Each piece is read on its own, so
// no more than one range answer is held at a time. False when the connection must end.
// A HEAD is answered with the fields that a GET of the same range gets, without the body.
// With `whole`, `first` answers the range bytes=0- of a GET that named none, and the file goes out
// as the 200 that GET asked for.
bool send_answer(Shared& shared, int fd, const AcceptedRequest& accepted, MediaResponse first,
                 bool whole = false) {
    const bool closing = !accepted.keep_alive;
    const bool head_only = accepted.request.method == "HEAD";
    const auto answered = answered_range(first, head_only ? BodyCheck::none : BodyCheck::span);
    const auto asked = answered ? requested_range(accepted.request, answered->size) : std::nullopt;
    if (!whole && (!asked || asked->end <= answered->span.end)) {
        // The body goes out from where the scheme put it, not from a copy.
        return send_all(shared, fd, answer_head(first, closing), !first.body.empty()) &&
               send_all(shared, fd, body_of(first));
    }
    if (!asked) return false;
    const std::uint64_t start = answered->span.start, end = asked->end;

    MediaResponse head{whole ? 200 : first.status, {}, {}};
    for (auto& [name, value] : first.headers) {
        if (equals_ignoring_case(name, "Content-Length")) continue;
        if (equals_ignoring_case(name, "Content-Range")) {
            if (whole) continue;
            value = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                    std::to_string(answered->size);
        }
        head.headers.emplace_back(name, value);
    }
    head.headers.emplace_back("Content-Length", std::to_string(end - start + 1));
    if (head_only) return send_all(shared, fd, answer_head(head, closing));
    if (!send_all(shared, fd, answer_head(head, closing), true) ||
        !send_all(shared, fd, body_of(first))) {
        return false;
    }
    first.body = {};  // not held while the rest is read and sent

    MediaRequest piece = accepted.request;
    std::erase_if(piece.headers,
                  [](const auto& f) { return equals_ignoring_case(f.first, "Range"); });
    piece.headers.emplace_back("Range", "");
    for (std::uint64_t next = answered->span.end + 1; next <= end;) {
        piece.headers.back().second = "bytes=" + std::to_string(next) + "-" + std::to_string(end);
        MediaResponse answer;
        try {
            answer = shared.answer(piece);
        } catch (...) {
            return false;
        }
        // The preview went or changed meanwhile: the body ends short, which the player sees.
        const auto got = answered_range(answer);
        if (!got || got->span.start != next || got->size != answered->size) return false;
        if (!send_all(shared, fd, body_of(answer))) return false;
        next = got->span.end + 1;
    }
    return true;
}

using Connection = Shared::Connection;

MediaResponse answer_of(Shared& shared, const MediaRequest& request) {
    try {
        return shared.answer(request);
    } catch (...) {
        return no_store_response(500);
    }
}

bool asks_whole_file(const MediaRequest& request) {
    return request.method == "GET" &&
           std::ranges::none_of(request.headers, [](const auto& field) {
               return equals_ignoring_case(field.first, "Range");
           });
}

// A connection serves requests in turn until one is refused or answered with an error: a client
// that names no registered preview gets one answer, not a slot to hold.
void serve_connection(Shared& shared, Connection& connection) {
    const int fd = connection.fd.get();
    std::string buffer, head;
    while (true) {
        const HeadState state = read_head(shared, fd, buffer, head);
        if (state == HeadState::gone) return;
        if (state == HeadState::too_long || state == HeadState::malformed) {
            refuse_and_close(shared, fd, refusal(state == HeadState::too_long ? 431 : 400));
            return;
        }
        HeadVerdict verdict = judge_request_head(head, shared.host);
        if (auto* refused = std::get_if<MediaResponse>(&verdict)) {
            refuse_and_close(shared, fd, *refused);
            return;
        }
        auto& accepted = std::get<AcceptedRequest>(verdict);
        {
            std::lock_guard lock(shared.mutex);
            connection.answering = true;
        }
        MediaResponse response = answer_of(shared, accepted.request);
        // The web view's player asks for a video with no range at first and reads it as it
        // plays; the scheme answers no more than 32 MiB whole, so a larger file goes out as one
        // answer made of ranges, each read when the last is sent.
        const bool whole = response.status == 413 && asks_whole_file(accepted.request);
        if (whole) {
            accepted.request.headers.emplace_back("Range", "bytes=0-");
            response = answer_of(shared, accepted.request);
        }
        const bool served = response.status >= 200 && response.status <= 299;
        {
            std::lock_guard lock(shared.mutex);
            connection.answering = false;
            connection.trusted = connection.trusted || served;
        }
        if (!served) {
            refuse_and_close(shared, fd, response);
            return;
        }
        const bool streamed = whole && response.status == 206;
        if (!send_answer(shared, fd, accepted, std::move(response), streamed)) return;
        if (!accepted.keep_alive) {
            ::shutdown(fd, SHUT_WR);
            return;
        }
    }
}

// Under the lock. True when one more connection may have a thread: there is a free place, or the
// oldest connection that has not been answered a preview, and is not being answered now, is
// shut down to make one, so that no client without a preview id keeps the web view out.
// Connections still ending after such a shut-down are bounded too.
bool make_room(Shared& shared) {
    std::size_t live = 0;
    for (const auto& c : shared.connections) live += c->evicted ? 0 : 1;
    if (live < shared.limits.connections) return true;
    if (shared.open >= 2 * shared.limits.connections) return false;
    const auto oldest = std::ranges::find_if(shared.connections, [](const auto& c) {
        return !c->trusted && !c->answering && !c->evicted;
    });
    if (oldest == shared.connections.end()) return false;
    (*oldest)->evicted = true;
    // Its thread wakes from any wait on the socket and ends; the descriptor is closed there.
    ::shutdown((*oldest)->fd.get(), SHUT_RDWR);
    return true;
}

// What the connection's thread runs: the connection, then its end under the lock. Memory that
// the answers took goes back to the system, not only to the allocator.
void run_connection(const std::shared_ptr<Shared>& shared, std::shared_ptr<Connection> entry) {
    serve_connection(*shared, *entry);
    bool answered = false;
    {
        std::lock_guard lock(shared->mutex);
        answered = entry->trusted;
        shared->connections.remove(entry);
        entry->fd.reset();
        --shared->open;
        shared->all_closed.notify_all();
    }
    if (answered) ::malloc_trim(0);
}

// A connection turned away at the limit: it has its 503, and what it still sends is dropped for
// a moment so that it reads the answer rather than a reset.
struct TurnedAway {
    UniqueFd fd;
    Clock::time_point until;
    std::size_t dropped = 0;
};

// At most this many turned-away connections are drained at once; more are closed at once.
constexpr std::size_t kMostTurnedAway = 64;

void turn_away(UniqueFd connection, std::vector<TurnedAway>& turned_away) {
    if (turned_away.size() >= kMostTurnedAway) return;
    const std::string answer = loopback_answer(refusal(503), true);
    // A fresh socket's buffer takes the short answer whole; one that does not is just closed.
    const ssize_t sent = ::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(answer.size())) return;
    ::shutdown(connection.get(), SHUT_WR);
    turned_away.push_back({std::move(connection), Clock::now() + kDiscardTime});
}

// Drops what the turned-away connections sent; closes those that ended, sent too much or had
// their moment.
void drain(std::vector<TurnedAway>& turned_away, std::span<const pollfd> polled) {
    std::array<char, 4096> dropped{};
    const auto now = Clock::now();
    for (std::size_t i = 0; i < turned_away.size(); ++i) {
        auto& connection = turned_away[i];
        bool done = now >= connection.until;
        if (!done && polled[i].revents != 0) {
            const ssize_t got = ::recv(connection.fd.get(), dropped.data(), dropped.size(), 0);
            const bool again = got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
            if (got > 0) connection.dropped += static_cast<std::size_t>(got);
            done = (!again && got <= 0) || connection.dropped >= kDiscardBytes;
        }
        if (done) connection.fd.reset();
    }
    std::erase_if(turned_away, [](const TurnedAway& c) { return !c.fd; });
}

// Waits for the listener, the stop pipe and the turned-away connections; false once stopped.
bool wait_for_listener(const Shared& shared, std::vector<TurnedAway>& turned_away,
                       bool& listener_ready) {
    std::vector<pollfd> polled;
    auto until = Clock::time_point::max();
    for (const auto& connection : turned_away) {
        polled.push_back({connection.fd.get(), POLLIN, 0});
        until = std::min(until, connection.until);
    }
    polled.push_back({shared.listener.get(), POLLIN, 0});
    polled.push_back({shared.stop_read.get(), POLLIN, 0});
    int timeout = -1;
    if (until != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        timeout = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && polled.back().revents != 0) return false;
    listener_ready = ready > 0 && polled[polled.size() - 2].revents != 0;
    if (ready <= 0) {
        for (auto& p : polled) p.revents = 0;
    }
    drain(turned_away, std::span(polled).first(turned_away.size()));
    return true;
}

void accept_connections(const std::shared_ptr<Shared>& shared) {
    std::vector<TurnedAway> turned_away;
    while (true) {
        bool listener_ready = false;
        if (!wait_for_listener(*shared, turned_away, listener_ready)) return;
        if (!listener_ready) continue;
        UniqueFd connection(
            ::accept4(shared->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection.get() < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: wait a little instead of spinning on the same connection.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        std::shared_ptr<Connection> entry;
        {
            std::lock_guard lock(shared->mutex);
            if (!make_room(*shared)) {
                turn_away(std::move(connection), turned_away);
                continue;
            }
            entry = std::make_shared<Connection>(Connection{std::move(connection)});
            shared->connections.push_back(entry);
            ++shared->open;
        }
        try {
            std::thread([shared, entry] { run_connection(shared, entry); }).detach();
        } catch (const std::system_error&) {
            std::lock_guard lock(shared->mutex);
            shared->connections.remove(entry);
            entry->fd.reset();
            --shared->open;
        }
    }
}

}  // namespace

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(
    Answer answer, LoopbackLimits limits) {
    auto shared = std::make_shared<Shared>();
    shared->answer = std::move(answer);
    shared->limits = limits;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected("no pipe for the server");
    shared->stop_read = UniqueFd(pipe_fds[0]);
    shared->stop_write = UniqueFd(pipe_fds[1]);

    shared->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (shared->listener.get() < 0 ||
        ::bind(shared->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0 ||
        ::listen(shared->listener.get(), SOMAXCONN) != 0 ||
        ::getsockname(shared->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) !=
            0) {
        return std::unexpected(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    }
    shared->port = ntohs(address.sin_port);
    shared->host = "127.0.0.1:" + std::to_string(shared->port);
    try {
        shared->acceptor = std::thread([shared] { accept_connections(shared); });
    } catch (const std::system_error& error) {
        return std::unexpected(std::string("no thread for the server: ") + error.what());
    }
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(shared)));
}

LoopbackServer::LoopbackServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

LoopbackServer::~LoopbackServer() {
    shared_->stop_write = UniqueFd();  // every wait sees the pipe hung up
    shared_->acceptor.join();
    std::unique_lock lock(shared_->mutex);
    shared_->all_closed.wait(lock, [&] { return shared_->open == 0; });
}

int LoopbackServer::port() const {
    return shared_->port;
}

const std::string& LoopbackServer::host() const {
    return shared_->host;
}

}  // namespace sablo::media
