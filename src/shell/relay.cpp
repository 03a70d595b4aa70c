/*
 * Builds the relay by replacing its one __MEDIA_ORIGIN__ marker with the origin encoded as a JSON
 * string literal, so quotes or backslashes in it cannot end the literal.
 */
#include "shell/relay.h"

#include <nlohmann/json.hpp>

namespace sablo::shell {
namespace {

// A success reply is assembled as text around the handler's JSON string, which is left unparsed,
// so the key order survives. A failure is built with JSON.stringify. An event that is not a JSON
// object with a string cmd is left alone and not cancelled.
constexpr std::string_view relay_source = R"js((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.sablo;
  const mediaOrigin = __MEDIA_ORIGIN__;
  const answer = (name, detail) => document.dispatchEvent(new CustomEvent(name, { detail }));
  document.addEventListener("sablo:invoke", (event) => {
    if (typeof event.detail !== "string") return;
    let request;
    try { request = JSON.parse(event.detail); } catch { return; }
    if (request === null || typeof request !== "object" || typeof request.cmd !== "string") return;
    event.preventDefault();
    const id = request.id;
    const args = request.args === undefined ? {} : request.args;
    handler.postMessage({ cmd: request.cmd, args }).then(
      (text) => answer("sablo:reply", `{"id":${JSON.stringify(id ?? null)},"ok":true,"value":${text}}`),
      (error) => answer("sablo:reply", JSON.stringify({
        id, ok: false, error: error instanceof Error ? error.message : String(error) })));
  });
  document.addEventListener("sablo:media-origin", () => answer("sablo:media-origin-answer", mediaOrigin));
})();
)js";

}  // namespace

std::string relay_script(std::string_view media_origin) {
    std::string script(relay_source);
    constexpr std::string_view marker = "__MEDIA_ORIGIN__";
    script.replace(script.find(marker), marker.size(), nlohmann::json(media_origin).dump());
    return script;
}

}  // namespace sablo::shell
