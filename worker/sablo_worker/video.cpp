#include "video.h"

#include <stdexcept>

#include "errors.h"

namespace sablo::worker {

void process_video(const std::filesystem::path&, const std::filesystem::path&, EditProcessor&,
                   Mode, const Edits&, const std::filesystem::path&) {
    throw std::runtime_error("video path not built yet");
}

}  // namespace sablo::worker
