#pragma once
// A scripted Platform for tests: panel answers are queued, the opener's outcome and the folders
// are settable, the clock is moved by hand, and exits and restarts are recorded. Thread-safe.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/platform.h"

namespace sablo::testing {

class FakePlatform : public Platform {
  public:
    // What the next panels answer, in order; an empty queue answers "cancelled".
    void queue_panel_answer(PanelAnswer answer) {
        std::lock_guard hold(mutex_);
        panel_answers_.push_back(std::move(answer));
    }
    void queue_picked_path(const std::filesystem::path& path) {
        queue_panel_answer(PickedFile{PickedFile::Form::path, path.string()});
    }
    // Runs instead of answering at once, for tests that act while a panel is open.
    void set_panel_hook(std::function<void()> hook) {
        std::lock_guard hold(mutex_);
        panel_hook_ = std::move(hook);
    }

    PanelAnswer open_panel(const FileFilter& filter) override {
        return answer_panel({"open", "", filter});
    }
    PanelAnswer save_panel(std::string_view suggested_name, const FileFilter& filter) override {
        return answer_panel({"save", std::string(suggested_name), filter});
    }

    bool open_with_system(std::string_view target) override {
        std::lock_guard hold(mutex_);
        opened.emplace_back(target);
        return opener_succeeds;
    }

    // Runs each time the resource folder is asked for, before the answer: a run asks at its
    // start, so a test can act there (cancel while the input is copied).
    void set_resource_hook(std::function<void()> hook) {
        std::lock_guard hold(mutex_);
        resource_hook_ = std::move(hook);
    }
    std::optional<std::filesystem::path> resource_dir() override {
        std::function<void()> hook;
        {
            std::lock_guard hold(mutex_);
            hook = resource_hook_;
        }
        if (hook) hook();
        std::lock_guard hold(mutex_);
        return resources;
    }
    std::optional<std::filesystem::path> data_dir() override {
        std::lock_guard hold(mutex_);
        return data;
    }

    std::chrono::steady_clock::time_point now() override {
        std::lock_guard hold(mutex_);
        return monotonic_;
    }
    std::chrono::system_clock::time_point wall_now() override {
        std::lock_guard hold(mutex_);
        return wall_;
    }
    void advance(std::chrono::steady_clock::duration by) {
        std::lock_guard hold(mutex_);
        monotonic_ += by;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    }
    void set_wall(std::chrono::system_clock::time_point at) {
        std::lock_guard hold(mutex_);
        wall_ = at;
    }

    bool request_exit(int code) override {
        std::lock_guard hold(mutex_);
        exit_requests.push_back(code);
        return exit_request_delivered;
    }
    void exit_now(int code) override {
        std::lock_guard hold(mutex_);
        hard_exits.push_back(code);
    }
    void restart() override {
        std::lock_guard hold(mutex_);
        ++restarts;
    }
    void run_on_main(std::function<void()> work) override { work(); }

    struct PanelCall {
        std::string kind;  // "open" or "save"
        std::string suggested_name;
        FileFilter filter;
    };
    std::vector<PanelCall> panel_calls() {
        std::lock_guard hold(mutex_);
        return panel_calls_;
    }

    // Settable by tests; read under the mutex by the overrides. Test code sets these before
    // the calls it starts, or inspects them after.
    std::optional<std::filesystem::path> resources;
    std::optional<std::filesystem::path> data;
    bool opener_succeeds = true;
    bool exit_request_delivered = true;
    std::vector<std::string> opened;
    std::vector<int> exit_requests;
    std::vector<int> hard_exits;
    int restarts = 0;

  private:
    PanelAnswer answer_panel(PanelCall call) {
        std::function<void()> hook;
        {
            std::lock_guard hold(mutex_);
            panel_calls_.push_back(std::move(call));
            hook = panel_hook_;
        }
        if (hook) hook();
        std::lock_guard hold(mutex_);
        if (panel_answers_.empty()) return std::optional<PickedFile>{};
        PanelAnswer answer = std::move(panel_answers_.front());
        panel_answers_.pop_front();
        return answer;
    }

    std::mutex mutex_;
    std::deque<PanelAnswer> panel_answers_;
    std::function<void()> panel_hook_;
    std::function<void()> resource_hook_;
    std::vector<PanelCall> panel_calls_;
    std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(1000)};
    std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'800'000'000)};
};

}  // namespace sablo::testing
