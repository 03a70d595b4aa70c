#pragma once
// Strict JSON reading shared by the job line, the session file, the manifests and the service
// answers: one value, nothing but white space after it, no duplicate key in any object, no NUL
// byte anywhere and no leading byte-order mark.
// Whole numbers and fractions stay apart: "5" reads as an integer, "5.0" and "5e0" as floats.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace sablo {

// The value, or none when `text` is not one strict JSON value.
std::optional<nlohmann::json> parse_strict(std::string_view text);

// True for a JSON number written without fraction or exponent (integer or unsigned).
inline bool is_whole_number(const nlohmann::json& v) {
    return v.is_number_integer() || v.is_number_unsigned();
}

// True for any JSON number (booleans are not numbers).
inline bool is_number(const nlohmann::json& v) { return v.is_number(); }

}  // namespace sablo
