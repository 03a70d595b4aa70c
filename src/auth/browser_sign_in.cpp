#include "auth/browser_sign_in.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <vector>

#include "auth/wipe.h"
#include "sablo/ascii.h"
#include "sablo/sha256.h"
#include "sablo/token.h"

namespace sablo::auth {
namespace {

using Clock = std::chrono::steady_clock;
// UTF-8 bytes of the replacement character; utf8_lossy writes them in place of each invalid piece.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// The longest single poll, so the environment's clock is read again at least this often even when
// no socket has an event.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// ---- text rules -------------------------------------------------------------------------------

// Invalid sequences become U+FFFD, one for each maximal invalid subpart.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // length stays 0 for a byte that cannot start a sequence (0x80 to 0xC1, 0xF5 and above),
        // so such a byte becomes one U+FFFD on its own.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        // The second-byte ranges shut out overlong forms (E0 needs A0 or more, F0 needs 90 or
        // more), surrogates (ED allows at most 9F) and code points past U+10FFFF (F4 allows at
        // most 8F).
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c == 0xE0) {
            length = 3, low = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            length = 3;
        } else if (c == 0xED) {
            length = 3, high = 0x9F;
        } else if (c == 0xF0) {
            length = 4, low = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            length = 4;
        } else if (c == 0xF4) {
            length = 4, high = 0x8F;
        }
        std::size_t valid = 1;
        // Counts the bytes of a valid prefix, stopping at the first byte out of range or at the
        // end of input. For example, E2 82 at the end gives valid 2 of length 3, and both bytes
        // become one U+FFFD, while E0 80 stops at valid 1, so E0 and then 80 each become one.
        while (length > 0 && valid < length && i + valid < in.size()) {
            const auto d = static_cast<unsigned char>(in[i + valid]);
            if (d < (valid == 1 ? low : 0x80) || d > (valid == 1 ? high : 0xBF)) break;
            ++valid;
        }
        if (length > 0 && valid == length) {
            out.append(in.substr(i, length));
        } else {
            out.append(kReplacement);
        }
        // Skipping only the valid prefix lets the byte that broke a sequence start the next one:
        // C3 41 yields U+FFFD and then 'A'.
        i += valid;
    }
    return out;
}

// The code point starting at `at` of valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> code_point(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    // The length comes from the lead byte alone, and the payload bits are masked with 0x1F, 0x0F
    // or 0x07 for 2, 3 or 4 bytes; the input is assumed to be valid. For example, C2 A0 gives
    // (0x02 << 6) | 0x20 = U+00A0, one of the spaces below.
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t value = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length && at + k < text.size(); ++k) {
        value = (value << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    }
    return {value, length};
}

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Splits on runs of Unicode white space, so leading, trailing and repeated spaces give no empty
// parts; "␠a␠b" with an ideographic space before b gives "a" and "b". The parts are views into
// `text`.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = std::string_view::npos;
    for (std::size_t at = 0; at < text.size();) {
        const auto [c, length] = code_point(text, at);
        if (is_space(c)) {
            if (start != std::string_view::npos) parts.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
        at += length;
    }
    if (start != std::string_view::npos) parts.push_back(text.substr(start));
    return parts;
}

// Spans from the first part's start to the last part's end, so inner white space is kept;
// all-space or empty text gives an empty view.
std::string_view trim(std::string_view text) {
    const auto parts = split_whitespace(text);
    if (parts.empty()) return {};
    const auto begin = parts.front().data();
    const auto end = parts.back().data() + parts.back().size();
    return {begin, static_cast<std::size_t>(end - begin)};
}

// Splits on LF and drops a CR only right before an LF; a final LF adds no empty line, so
// "a\r\nb\n" gives "a" and "b", but a blank line inside the text is kept as an empty view.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a non-hex character, which makes form_decode_one keep the '%' as written.
    return -1;
}

// '+' becomes a space and a '%' with two hex digits becomes that byte, while any other '%' stays.
// The bytes are then made valid UTF-8, so "%41+b" gives "A b" and "%FF" gives U+FFFD.
std::string form_decode_one(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            bytes.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return utf8_lossy(bytes);
}

// ---- the callback address ---------------------------------------------------------------------

