// The desktop's reading of one worker event line: the status it sets stays between 0 and 100,
// a refusal carries a sentence of at most 240 characters, and the detections count only comes
// with "complete".

#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "main/desktop.h"
#include "main/pipeline.h"

namespace {

bool is_error_event(std::string_view line) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    return event.is_object() && event.value("type", nlohmann::json()) == "error";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sablo::Desktop desktop;
    sablo::EventProgress progress;
    auto line = sablo::fuzz::as_text(data, size);
    auto handled = sablo::handle_event_line(desktop, line, progress);
    if (!handled) {
        // An error event's message passes through as the worker wrote it, even empty, cut to
        // 240 characters of at most four bytes each.
        FUZZ_CHECK(!handled.error().empty() || is_error_event(line));
        FUZZ_CHECK(handled.error().size() <= 240 * 4);
    }
    if (!progress.complete_seen) FUZZ_CHECK(progress.detections == 0);
    auto state = desktop.inner.lock();
    FUZZ_CHECK(state.has_value());
    FUZZ_CHECK((*state)->progress >= 0 && (*state)->progress <= 100);
    return 0;
}
