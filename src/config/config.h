#pragma once
// The compiled-in configuration of sablo-desktop: identity, the one window, the page's origins
// and security policy, the update settings and the command grant. Nothing here is read from
// disk at run time. Every function is safe to call from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sablo::config {

// Identity.
inline constexpr std::string_view product_name = "Sablo";
inline constexpr std::string_view version = "0.1.2";
inline constexpr std::string_view description = "Sablo local face processing";
inline constexpr std::string_view program_name = "sablo-desktop";
inline constexpr std::string_view user_agent = "SabloDesktop/0.1.2";

// The reverse-domain application identifier (a build setting): the name of the data folder
// under $XDG_DATA_HOME and of the web view's data store.
std::string_view identifier();

// The one https origin of the service ("https://" and a host, no port, path or trailing
// slash; a build setting). The support page, the update feed, the service API and the sign-in
// page are formed from it.
std::string_view service_base();

// True in development and test builds: they trust the stand-in service and may load the page
// from the development URL.
bool development_build();

// The one window.
struct WindowSettings {
    std::string_view label;
    std::string_view content;
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
    bool drag_drop_enabled;
};
inline constexpr WindowSettings window{
    .label = "main",
    .content = "index.html",
    .title = "Sablo Desktop",
    .width = 1180,
    .height = 820,
    .min_width = 920,
    .min_height = 680,
    .drag_drop_enabled = false,
};

// Where the page comes from. The page is served from page_origin; page_origin_http is the
// same origin in http form, accepted wherever an origin is compared.
inline constexpr std::string_view page_origin = "sablo://localhost";
inline constexpr std::string_view page_origin_http = "http://sablo.localhost";
inline constexpr std::string_view page_scheme = "sablo";
inline constexpr std::string_view media_scheme = "sablo-media";
inline constexpr std::string_view development_url = "http://127.0.0.1:1420/";

// The content security policy of every HTML document served from the asset table.
// `media_origin` is the origin of the loopback preview server (for example
// "http://127.0.0.1:41234"); it stands where the policy names the http form of the preview
// scheme, because the web view plays video only over http.
std::string content_security_policy(std::string_view media_origin);

// Update settings.
inline constexpr std::string_view update_endpoint_path =
    "/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}";
inline constexpr std::string_view update_install_mode = "passive";

// The update feed address template: service_base() followed by update_endpoint_path.
std::string update_endpoint();

// The public key that verifies every downloaded update: the base64 text (152 characters) of a
// minisign public-key file, a comment line followed by the key line. A build setting;
// development builds carry the stand-in's key.
std::string_view update_public_key();

// The twelve commands the page may invoke, in byte order.
inline constexpr std::array<std::string_view, 12> commands{
    "account",           "cancel_task",  "check_update", "install_update",
    "open_saved_result", "open_support", "run_task",     "save_result",
    "select_input",      "sign_in",      "sign_out",     "status",
};

// The command grant: true when the page may call `command` from the window labelled
// `window_label` while it shows a document of `origin` (scheme, host and port, as the web view
// reports them; for example "sablo://localhost"). The twelve commands are granted to the
// window "main" showing the embedded page, or, in a development build, the development URL.
bool command_granted(std::string_view window_label, std::string_view origin,
                     std::string_view command);

// The origin (scheme "://" host [":" port]) of an absolute URL, lower-cased scheme and host,
// without a default port; empty when `url` has no such form.
std::string origin_of(std::string_view url);

}  // namespace sablo::config
