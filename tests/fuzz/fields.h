#pragma once
// Splits a fuzz input into fields at line feeds, so that seed files stay readable: the first
// `count - 1` lines are fields and the rest (line feeds included) is the last one.

#include <string_view>
#include <vector>

namespace sablo::fuzz {

inline std::vector<std::string_view> fields_of(std::string_view text, std::size_t count) {
    std::vector<std::string_view> fields;
    while (fields.size() + 1 < count) {
        auto end = text.find('\n');
        if (end == text.npos) break;
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    fields.push_back(text);
    fields.resize(count);
    return fields;
}

}  // namespace sablo::fuzz
