#include "auth/wipe.h"

#include <openssl/crypto.h>

namespace sablo::auth {

void wipe_bytes(void* data, std::size_t size) {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) {
    // The reserved storage may hold bytes beyond size() from earlier contents.
    wipe_bytes(text.data(), text.capacity());
    text.clear();
}

void wipe(nlohmann::json& value) {
    if (value.is_string()) {
        wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) wipe(item);
    }
    value = nullptr;
}

}  // namespace sablo::auth
