#pragma once
// The relay injected into the page's top frame, in the bridge's own script world. It takes the
// page's requests (events on the document, see web/src/bridge.ts), posts them to the native
// handler and answers with events. Payloads cross the two worlds as JSON text.

#include <string>
#include <string_view>

namespace sablo::shell {

inline constexpr std::string_view bridge_world = "sablo-bridge";
inline constexpr std::string_view bridge_handler = "sablo";

// The relay's source, telling the page `media_origin` for its preview URLs.
std::string relay_script(std::string_view media_origin);

}  // namespace sablo::shell