bool single_dot(std::string_view s) {
    // A segment that resolves as ".", where a percent-encoded dot matches in either letter case.
    return s == "." || equals_ignoring_case(s, "%2e");
}

// A segment that resolves as "..", with either dot or both percent-encoded, in either letter case.
bool double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// The path of "http://127.0.0.1" + target as the URL standard resolves it ("/" and "\" separate
// segments, dot segments removed). Only origin-form targets ("/...") are taken: every browser
// sends those, and any other form is refused.
std::optional<std::string> callback_path(std::string_view target) {
    if (!target.starts_with('/')) return std::nullopt;
    // The query and fragment are cut off before segments are split, so "/callback?x=/.." resolves
    // to "/callback".
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    std::vector<std::string_view> segments;
    std::size_t start = 1;
    while (true) {
        const auto end = path.find_first_of("/\\", start);
        const std::string_view segment = path.substr(start, end - start);
        const bool last = end == std::string_view::npos;
        // A ".." removes the previous segment and never goes above the root, and a final ".." or
        // "." leaves an empty last segment, so the path ends in "/". For example,
        // "/a/%2E%2E/callback" gives "/callback", "/callback/." gives "/callback/" and "/a\b"
        // gives "/a/b".
        if (double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.push_back("");
        } else if (single_dot(segment)) {
            if (last) segments.push_back("");
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        start = end + 1;
    }
    std::string resolved;
    // Each kept segment goes after a '/', so "/" alone resolves to "/" through its one empty
    // segment.
    for (const auto segment : segments) {
        resolved.push_back('/');
        resolved.append(segment);
    }
    return resolved;
}

std::string_view query_of(std::string_view target) {
    const auto question = target.find('?');
    const auto hash = target.find('#');
    // The query runs from the first '?' to a '#'. A '#' before any '?' leaves only a fragment, so
    // "/callback#x?a=1" has no query, while "/callback?a=1#x" has "a=1".
    if (question == std::string_view::npos || (hash != std::string_view::npos && hash < question)) {
        return {};
    }
    return target.substr(question + 1, hash == std::string_view::npos ? hash : hash - question - 1);
}

// Skips the request line and takes the first field named Host in any letter case, trimmed of white
// space; any later Host field is not looked at.
std::optional<std::string_view> host_value(const std::vector<std::string_view>& lines) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        if (equals_ignoring_case(lines[i].substr(0, colon), "host")) {
            return trim(lines[i].substr(colon + 1));
        }
    }
    return std::nullopt;
}

// ---- the listener -----------------------------------------------------------------------------

// An owned socket.
class Socket {
  public:
    // -1 means no descriptor, and both valid() and the destructor test for it.
    explicit Socket(int fd = -1) : fd_(fd) {}
    // Moving out leaves -1 behind, so only one owner closes the descriptor; assignment is deleted,
    // so a Socket is never replaced in place.
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&&) = delete;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Why wait_for stopped: the descriptor is ready or poll failed, the connection's limit passed, or
// the whole attempt's deadline passed.
enum class Wait { ready, limit, deadline };

// Waits until `fd` is ready for `events`, the connection's `limit` passes, or the attempt's
// deadline passes, reading time on the attempt's clock in short real-time slices.
Wait wait_for(const SignInEnvironment& env, int fd, short events, Clock::time_point limit,
              Clock::time_point deadline) {
    while (true) {
        const auto now = env.now();
        // The deadline is tested before the limit, so when both have passed the caller sees
        // deadline.
        if (now >= deadline) return Wait::deadline;
        if (now >= limit) return Wait::limit;
        const auto left = std::min({limit - now, deadline - now, Clock::duration(kWaitSlice)});
        pollfd p{fd, events, 0};
        // Rounding up keeps a fraction of a millisecond from becoming a zero-timeout poll that
        // returns at once; with 0.3 ms left, the wait is 1 ms.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        const int ready = ::poll(&p, 1, static_cast<int>(ms));
        // A zero result or EINTR goes round again, so the clock decides whether time is up.
        if (ready > 0) return Wait::ready;
        if (ready < 0 && errno != EINTR) return Wait::ready;  // the next call reports the error
    }
}

