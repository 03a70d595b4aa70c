#pragma once
// Strict JSON reading shared by the job line, the session file, the manifests, the worker's event
// lines and the service answers: one value, nothing but white space after it, no NUL byte
// anywhere, no leading byte-order mark, and no duplicate key in any object unless the format
// lets the later value count.
// Whole numbers and fractions stay apart: "5" reads as an integer, "5.0" and "5e0" as floats.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace sablo {

enum class RepeatedKeys { refuse, later_counts };

// The value, or none when `text` is not one strict JSON value.
std::optional<nlohmann::json> parse_strict(std::string_view text,
                                           RepeatedKeys repeated = RepeatedKeys::refuse);

// True for a JSON number written without fraction or exponent (integer or unsigned).
inline bool is_whole_number(const nlohmann::json& v) {
    return v.is_number_integer() || v.is_number_unsigned();
}

// True for any JSON number (booleans are not numbers).
inline bool is_number(const nlohmann::json& v) { return v.is_number(); }

}  // namespace sablo
