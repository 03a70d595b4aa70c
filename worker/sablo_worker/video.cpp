#include "video.h"

#include <nlohmann/json.hpp>

#include "errors.h"

namespace sablo::worker {

void process_video(const std::filesystem::path&, const std::filesystem::path&, EditProcessor&,
                   Mode, const nlohmann::json&, const std::filesystem::path&) {
    throw std::runtime_error("video path not built yet");
}

}  // namespace sablo::worker
