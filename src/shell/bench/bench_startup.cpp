// Start-up benchmark: the time from starting sablo-desktop to the page's first `status` reply,
// against the time a bare WebKitGTK window takes to show a blank page, measured in the same run.
// Needs a display: xvfb-run -a build/src/shell/bench_startup [rounds]

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The baseline: one window with a web view that loads about:blank, then says so on the fd.
int bare_window(int ready_fd) {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer fd) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         [[maybe_unused]] auto n = write(GPOINTER_TO_INT(fd), "blank\n", 6);
                     }),
                     GINT_TO_POINTER(ready_fd));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// Starts `argv` with SABLO_READY_FD set to a pipe, waits for its first line; the seconds.
double time_to_ready(const std::vector<std::string>& argv, const std::filesystem::path& home) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_")) env_text.push_back(entry);
    }
    env_text.push_back("HOME=" + home.string());
    env_text.push_back("SABLO_READY_FD=" + std::to_string(fds[1]));
    std::vector<char*> env;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> args_text = argv;
    args_text.push_back(std::to_string(fds[1]));
    std::vector<char*> args;
    for (auto& arg : args_text) args.push_back(arg.data());
    args.push_back(nullptr);

    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) {
        std::perror("spawn");
        std::exit(1);
    }
    close(fds[1]);
    char byte = 0;
    const bool ready = read(fds[0], &byte, 1) == 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fds[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!ready) {
        std::fprintf(stderr, "%s never reported ready\n", args[0]);
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--bare") return bare_window(std::atoi(argv[2]));
    if (std::getenv("DISPLAY") == nullptr) {
        std::fputs("bench_startup needs a display: run it under xvfb-run -a\n", stderr);
        return 2;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto home = std::filesystem::temp_directory_path() / "sablo-bench-startup";
    std::vector<double> sablo, bare;
    for (int i = 0; i < rounds; ++i) {
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        bare.push_back(time_to_ready({argv[0], "--bare"}, home));
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        // The desktop ignores the trailing fd argument; it reads SABLO_READY_FD.
        sablo.push_back(time_to_ready({SABLO_DESKTOP_PROGRAM}, home));
    }
    std::filesystem::remove_all(home);
    const double s = median(sablo), b = median(bare);
    std::printf("bare WebKitGTK window, blank page shown:  %7.1f ms (median of %d)\n", b * 1e3,
                rounds);
    std::printf("sablo-desktop, first status reply:        %7.1f ms (median of %d)\n", s * 1e3,
                rounds);
    std::printf("ratio sablo / bare: %.2f (goal: at most 1.5)\n", s / b);
    return 0;
}