// The bound listening socket and the port the system gave it, used both in the callback address
// and in the Host check.
struct Listener {
    Socket socket;
    int port = 0;
};

std::expected<Listener, std::string> open_listener() {
    // Binding port 0 on the loopback address lets the system pick a free port reachable only from
    // this machine, and getsockname then reads which one it was. The socket is non-blocking, so
    // accept_waiting can drain the queue without stalling.
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (!socket.valid() ||
        ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.fd(), SOMAXCONN) != 0) {
        return std::unexpected(std::string(kCallbackUnavailable));
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ntohs(address.sin_port) == 0) {
        return std::unexpected(std::string(kSignInUnstartable));
    }
    return Listener{std::move(socket), ntohs(address.sin_port)};
}

// One connection of the listener: reading its head within its own limit, then replying within
// another. Connections are served side by side, so a slow or idle one holds up no other.
struct Connection {
    // A new connection starts out reading under the read limit; wait_for_code later switches it to
    // replying and resets the limit.
    explicit Connection(int fd, Clock::time_point read_limit) : socket(fd), limit(read_limit) {}
    Socket socket;
    Clock::time_point limit;  // of the phase it is in
    std::string head;         // what it sent, while reading
    std::string reply;        // what is left to send, while replying
    // Chooses the poll event (POLLOUT while replying, POLLIN while reading) and whether send_piece
    // or read_piece runs.
    bool replying = false;
};

// At most this many connections are served at once. A new one takes the place of the one that
// has waited longest for its head: the browser sends its head at once, whoever else connects.
constexpr std::size_t kMostConnections = 64;

// What wait_for_code does after a read: wait for more, close the connection, or hand the head to
// judge_callback.
enum class Read { more, drop, judge };

// Reads one piece of the head: `judge` once it is whole or the peer closed its side, `drop` when
// it grew too long or the read failed.
Read read_piece(Connection& connection) {
    // At most 1024 bytes per call, so each ready connection gets one turn per poll round.
    std::array<char, 1024> piece{};
    const ssize_t got = ::recv(connection.socket.fd(), piece.data(), piece.size(), 0);
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Read::more : Read::drop;
    }
    if (got == 0) return Read::judge;  // the peer closed its side: judge what it sent
    connection.head.append(piece.data(), static_cast<std::size_t>(got));
    // Checked after appending, so a head that exceeds kCallbackHeadLimit bytes is dropped even
    // when the excess holds the end marker.
    if (connection.head.size() > kCallbackHeadLimit) return Read::drop;
    // The search covers the whole head, so an end marker split across two reads is still found.
    return connection.head.find("\r\n\r\n") != std::string::npos ? Read::judge : Read::more;
}

