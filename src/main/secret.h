#pragma once
// A text that is a secret (the session token, the sign-in verifier): its characters and then all
// the storage reserved for them are overwritten with zero bytes before the memory is released.

#include <string>
#include <string_view>

namespace sablo {

class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string_view text) : value_(text) {}
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    std::string_view view() const { return value_; }
    bool empty() const { return value_.empty(); }

    // Zeroes every reserved byte and leaves the secret empty.
    void wipe() noexcept;

  private:
    std::string value_;
};

}  // namespace sablo
