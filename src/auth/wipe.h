#pragma once
// Wiping secrets held in ordinary containers: the bytes are overwritten with zeros (in a way the
// compiler may not drop) before the memory is given back. Any thread.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace sablo::auth {

void wipe_bytes(void* data, std::size_t size);

// Zeroes every byte the string has reserved, then leaves it empty.
void wipe(std::string& text);

// Wipes every string inside the value (object keys stay), then leaves it null.
void wipe(nlohmann::json& value);

}  // namespace sablo::auth
