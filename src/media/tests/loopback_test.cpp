#include "media/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "main/testing/temp_dir.h"

namespace sablo::media {
namespace {

using std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kHost = "127.0.0.1:4321";

std::string head_with(std::string_view request_line, std::string_view fields) {
    return std::string(request_line) + "\r\n" + std::string(fields) + "\r\n";
}

// `count` header lines "X-<n>: v".
std::string many_fields(int count) {
    std::string fields;
    for (int i = 0; i < count; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
    return fields;
}

TEST(ScanRequestHead, FindsTheHeadOrRefusesItAsSoonAsItCannotBeOne) {
    using State = HeadScan::State;
    const struct {
        const char* what;
        std::string bytes;
        State state;
        std::size_t skipped, length;
    } cases[] = {
        {"nothing yet", "", State::incomplete, 0, 0},
        {"a whole head", "GET / HTTP/1.1\r\nA: b\r\n\r\n", State::complete, 0, 24},
        {"the next request after it", "GET / HTTP/1.1\r\n\r\nGET", State::complete, 0, 18},
        {"empty lines before it", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", State::complete, 4, 18},
        {"half a line end", "GET / HTTP/1.1\r", State::incomplete, 0, 0},
        {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", State::malformed, 0, 0},
        {"a bare line feed first", "\n", State::malformed, 0, 0},
        {"one bare line feed among the ends", "GET / HTTP/1.1\r\nA: b\n", State::malformed, 0, 0},
        {"a bare carriage return", "GET / HTTP/1.1\rA", State::malformed, 0, 0},
        {"as long as allowed", "GET /" + std::string(39, 'a') + " HTTP/1.1\r\n\r\n",
         State::complete, 0, 57},
        {"longer than allowed", "GET /" + std::string(40, 'a') + " HTTP/1.1\r\n\r\n",
         State::too_long, 0, 0},
        {"no end within the limit", std::string(58, 'a'), State::too_long, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HeadScan scan = scan_request_head(c.bytes, 57);
        EXPECT_EQ(scan.state, c.state);
        EXPECT_EQ(scan.skipped, c.skipped);
        if (c.state == State::complete) {
            EXPECT_EQ(scan.length, c.length);
        }
    }
}

TEST(JudgeRequestHead, TakesOnlyABodilessGetOrHeadForThisServer) {
    const std::string id(43, 'a');
    const std::string host = "Host: " + std::string(kHost) + "\r\n";
    const struct {
        const char* what;
        std::string head;
        int status;  // 0: accepted
    } cases[] = {
        {"get", head_with("GET /" + id + " HTTP/1.1", host), 0},
        {"head", head_with("HEAD /" + id + " HTTP/1.1", host), 0},
        {"http/1.0", head_with("GET /" + id + " HTTP/1.0", host), 0},
        {"host in other letters", head_with("GET /" + id + " HTTP/1.1", "hOsT:127.0.0.1:4321\r\n"),
         0},
        {"a length of zero", head_with("GET /" + id + " HTTP/1.1", host + "Content-Length: 0\r\n"),
         0},
        // Left to the scheme, which refuses it with 404 like any path but "/" and an id.
        {"escaped id", head_with("GET /%61" + id.substr(1) + " HTTP/1.1", host), 0},
        {"post", head_with("POST /" + id + " HTTP/1.1", host), 405},
        {"post claiming 512 MiB",
         head_with("POST /" + id + " HTTP/1.1", host + "Content-Length: 536870912\r\n"), 405},
        {"options", head_with("OPTIONS * HTTP/1.1", host), 405},
        {"get with a body", head_with("GET /" + id + " HTTP/1.1", host + "Content-Length: 4\r\n"),
         400},
        {"chunked body",
         head_with("GET /" + id + " HTTP/1.1", host + "Transfer-Encoding: chunked\r\n"), 400},
        {"two lengths",
         head_with("GET /" + id + " HTTP/1.1", host + "Content-Length: 0\r\nContent-Length: 0\r\n"),
         400},
        {"no host", head_with("GET /" + id + " HTTP/1.1", ""), 400},
        {"repeated host", head_with("GET /" + id + " HTTP/1.1", host + host), 400},
        {"foreign host", head_with("GET /" + id + " HTTP/1.1", "Host: localhost:4321\r\n"), 403},
        {"another port", head_with("GET /" + id + " HTTP/1.1", "Host: 127.0.0.1:4322\r\n"), 403},
        {"empty host", head_with("GET /" + id + " HTTP/1.1", "Host:\r\n"), 403},
        {"absolute form", head_with("GET http://127.0.0.1:4321/" + id + " HTTP/1.1", host), 400},
        {"asterisk", head_with("GET * HTTP/1.1", host), 400},
        {"version 2", head_with("GET /" + id + " HTTP/2.0", host), 505},
        {"version 0.9", head_with("GET /" + id + " HTTP/0.9", host), 505},
        {"a later minor version", head_with("GET /" + id + " HTTP/1.2", host), 0},
        {"version in other letters", head_with("GET /" + id + " http/1.1", host), 400},
        {"tab in the target", head_with("GET /" + id + "\t HTTP/1.1", host), 400},
        {"byte 0x80 in the target", head_with("GET /\x80" + id + " HTTP/1.1", host), 400},
        {"byte 0xff in the target", head_with("GET /" + id + "\xff HTTP/1.1", host), 400},
        {"100 header lines", head_with("GET /" + id + " HTTP/1.1", host + many_fields(99)), 0},
        {"101 header lines", head_with("GET /" + id + " HTTP/1.1", host + many_fields(100)), 431},
        {"no version", head_with("GET /" + id, host), 400},
        {"two spaces", head_with("GET  /" + id + " HTTP/1.1", host), 400},
        {"folded line", head_with("GET /" + id + " HTTP/1.1", host + "X-A: 1\r\n  2\r\n"), 400},
        {"space before the colon",
         head_with("GET /" + id + " HTTP/1.1", "Host : 127.0.0.1:4321\r\n"), 400},
        {"line without a colon", head_with("GET /" + id + " HTTP/1.1", host + "junk\r\n"), 400},
        {"bare line feed", head_with("GET /" + id + " HTTP/1.1", host + "X-A: 1\nHost: x\r\n"),
         400},
        {"nul in a value",
         head_with("GET /" + id + " HTTP/1.1", host + std::string("X-A: \0\r\n", 8)), 400},
        {"no blank line", "GET /" + id + " HTTP/1.1\r\n" + host, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HeadVerdict verdict = judge_request_head(c.head, kHost);
        if (c.status == 0) {
            EXPECT_TRUE(std::holds_alternative<AcceptedRequest>(verdict));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<MediaResponse>(verdict));
        EXPECT_EQ(std::get<MediaResponse>(verdict).status, c.status);
        EXPECT_TRUE(std::get<MediaResponse>(verdict).body.empty());
    }
}

TEST(JudgeRequestHead, PassesTheTargetAsSentWithTheFieldsInOrder) {
    const auto verdict = judge_request_head(
        "HEAD /a/../%41?x#y HTTP/1.1\r\nRange: bytes=0-\r\nHost: 127.0.0.1:4321\r\n"
        "Connection: keep-alive, Close\r\n\r\n",
        kHost);
    ASSERT_TRUE(std::holds_alternative<AcceptedRequest>(verdict));
    const auto& accepted = std::get<AcceptedRequest>(verdict);
    EXPECT_EQ(accepted.request.method, "HEAD");
    EXPECT_EQ(accepted.request.uri, "/a/../%41?x#y");
    EXPECT_EQ(accepted.request.headers, (Headers{{"Range", "bytes=0-"},
                                                 {"Host", "127.0.0.1:4321"},
                                                 {"Connection", "keep-alive, Close"}}));
    EXPECT_FALSE(accepted.keep_alive);
    const auto plain = judge_request_head("GET / HTTP/1.1\r\nHost: 127.0.0.1:4321\r\n\r\n", kHost);
    EXPECT_TRUE(std::get<AcceptedRequest>(plain).keep_alive);
    const auto old = judge_request_head("GET / HTTP/1.0\r\nHost: 127.0.0.1:4321\r\n\r\n", kHost);
    EXPECT_FALSE(std::get<AcceptedRequest>(old).keep_alive);
    const auto later = judge_request_head("GET / HTTP/1.2\r\nHost: 127.0.0.1:4321\r\n\r\n", kHost);
    EXPECT_TRUE(std::get<AcceptedRequest>(later).keep_alive);
}

TEST(LoopbackAnswer, AddsTheLengthAndTheCloseOfTheConnection) {
    EXPECT_EQ(loopback_answer(no_store_response(404), true),
              "HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    // A HEAD answer keeps the length of what a GET would carry.
    const MediaResponse head{200, {{"Content-Length", "10"}}, {}};
    EXPECT_EQ(loopback_answer(head, false), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    const MediaResponse ranged{206, {{"Content-Length", "2"}}, {'a', 'b'}};
    EXPECT_EQ(loopback_answer(ranged, false),
              "HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\n\r\nab");
}

// One client connection, with every read bounded so that a fault fails instead of hanging.
class Client {
  public:
    // `receive_buffer`: a small one makes the server wait as soon as this client stops reading.
    explicit Client(int port, int receive_buffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // One answer: its head and as many body bytes as its Content-Length gives; "" when the
    // connection ends first or nothing comes within five seconds.
    // Each byte is looked at once: a long body is received in time linear in its length.
    std::string answer() {
        std::size_t end = std::string::npos, scanned = 0;
        while (end == std::string::npos) {
            end = buffer_.find("\r\n\r\n", scanned);
            if (end != std::string::npos) break;
            scanned = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
            if (!receive()) return "";
        }
        std::size_t length = 0;
        const auto field = buffer_.find("Content-Length: ");
        if (field != std::string::npos && field < end) {
            length = std::stoul(buffer_.substr(field + 16, end - field - 16));
        }
        const std::size_t total = end + 4 + (last_was_head_ ? 0 : length);
        while (buffer_.size() < total) {
            if (!receive()) return "";
        }
        std::string one = buffer_.substr(0, total);
        buffer_.erase(0, total);
        return one;
    }

    // True when the server closes the connection (end of file or reset) within five seconds.
    bool closed_by_server() {
        buffer_.clear();
        while (receive()) buffer_.clear();
        return ended_;
    }

    void expect_head_answer(bool head) { last_was_head_ = head; }

    // Receives until at least `count` bytes are held (false when the connection ends first);
    // then what is held.
    bool receive_at_least(std::size_t count) {
        while (buffer_.size() < count) {
            if (!receive()) return false;
        }
        return true;
    }
    std::size_t held() const { return buffer_.size(); }

  private:
    bool receive() {
        std::array<char, 65536> piece;
        const ssize_t got = ::recv(fd_, piece.data(), piece.size(), 0);
        if (got > 0) {
            buffer_.append(piece.data(), static_cast<std::size_t>(got));
            return true;
        }
        ended_ = got == 0 || errno == ECONNRESET;
        return false;
    }

    int fd_;
    bool connected_ = false;
    bool ended_ = false;
    bool last_was_head_ = false;
    std::string buffer_;
};

// The id with its first character written as a percent-escape.
std::string escaped_first(const std::string& id) {
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(id[0]));
    return escape + id.substr(1);
}

std::string status_line(std::string_view answer) {
    return std::string(answer.substr(0, answer.find("\r\n")));
}

class LoopbackTest : public ::testing::Test {
  protected:
    void start(LoopbackLimits limits = {}) {
        auto started = LoopbackServer::start(
            [this](const MediaRequest& request) { return answer_media_request(media, request); },
            limits);
        ASSERT_TRUE(started.has_value()) << started.error();
        server = std::move(*started);
        id = register_preview(media, dir.write("clip.mp4", "0123456789"), Slot::input).value();
    }
    std::string request(std::string_view method, std::string_view target,
                        std::string_view more = "") const {
        return std::string(method) + " " + std::string(target) +
               " HTTP/1.1\r\nHost: " + server->host() + "\r\n" + std::string(more) + "\r\n";
    }

    Media media;
    sablo::testing::TempDir dir;
    std::unique_ptr<LoopbackServer> server;
    std::string id;
};

TEST_F(LoopbackTest, ServesRangesAndHeadsOnOneConnection) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(server->host(), "127.0.0.1:" + std::to_string(server->port()));
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    client.send(request("GET", "/" + id, "Range: bytes=2-5\r\n"));
    const std::string ranged = client.answer();
    EXPECT_EQ(status_line(ranged), "HTTP/1.1 206 Partial Content");
    EXPECT_TRUE(ranged.ends_with("\r\n\r\n2345")) << ranged;
    EXPECT_NE(ranged.find("Content-Range: bytes 2-5/10\r\n"), std::string::npos);

    client.expect_head_answer(true);
    client.send(request("HEAD", "/" + id));
    const std::string head = client.answer();
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));

    // Two requests sent at once are answered in turn.
    client.expect_head_answer(false);
    client.send(request("GET", "/" + id) + request("GET", "/" + id, "Connection: close\r\n"));
    EXPECT_TRUE(client.answer().ends_with("0123456789"));
    EXPECT_TRUE(client.answer().ends_with("0123456789"));
    EXPECT_TRUE(client.closed_by_server());
}

// The web view's player takes the end of a range answer for the end of the media: a range longer
// than one answer of the scheme is sent whole, in pieces.
TEST_F(LoopbackTest, SendsARangeLongerThanOneAnswerWhole) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string bytes(kRangeLimit * 2 + 1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    const std::string big =
        register_preview(media, dir.write("big.mp4", bytes), Slot::result).value();
    const std::string total = std::to_string(bytes.size());
    struct Case {
        std::string range;
        std::uint64_t start, end;
    };
    const std::vector<Case> cases = {
        {"bytes=0-", 0, bytes.size() - 1},
        {"bytes=5-", 5, bytes.size() - 1},
        {"bytes=10-" + std::to_string(kRangeLimit + 20), 10, kRangeLimit + 20},
        {"bytes=7-9", 7, 9},
        {"bytes=-100", bytes.size() - 100, bytes.size() - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        Client client(server->port());
        ASSERT_TRUE(client.connected());
        client.send(request("GET", "/" + big, "Range: " + c.range + "\r\n"));
        const std::string answer = client.answer();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 206 Partial Content");
        EXPECT_NE(answer.find("Content-Range: bytes " + std::to_string(c.start) + "-" +
                              std::to_string(c.end) + "/" + total + "\r\n"),
                  std::string::npos);
        const auto body = answer.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_TRUE(
            answer.compare(body + 4, std::string::npos, bytes, c.start, c.end - c.start + 1) == 0);
        // A HEAD of the same range gets the same fields, without the body.
        client.expect_head_answer(true);
        client.send(request("HEAD", "/" + big, "Range: " + c.range + "\r\n"));
        EXPECT_EQ(client.answer(), answer.substr(0, body + 4));
    }
}

// The web view's player first asks for a video with no range: a file past the scheme's whole-file
// cap still comes as the 200 it asked for, whole, with ranges offered for its later seeks.
TEST_F(LoopbackTest, SendsAFilePastTheWholeFileCapToAGetWithoutARange) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string bytes(kWholeFileLimit + 1, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    const std::string big =
        register_preview(media, dir.write("big.mp4", bytes), Slot::input).value();
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    client.send(request("GET", "/" + big));
    const std::string answer = client.answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    const auto body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    const std::string head = answer.substr(0, body + 4);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(bytes.size()) + "\r\n"),
              std::string::npos) << head;
    EXPECT_NE(head.find("Accept-Ranges: bytes\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Range"), std::string::npos) << head;
    EXPECT_TRUE(answer.compare(body + 4, std::string::npos, bytes) == 0);

    // The connection serves on; a HEAD and a range are answered as before.
    client.send(request("GET", "/" + big, "Range: bytes=3-4\r\n"));
    EXPECT_TRUE(client.answer().ends_with("\r\n\r\nde"));
}

TEST_F(LoopbackTest, RefusesAndClosesWhatTheSchemeWouldNotServe) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string host = "Host: " + server->host() + "\r\n";
    const std::string line = "GET /" + id + " HTTP/1.1\r\n";
    const struct {
        const char* what;
        std::string bytes;
        std::string status;
    } cases[] = {
        {"repeated host", line + host + host + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"foreign host", line + "Host: preview.example:80\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"escaped id", request("GET", "/" + escaped_first(id)), "HTTP/1.1 404 Not Found"},
        {"dot segments", request("GET", "/x/../" + id), "HTTP/1.1 404 Not Found"},
        {"fragment", request("GET", "/" + id + "#t"), "HTTP/1.1 404 Not Found"},
        {"request body", request("GET", "/" + id, "Content-Length: 4\r\n") + "abcd",
         "HTTP/1.1 400 Bad Request"},
        {"absolute form",
         "GET http://" + server->host() + "/" + id + " HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"head too long", line + host + "X-A: " + std::string(8192, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"too many header lines", line + host + many_fields(100) + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        // Answered at once, not after the head time: no CR LF CR LF would ever come.
        {"bare line feeds", "GET /" + id + " HTTP/1.1\nHost: " + server->host() + "\n\n",
         "HTTP/1.1 400 Bad Request"},
        {"tab in the target", request("GET", "/" + id + "\t"), "HTTP/1.1 400 Bad Request"},
        {"byte 0x80 in the target", request("GET", "/" + id + "\x80"),
         "HTTP/1.1 400 Bad Request"},
        {"another major version", "GET /" + id + " HTTP/2.0\r\n" + host + "\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(server->port());
        client.send(c.bytes);
        const std::string answer = client.answer();
        EXPECT_EQ(status_line(answer), c.status);
        EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos);
        // The scheme's own refusals too: a wrong id is no reason to keep a place.
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(client.closed_by_server());
    }
}

TEST_F(LoopbackTest, AnswersAHugePostBeforeAnyOfItsBody) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client client(server->port());
    // Only the head is sent: an answer can come only from a server that does not wait for the
    // 512 MiB it announces.
    client.send("POST /" + id +
                " HTTP/1.1\r\nHost: preview.example\r\n"
                "Content-Length: 536870912\r\n\r\n");
    const std::string answer = client.answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(answer.find("Allow: GET, HEAD\r\n"), std::string::npos);
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(LoopbackTest, BoundsItsOpenConnections) {
    ASSERT_NO_FATAL_FAILURE(start({.connections = 2, .head_time = milliseconds(3000)}));
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<Client>(server->port()));
        held.back()->send(request("GET", "/" + id));
        ASSERT_EQ(status_line(held.back()->answer()), "HTTP/1.1 200 OK");  // counted and open
    }
    // One more is told so, then closed, rather than reset.
    Client extra(server->port());
    extra.send(request("GET", "/" + id));
    const std::string refused = extra.answer();
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(extra.closed_by_server());

    // A connection that ends frees its place.
    held.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        Client next(server->port());
        next.send(request("GET", "/" + id));
        served = status_line(next.answer()) == "HTTP/1.1 200 OK";
        if (!served) std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(served);

    // So does one that sends nothing for the head time.
    EXPECT_TRUE(held.front()->closed_by_server());
}

// Any local process can connect; one that knows no preview id holds no place that the web view
// needs, however it keeps its connections: idle, or asking for a wrong id now and then.
TEST_F(LoopbackTest, ClientsWithoutAPreviewIdNeverKeepTheWebViewOut) {
    const std::size_t places = LoopbackLimits{}.connections;
    const struct {
        const char* what;
        bool wrong_id;  // sent on each of the other client's connections; else nothing
    } cases[] = {
        {"idle connections", false},
        {"a wrong id on each connection", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        ASSERT_NO_FATAL_FAILURE(start());
        const std::string sent = c.wrong_id ? request("GET", "/" + std::string(43, 'b')) : "";
        std::vector<std::unique_ptr<Client>> others;
        for (std::size_t i = 0; i < places; ++i) {
            others.push_back(std::make_unique<Client>(server->port()));
            ASSERT_TRUE(others.back()->connected());
            if (sent.empty()) continue;
            others.back()->send(sent);
            EXPECT_EQ(status_line(others.back()->answer()), "HTTP/1.1 404 Not Found");
        }
        // Accepted in the order they connected, so the web view comes after all of them; each
        // of its requests is served, however many the other client opens meanwhile.
        for (int request_number = 0; request_number < 3; ++request_number) {
            Client web_view(server->port());
            web_view.send(request("GET", "/" + id, "Range: bytes=0-\r\n"));
            EXPECT_EQ(status_line(web_view.answer()), "HTTP/1.1 206 Partial Content");
            others.push_back(std::make_unique<Client>(server->port()));
            others.back()->send(sent);
        }
        if (c.wrong_id) {
            EXPECT_TRUE(others.front()->closed_by_server());
        }
    }
}

// The place made for a newcomer is never taken from a connection whose request is being answered:
// the web view's first request on a fresh connection is not cut off by a client that opens more.
TEST_F(LoopbackTest, AConnectionBeingAnsweredKeepsItsPlace) {
    id = register_preview(media, dir.write("clip.mp4", "0123456789"), Slot::input).value();
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, released = false;  // guarded by `mutex`
    auto started = LoopbackServer::start(
        [&](const MediaRequest& request) {
            std::unique_lock lock(mutex);
            inside = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            return answer_media_request(media, request);
        },
        {.connections = 2});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    const auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    struct ReleaseAtEnd {
        std::function<void()> release;
        ~ReleaseAtEnd() { release(); }
    } at_end{release};

    Client asking(server->port());
    asking.send(request("GET", "/" + id));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
    }
    Client idle(server->port());
    Client newcomer(server->port());  // takes the idle one's place
    EXPECT_TRUE(idle.closed_by_server());
    release();
    EXPECT_EQ(status_line(asking.answer()), "HTTP/1.1 200 OK");
}

// A player that stops reading in the middle of a range holds its connection and thread only for
// the write time, not for ever, however much of the range is left.
TEST_F(LoopbackTest, AStalledAnswerEndsAfterTheWriteTimeHoweverLongItsRange) {
    ASSERT_NO_FATAL_FAILURE(start({.connections = 1, .write_time = milliseconds(1000)}));
    const auto path = dir.write("long.mp4", "");
    std::filesystem::resize_file(path, 16 * kRangeLimit);
    const std::string long_id = register_preview(media, path, Slot::result).value();

    Client stalled(server->port(), 16384);
    stalled.send(request("GET", "/" + long_id, "Range: bytes=0-\r\n"));
    // The first answer of the scheme is read whole, then nothing more.
    ASSERT_TRUE(stalled.receive_at_least(kRangeLimit));

    // The only place is held by an answered connection, so others are turned away until it ends.
    bool served = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!served && std::chrono::steady_clock::now() < give_up) {
        Client next(server->port());
        next.send(request("GET", "/" + id));
        served = status_line(next.answer()) == "HTTP/1.1 200 OK";
        if (!served) std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(served) << "the stalled answer still holds the only place";
    // What the stalled client reads now ends well short of the 64 MiB it was promised.
    EXPECT_TRUE(stalled.closed_by_server());
}

TEST_F(LoopbackTest, StopsWithConnectionsOpen) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client idle(server->port());
    Client halfway(server->port());
    halfway.send("GET /");
    std::this_thread::sleep_for(milliseconds(100));
    server.reset();  // returns without waiting for the head time
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(halfway.closed_by_server());
}

}  // namespace
}  // namespace sablo::media
