#include "sablo/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace sablo {
namespace {
struct DuplicateKey {};
}  // namespace

std::optional<nlohmann::json> parse_strict(std::string_view text, RepeatedKeys repeated) {
    // The reader takes a NUL byte for the end of the input and skips a leading byte-order mark:
    // neither may hide trailing bytes or pass for white space.
    if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    // One set of seen keys per open object; arrays host no keys, so they need no entry.
    std::vector<std::set<std::string>> open_objects;
    const auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            open_objects.emplace_back();
        } else if (event == E::object_end) {
            open_objects.pop_back();
        } else if (event == E::key) {
            if (!open_objects.back().insert(parsed.get<std::string>()).second) throw DuplicateKey{};
        }
        return true;
    };
    try {
        if (repeated == RepeatedKeys::later_counts) {
            return nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
        }
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), check, true, false);
        return value;
    } catch (const DuplicateKey&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace sablo
