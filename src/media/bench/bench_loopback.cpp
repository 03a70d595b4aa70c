// What the preview server keeps of the memory that stalled answers took, measured in one run:
// the resident size after some answers read whole, while 16 clients hold a stalled range answer
// each (they read its first 4 MiB of bytes=0- and then stop), and after they have gone, with the
// ratio of after to before. Run: build/src/media/bench_loopback [clients, default 16]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media/loopback.h"
#include "media/media.h"
#include "media/scheme.h"

namespace {

using namespace sablo::media;

double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        if (name == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024;
        }
    }
    return 0;
}

// Connects (with a small receive buffer when `small`), sends `request` and reads `count` bytes.
int client(int port, const std::string& request, std::size_t count, bool small = true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int buffer = 16384;
    if (small) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<char> piece(65536);
    for (std::size_t got = 0; got < count;) {
        const ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 16;
    const auto folder = std::filesystem::temp_directory_path() / "sablo-bench-loopback";
    std::filesystem::create_directories(folder);
    const auto file = folder / "long.mp4";
    std::ofstream(file).close();
    std::filesystem::resize_file(file, 64 * kRangeLimit);

    Media media;
    const std::string id = register_preview(media, file, Slot::input).value();
    auto server = LoopbackServer::start([&](const MediaRequest& request) {
                      return answer_media_request(media, request);
                  }).value();
    const std::string request =
        "GET /" + id + " HTTP/1.1\r\nHost: " + server->host() + "\r\nRange: bytes=0-\r\n\r\n";

    // First as a program that has played previews before: answers read whole, at the same time,
    // one thread each (the allocator then keeps large blocks in its arenas instead of mapping
    // each one on its own).
    const std::string whole = "GET /" + id + " HTTP/1.1\r\nHost: " + server->host() +
                              "\r\nRange: bytes=0-" + std::to_string(2 * kRangeLimit - 1) +
                              "\r\nConnection: close\r\n\r\n";
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> players;
        for (int i = 0; i < clients; ++i) {
            players.emplace_back(
                [&] { ::close(client(server->port(), whole, 2 * kRangeLimit, false)); });
        }
        for (auto& player : players) player.join();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const double before = resident_mib();
    std::vector<int> held;
    for (int i = 0; i < clients; ++i) held.push_back(client(server->port(), request, kRangeLimit));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the next pieces are read and stall
    const double stalled = resident_mib();
    for (const int fd : held) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the connections end
    const double after = resident_mib();

    std::printf("resident before %8.1f MiB\n", before);
    std::printf("resident stalled %7.1f MiB   (%d answers)\n", stalled, clients);
    std::printf("resident after  %8.1f MiB   ratio after/before %.2f\n", after, after / before);
    server.reset();
    std::filesystem::remove_all(folder);
    return 0;
}
