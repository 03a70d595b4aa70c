#include "auth/wipe.h"

#include <openssl/crypto.h>

#include <vector>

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
    // A list of what is left instead of recursion: nesting depth comes from outside (a file or an
    // answer of hundreds of thousands of open brackets) and would overflow the stack.
    std::vector<nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        nlohmann::json* item = pending.back();
        pending.pop_back();
        if (item->is_string()) {
            wipe(item->get_ref<std::string&>());
        } else if (item->is_structured()) {
            for (auto& child : *item) pending.push_back(&child);
        }
    }
    value = nullptr;
}

}  // namespace sablo::auth
