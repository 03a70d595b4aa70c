#pragma once
// Letters compared as HTTP compares field names and schemes: ASCII only, whatever the locale.

#include <algorithm>
#include <string_view>

namespace sablo {

constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
    constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace sablo