// Sends what the socket takes of the reply; true when the connection is done with.
bool send_piece(Connection& connection) {
    const ssize_t sent = ::send(connection.socket.fd(), connection.reply.data(),
                                connection.reply.size(), MSG_NOSIGNAL);
    // A send error other than would-block ends the connection; a peer that cannot take the reply
    // is not waited on.
    if (sent < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    // A partial send leaves the rest for the next POLLOUT round.
    connection.reply.erase(0, static_cast<std::size_t>(sent));
    // Once all of the reply is sent, the write side is shut so the peer sees its end, and the
    // caller then closes the socket.
    if (!connection.reply.empty()) return false;
    ::shutdown(connection.socket.fd(), SHUT_WR);
    return true;
}

// Takes every connection waiting in the listener's queue; false when accepting failed.
bool accept_waiting(const SignInEnvironment& env, const Listener& listener,
                    std::list<Connection>& open) {
    // Accepts until the non-blocking listener reports EAGAIN, which ends the loop as success.
    while (true) {
        const int fd =
            ::accept4(listener.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // A connection that went away before it was taken, or nothing after all.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                   errno == ECONNABORTED;
        }
        // At the cap, the oldest connection still reading is closed, and only when every open one
        // is replying does the oldest of those go. With 64 open and the first two replying, the
        // third is closed.
        if (open.size() >= kMostConnections) {
            // Connections are kept in the order they came; replies are short and go first.
            const auto oldest = std::ranges::find_if(open, [](const Connection& c) {
                return !c.replying;
            });
            open.erase(oldest != open.end() ? oldest : open.begin());
        }
        // Appending keeps the list in arrival order, which the eviction above relies on.
        open.emplace_back(fd, env.now() + kConnectionReadLimit);
    }
}

// Waits, in one short real-time slice at most, for the listener and every open connection.
// Returns the poll entries: the listener's first, then one for each connection in order.
std::vector<pollfd> poll_all(const SignInEnvironment& env, const Listener& listener,
                             const std::list<Connection>& open, Clock::time_point deadline) {
    std::vector<pollfd> polled;
    polled.push_back({listener.socket.fd(), POLLIN, 0});
    auto next = deadline;
    for (const auto& connection : open) {
        polled.push_back({connection.socket.fd(),
                          static_cast<short>(connection.replying ? POLLOUT : POLLIN), 0});
        next = std::min(next, connection.limit);
    }
    // The wait ends at the nearest connection limit or at the deadline, clamped between zero and
    // kWaitSlice, so a limit already past gives a zero timeout.
    const auto left = std::clamp(next - env.now(), Clock::duration::zero(),
                                 Clock::duration(kWaitSlice));
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // On a timeout or a poll error every revents is cleared, so the caller treats nothing as ready
    // this round.
    if (::poll(polled.data(), polled.size(), static_cast<int>(ms)) <= 0) {
        for (auto& p : polled) p.revents = 0;
    }
    return polled;
}

// Writes the reply within its limit; whether it arrives does not change the outcome.
void write_reply(const SignInEnvironment& env, const Socket& connection, std::string_view reply,
                 Clock::time_point deadline) {
    // Holds the whole attempt for up to kConnectionReplyLimit from now; only the final reply goes
    // this way, just before wait_for_code returns.
    const auto limit = env.now() + kConnectionReplyLimit;
    while (!reply.empty()) {
        // Stops quietly on the limit, the deadline or a send error, since the outcome is already
        // decided.
        if (wait_for(env, connection.fd(), POLLOUT, limit, deadline) != Wait::ready) return;
        const ssize_t sent = ::send(connection.fd(), reply.data(), reply.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;
        }
        reply.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(connection.fd(), SHUT_WR);
}

std::string sign_in_page(const ServiceSettings& service, std::string_view challenge,
                         std::string_view state, std::string_view redirect_uri) {
    return service.base + "/desktop/connect?challenge=" + form_encode(challenge) +
           "&state=" + form_encode(state) + "&redirect_uri=" + form_encode(redirect_uri);
}

// Waits for a callback with the right state: its code, or the sentence that ends the attempt.
std::expected<std::string, std::string> wait_for_code(const SignInEnvironment& env,
                                                      const Listener& listener,
                                                      std::string_view state) {
    // One deadline for the whole wait, set when waiting starts; connection limits only cut single
    // connections short.
    const auto deadline = env.now() + kSignInDeadline;
    std::list<Connection> open;
    while (true) {
        if (env.now() >= deadline) return std::unexpected(std::string(kSignInTimedOut));
        // A connection past its limit is closed, without a reply when it was still reading.
        std::erase_if(open, [now = env.now()](const Connection& c) { return now >= c.limit; });
        // Expired connections are dropped before polling, so the poll entries and the list keep
        // the same order and count while the loop below walks both together.
        const std::vector<pollfd> polled = poll_all(env, listener, open, deadline);
        // Entry 0 is the listener, so connection entries start at 1, and `ready` moves once per
        // connection, whether that connection is kept or erased.
        auto ready = polled.begin() + 1;
        for (auto connection = open.begin(); connection != open.end(); ++ready) {
            bool done = false;
            // No event on this connection, so it is kept as it is.
            if (ready->revents == 0) {
            } else if (connection->replying) {
                done = send_piece(*connection);
            } else if (const Read read = read_piece(*connection); read == Read::drop) {
                done = true;
            } else if (read == Read::judge) {
                const CallbackOutcome outcome =
                    judge_callback(connection->head, listener.port, state);
                // A callback with the right state ends the attempt: it gets its reply here, in
                // full or until the reply limit, before the code or the cancellation is returned.
                // An invalid one only starts a 400 reply, sent alongside the other connections
                // while the wait goes on.
                if (!std::holds_alternative<CallbackInvalid>(outcome)) {
                    write_reply(env, connection->socket, callback_reply(outcome), deadline);
                    if (const auto* code = std::get_if<CallbackCode>(&outcome)) return code->code;
                    return std::unexpected(std::string(kSignInCancelled));
                }
                connection->replying = true;
                connection->reply = callback_reply(outcome);
                // From here the limit counts the reply phase.
                connection->limit = env.now() + kConnectionReplyLimit;
                done = send_piece(*connection);
            }
            connection = done ? open.erase(connection) : std::next(connection);
        }
        // New connections are taken only after the walk, so none gets a stale poll entry; each is
        // first polled in the next round. A failing accept ends the attempt.
        if (polled.front().revents != 0 && !accept_waiting(env, listener, open)) {
            return std::unexpected(std::string(kCallbackFailed));
        }
    }
}

std::expected<Session, std::string> exchange(const ServiceSettings& service, std::string code,
                                             const std::string& redirect_uri,
                                             const Secret& verifier) {
    // The body holds the code and the verifier as plain text, so it is wiped right after the call,
    // whatever the call returns.
    nlohmann::json body = {{"code", std::move(code)},
                           {"redirect_uri", redirect_uri},
                           {"verifier", std::string(verifier.view())}};
    auto session = call_service<Session>(service, "token", body, std::nullopt);
    wipe(body);
    if (!session) return std::unexpected(std::move(session.error()));
    // The answer is refused unless its access token has the token shape and its lifetime lies
    // between 1 and kLongestSession seconds.
    if (!is_token(session->access_token.view()) || session->expires_in < 1 ||
        session->expires_in > kLongestSession) {
        return std::unexpected(std::string(kInvalidSession));
    }
    return session;
}

// A fresh random token held as a secret from the start.
std::optional<Secret> secret_token() {
    // The drawn text is wiped once the Secret holds its copy, and a failing random source gives
    // none instead of an exception.
    try {
        std::string drawn = random_token();
        Secret secret(drawn);
        wipe(drawn);
        return secret;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Takes either an object with access_token and expires_in, other keys ignored, or a two-element
// array [token, lifetime]; anything else gives none.
std::optional<Session> Session::from_answer(const nlohmann::json& value) {
    const nlohmann::json* token = nullptr;
    const nlohmann::json* lifetime = nullptr;
    if (value.is_object()) {
        const auto t = value.find("access_token");
        const auto l = value.find("expires_in");
        if (t == value.end() || l == value.end()) return std::nullopt;
        token = &*t, lifetime = &*l;
    } else if (value.is_array() && value.size() == 2) {
        token = &value[0], lifetime = &value[1];
    } else {
        return std::nullopt;
    }
    // Whole numbers only: 3600.5 and 1e3 are not lifetimes; negative ones are refused too.
    if (!token->is_string() || !lifetime->is_number_unsigned()) return std::nullopt;
    return Session{Secret(token->get_ref<const std::string&>()), lifetime->get<std::uint64_t>()};
}

// Keeps letters, digits and * - . _, turns a space into '+', and percent-encodes every other byte
// in upper-case hex, one byte at a time; "a b/é" gives "a+b%2F%C3%A9".
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Splits on '&', skips empty pieces and splits each piece at its first '=', so a piece without '='
// gets an empty value; order and repeated keys are kept. For example, "a=1&&b&c=x=y" gives (a,1),
// (b,"") and (c,"x=y").
FormPairs form_decode(std::string_view query) {
    FormPairs pairs;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            pairs.emplace_back(form_decode_one(piece.substr(0, eq)),
                               eq == std::string_view::npos
                                   ? std::string()
                                   : form_decode_one(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

// True when any pair is exactly error=access_denied.
bool is_access_denied(const FormPairs& pairs) {
    return std::any_of(pairs.begin(), pairs.end(), [](const auto& pair) {
        return pair.first == "error" && pair.second == "access_denied";
    });
}

// When "code" repeats, the first value is taken.
std::optional<std::string> find_code(const FormPairs& pairs) {
    for (const auto& [key, value] : pairs) {
        if (key == "code") return value;
    }
    return std::nullopt;
}

// base64url of the SHA-256 of the verifier's text: 32 bytes, so 43 characters. Only this challenge
// goes to the page; the verifier itself goes only into the token call.
std::string challenge_of(std::string_view verifier) {
    const Digest digest =
        sha256({reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()});
    return base64url(digest);
}

CallbackOutcome judge_callback(std::string_view head, int port, std::string_view state) {
    // The head is made valid UTF-8 first, so code_point and the white-space splitting always read
    // whole code points.
    const std::string text = utf8_lossy(head);
    const auto lines = lines_of(text);
    if (lines.empty()) return CallbackInvalid{};
    const auto request = split_whitespace(lines[0]);
    // The request line must split into exactly three parts, and the method must be GET in upper
    // case; the third part is not checked.
    if (request.size() != 3 || request[0] != "GET") return CallbackInvalid{};
    const auto host = host_value(lines);
    if (!host || *host != "127.0.0.1:" + std::to_string(port)) return CallbackInvalid{};
    // The resolved path must be exactly "/callback": "/callback/" and "/Callback" are invalid,
    // while "/x/../callback" passes.
    if (callback_path(request[1]) != "/callback") return CallbackInvalid{};
    const FormPairs pairs = form_decode(query_of(request[1]));
    // Exactly two pairs are allowed, one of them state with this attempt's value; the state is
    // checked first, so a cancellation without the right state is also invalid.
    if (pairs.size() != 2) return CallbackInvalid{};
    const auto* state_pair = pairs[0].first == "state"   ? &pairs[0]
                             : pairs[1].first == "state" ? &pairs[1]
                                                         : nullptr;
    if (state_pair == nullptr || state_pair->second != state) return CallbackInvalid{};
    // With the right state, error=access_denied as the other pair cancels; otherwise the other
    // pair must be a code of token shape, so state=S&code=C gives CallbackCode when C is 43
    // base64url characters.
    if (is_access_denied(pairs)) return CallbackCancelled{};
    auto code = find_code(pairs);
    if (!code || !is_token(*code)) return CallbackInvalid{};
    return CallbackCode{std::move(*code)};
}

std::string callback_reply(const CallbackOutcome& outcome) {
    // Only an invalid callback gets 400. The body is plain text under headers that forbid caching,
    // referrers and any loaded content, and Content-Length counts the body's bytes.
    std::string_view status = "200 OK";
    std::string_view body;
    if (std::holds_alternative<CallbackInvalid>(outcome)) {
        status = "400 Bad Request";
        body = "Invalid sign-in callback.";
    } else if (std::holds_alternative<CallbackCancelled>(outcome)) {
        body = "Sign-in cancelled. You can close this tab.";
    } else {
        body = "You can return to Sablo Desktop. This tab can be closed.";
    }
    std::string reply = "HTTP/1.1 ";
    reply += status;
    reply +=
        "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'\r\n"
        "Connection: close\r\nContent-Length: ";
    reply += std::to_string(body.size());
    reply += "\r\n\r\n";
    reply += body;
    return reply;
}

std::expected<Session, std::string> browser_sign_in(const SignInEnvironment& environment) {
    auto listener = open_listener();
    if (!listener) return std::unexpected(std::move(listener.error()));
    // The listener comes first because its port is part of the callback address given to the page
    // and repeated in the token call.
    const std::string redirect_uri =
        "http://127.0.0.1:" + std::to_string(listener->port) + "/callback";
    // The verifier first, then the state; a failing random source leaves nothing to sign in with.
    auto verifier = secret_token();
    auto state = secret_token();
    if (!verifier || !state) return std::unexpected(std::string(kSignInUnstartable));
    // The challenge goes into the page, while the verifier stays here until exchange.
    const std::string challenge = challenge_of(verifier->view());

    const std::string page =
        sign_in_page(environment.service, challenge, state->view(), redirect_uri);
    // A page that cannot be opened ends the attempt before any waiting.
    if (!environment.open_page(page)) return std::unexpected(std::string(kBrowserUnavailable));

    auto code = wait_for_code(environment, *listener, state->view());
    if (!code) return std::unexpected(std::move(code.error()));
    // The code is sent with the same redirect_uri that the page carried.
    auto session = exchange(environment.service, std::move(*code), redirect_uri, *verifier);
    return session;
}

}  // namespace sablo::auth
