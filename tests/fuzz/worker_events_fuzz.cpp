// The desktop's reading of one worker event line: the status it sets stays between 0 and 100,
// a refusal carries a sentence, and the detections count only comes with "complete".

#include "fuzz.h"
#include "main/desktop.h"
#include "main/pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sablo::Desktop desktop;
    sablo::EventProgress progress;
    auto handled = sablo::handle_event_line(desktop, sablo::fuzz::as_text(data, size), progress);
    if (!handled) FUZZ_CHECK(!handled.error().empty());
    if (!progress.complete_seen) FUZZ_CHECK(progress.detections == 0);
    auto state = desktop.inner.lock();
    FUZZ_CHECK(state.has_value());
    FUZZ_CHECK((*state)->progress >= 0 && (*state)->progress <= 100);
    return 0;
}
