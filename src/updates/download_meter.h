#pragma once
// The byte count of one install's download: the too-large rule and the progress shown while
// downloading. One meter per install; not shared between threads.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace sablo::updates {

inline constexpr std::uint64_t kLargestUpdate = 536'870'912;  // bytes; exactly this passes

class DownloadMeter {
  public:
    // Counts a received chunk (the sum stops at the largest value instead of wrapping). False
    // raises the too-large signal: the announced total or the count is above the cap.
    [[nodiscard]] bool add(std::uint64_t chunk, std::optional<std::uint64_t> announced) {
        const auto room = std::numeric_limits<std::uint64_t>::max() - received_;
        received_ = chunk > room ? std::numeric_limits<std::uint64_t>::max() : received_ + chunk;
        return !(announced && *announced > kLargestUpdate) && received_ <= kLargestUpdate;
    }

    // 0 to 99: the share received of an announced, non-zero total; 0 without one.
    [[nodiscard]] double progress(std::optional<std::uint64_t> announced) const {
        if (!announced || *announced == 0) return 0;
        const auto capped = std::min(received_, kLargestUpdate);  // keeps the product in range
        return static_cast<double>(std::min<std::uint64_t>(capped * 100 / *announced, 99));
    }

    [[nodiscard]] std::uint64_t received() const { return received_; }

  private:
    std::uint64_t received_ = 0;
};

}  // namespace sablo::updates
