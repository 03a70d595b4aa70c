#include "main/secret.h"

#include <string.h>

namespace sablo {

Secret::Secret(Secret&& other) noexcept : value_(other.value_) {
    other.wipe();
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        value_.assign(other.value_);
        other.wipe();
    }
    return *this;
}

void Secret::wipe() noexcept {
    // Cover the whole reserved storage, not only the characters in use.
    value_.resize(value_.capacity());
    explicit_bzero(value_.data(), value_.size());
    value_.clear();
}

}  // namespace sablo
