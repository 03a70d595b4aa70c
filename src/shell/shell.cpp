/*
 * Builds and runs the editor window. A WebKit view loads the page from a custom scheme, and a
 * relay in its own script world forwards the page's command calls to the native handler. Media
 * previews come from a second custom scheme and from a loopback HTTP server. run_shell puts what
 * every callback needs into one Shell that is never freed. It starts the loopback server before
 * the content security policy and the relay, because both need its origin, then blocks in
 * gtk_main. Media requests run on the blocking pool and replies may come from any thread, but both
 * reach WebKit only through post_to_main.
 */
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "media/loopback.h"
#include "media/scheme.h"
#include "shell/main_thread.h"
#include "shell/relay.h"
#include "shell/rules.h"

namespace sablo::shell {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Everything the loop's callbacks share. Lives until the process ends.
struct Shell {
    // Held by reference; the callbacks use these for as long as the loop runs.
    App& app;
    GtkPlatform& platform;
    const ShellHooks& hooks;
    const ShellContext& context;
    ShellOptions options;
    std::string media_origin;                         // "http://127.0.0.1:<port>"
    std::unique_ptr<media::LoopbackServer> loopback;  // previews for the media player
    // The content security policy sent with page answers; it is built from media_origin once the
    // server listens.
    std::string policy;
    std::string start_url;
    std::string start_origin;  // navigation never leaves it
    // Null until make_view; the automation and bridge callbacks read it.
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* reload_notice = nullptr;  // shown after the page was lost, until dismissed
    int ready_fd = -1;  // development builds: told of the first status reply
};

// WebKit's getters may return null; this keeps a null from reaching std::string or string_view.
std::string_view text_or(const char* text, std::string_view fallback) {
    return text != nullptr ? std::string_view(text) : fallback;
}

void collect_header(const char* name, const char* value, gpointer data) {
    static_cast<Headers*>(data)->emplace_back(name, value);
}

// Copies every name and value in soup's order, duplicates included; a null header set gives an
// empty list.
Headers request_headers(SoupMessageHeaders* headers) {
    Headers list;
    if (headers != nullptr) soup_message_headers_foreach(headers, collect_header, &list);
    return list;
}

// Sends one answer for a request of either custom scheme. Main thread.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, const Headers& headers,
                           const std::vector<std::uint8_t>& body) {
    // g_bytes_new copies the body, so the caller's vector may go away once this returns.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                          soup_status_get_phrase(static_cast<guint>(status)));
    SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) {
        // Content-Type is also set through its own setter, which WebKit reads for the MIME type,
        // and it stays in the header list too.
        if (name == "Content-Type") {
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
        soup_message_headers_append(fields, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, fields);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The local references are dropped once WebKit has the response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The page, from the embedded table. Decompressing one entry is quick, so it runs right here.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    // Anything outside the page origin gets a 404 with no-store. A missing method counts as GET
    // and a missing path as "/".
    const auto* shell = static_cast<const Shell*>(data);
    const std::string method(text_or(webkit_uri_scheme_request_get_http_method(request), "GET"));
    const std::string url(text_or(webkit_uri_scheme_request_get_uri(request), ""));
    config::PageResponse answer{404, {{"Cache-Control", "no-store"}}, {}};
    if (config::origin_of(url) == config::page_origin) {
        std::string path(text_or(webkit_uri_scheme_request_get_path(request), "/"));
        answer = config::answer_page_request(shell->context.assets, method, path, shell->policy);
    }
    finish_scheme_request(request, answer.status, answer.headers, answer.body);
}

// Any exception from the media code becomes a 500 with no-store, so each request gets an answer
// and nothing throws into a pool thread or the loopback server.
media::MediaResponse answer_safely(media::Media& media, const media::MediaRequest& request) {
    try {
        return media::answer_media_request(media, request);
    } catch (...) {
        return media::no_store_response(500);
    }
}

// Previews through the custom scheme (images, fetch): the file work runs on the blocking pool.
void serve_media(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    media::MediaRequest call{
        .method = std::string(text_or(webkit_uri_scheme_request_get_http_method(request), "GET")),
        .uri = path_and_query(text_or(webkit_uri_scheme_request_get_uri(request), "")),
        .headers = request_headers(webkit_uri_scheme_request_get_http_headers(request)),
    };
    // Keeps the request alive across the pool hop; the matching unref runs on the main thread
    // after it is finished.
    g_object_ref(request);
    // The Shell is never freed, so the raw pointer stays valid on the pool thread.
    shell->app.pools.blocking.post([shell, request, call = std::move(call)] {
        auto answer = answer_safely(shell->app.media, call);
        post_to_main([request, answer = std::move(answer)] {
            finish_scheme_request(request, answer.status, answer.headers, answer.body);
            g_object_unref(request);
        });
    });
}

// One pending bridge reply. Answered once, on the main thread; released there too.
class ReplySlot {
  public:
    // Takes its own references to the reply and the script context, so the slot can outlive the
    // signal handler that made it.
    ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    // The last shared_ptr may be dropped on any thread, so the references are released later on
    // the main loop.
    ~ReplySlot() {
        post_to_main([reply = reply_, context = context_] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    // Main thread.
    void answer(const Reply& reply) {
        // The first answer wins; any later one, for example from a responder called twice, is
        // dropped.
        if (answered_.exchange(true)) return;
        if (!reply) {
            // The relay sees this as a rejected postMessage promise carrying the message.
            webkit_script_message_reply_return_error_message(reply_, reply.error().c_str());
            return;
        }
        // As JSON text: the way to the web process does not keep the order of an object's keys.
        const std::string json = reply->dump();
        // The relay splices this string unparsed into its reply, so it must be JSON text, which
        // dump() gives.
        JSCValue* value = jsc_value_new_string(context_, json.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

// Only the first successful status reply writes the line, because the fd is closed and set to -1
// afterwards. With -1 (release builds, or already told) there is nothing to do.
void tell_ready(Shell* shell) {
    if (shell->ready_fd < 0) return;
    const char line[] = "status\n";
    [[maybe_unused]] const auto written = write(shell->ready_fd, line, sizeof line - 1);
    close(shell->ready_fd);
    shell->ready_fd = -1;
}

// A command call from the relay: {"cmd": name, "args": object}. The grant decides before the
// dispatcher sees it; the reply or the sentence goes back unchanged.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    // The JS value goes through JSON text so that nlohmann can read it. With exceptions off, bad
    // text parses to a discarded value, which fails the object check below.
    char* text = jsc_value_to_json(value, 0);
    auto call = nlohmann::json::parse(text_or(text, ""), nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "Invalid command call");
        return TRUE;
    }
    const std::string name = call["cmd"].get<std::string>();
    // The origin is taken from the view's current URI, never from the message. It must equal the
    // start origin and pass the grant table for this window's label.
    const std::string origin = config::origin_of(text_or(webkit_web_view_get_uri(shell->view), ""));
    if (origin != shell->start_origin ||
        !config::command_granted(config::window.label, origin, name)) {
        webkit_script_message_reply_return_error_message(reply, "Command not allowed");
        return TRUE;
    }
    // A missing args becomes an empty object, the same default the relay uses.
    nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
    // Shared because copies of the responder may be held elsewhere; the slot lives until the last
    // copy goes.
    auto slot = std::make_shared<ReplySlot>(reply, jsc_value_get_context(value));
    const bool is_status = name == "status";
    // A responder may be called on any thread, and the answer is always applied on the main loop.
    // A successful status reply also calls tell_ready, which the start-up benchmark's pipe waits
    // for.
    Responder respond = [shell, slot, is_status](Reply answer) {
        post_to_main([shell, slot, is_status, answer = std::move(answer)] {
            slot->answer(answer);
            if (is_status && answer) tell_ready(shell);
        });
    };
    // A false from dispatch means the name is unknown. Answering directly is allowed here because
    // this handler runs on the main thread.
    if (!shell->hooks.dispatch(shell->app, name, std::move(args), respond)) {
        slot->answer(std::unexpected(std::string("Unknown command")));
    }
    // TRUE tells WebKit the reply is handled, either already or later through the slot.
    return TRUE;
}

// Only the origin is compared, so every path and query under the start origin is allowed.
bool navigation_allowed(const Shell& shell, std::string_view url) {
    return config::origin_of(url) == shell.start_origin;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    const auto* shell = static_cast<const Shell*>(data);
    // Requests for new windows are always refused; the one view stays the only one.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Responses and other decision types keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (navigation_allowed(*shell, text_or(url, ""))) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// The window's close button: the close handler may keep the window open while work runs.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    // A TRUE from delete-event stops GTK from destroying the window, so a true from the hook keeps
    // it open.
    return shell->hooks.close_request(shell->app) ? TRUE : FALSE;
}

// The page or the automation session asked to close the view: the same close request.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    // Unlike delete-event, this needs the window destroyed by hand; its destroy handler then quits
    // the loop.
    if (!shell->hooks.close_request(shell->app)) gtk_widget_destroy(shell->window);
}

constexpr const char* reload_title = "Editor reloaded";
constexpr const char* reload_primary = "The editor stopped unexpectedly and was reloaded.";
constexpr const char* reload_secondary =
    "The file you had imported and your edits to it are no longer open. Import the file again "
    "to go on. Files you exported are not affected.";

// The page's state went with its process, so the reloaded page shows no file: the user is told
// why and what to do. One notice at a time.
void show_reload_notice(Shell& shell) {
    // A second crash while the notice is open does not stack another dialog.
    if (shell.reload_notice != nullptr) return;
    GtkWidget* notice = gtk_message_dialog_new(
        GTK_WINDOW(shell.window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", reload_primary);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(notice), "%s", reload_secondary);
    gtk_window_set_title(GTK_WINDOW(notice), reload_title);
    // OK and closing both destroy the dialog. The destroy handler then clears reload_notice so
    // that a later crash can show a new notice.
    g_signal_connect(notice, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(notice, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Shell*>(data)->reload_notice = nullptr;
                     }),
                     &shell);
    shell.reload_notice = notice;
    gtk_widget_show(notice);
}

// A crashed or killed web process leaves a blank window: load the page again, and say so.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    // A process ended on purpose through the API is neither reloaded nor reported.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* shell = static_cast<Shell*>(data);
    // Loads the start URL again, not the page's last address.
    webkit_web_view_load_uri(view, shell->start_url.c_str());
    show_reload_notice(*shell);
}

// An automation session drives the existing view instead of getting a new window.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::program_name).c_str());
    webkit_application_info_set_version(info, 0, 1, 2);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

std::expected<void, std::string> listen_loopback(Shell& shell) {
    auto server = media::LoopbackServer::start(
        [&media = shell.app.media](const media::MediaRequest& request) {
            return answer_safely(media, request);
        });
    if (!server) return std::unexpected("no preview server: " + server.error());
    shell.media_origin = "http://" + (*server)->host();
    shell.loopback = std::move(*server);
    return {};
}

// Without a data folder the view keeps nothing on disk. Otherwise web data goes under
// <data>/webview and the cache under <user cache>/<id>/webview.
WebKitWebsiteDataManager* data_manager(GtkPlatform& platform) {
    const auto data = platform.data_dir();
    if (!data) return webkit_website_data_manager_new_ephemeral();
    const auto cache = std::filesystem::path(g_get_user_cache_dir()) / config::identifier();
    return webkit_website_data_manager_new("base-data-directory", (*data / "webview").c_str(),
                                           "base-cache-directory", (cache / "webview").c_str(),
                                           nullptr);
}

WebKitWebContext* make_web_context(Shell& shell) {
    WebKitWebsiteDataManager* manager = data_manager(shell.platform);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager.
    g_object_unref(manager);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (shell.options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Both custom schemes are marked secure and CORS-enabled, so the page can fetch from the media
    // scheme and use features that need a secure context.
    for (const std::string_view scheme : {config::page_scheme, config::media_scheme}) {
        const std::string name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    // The Shell outlives the context, so no destroy notify is given.
    webkit_web_context_register_uri_scheme(context, std::string(config::page_scheme).c_str(),
                                           serve_page, &shell, nullptr);
    webkit_web_context_register_uri_scheme(context, std::string(config::media_scheme).c_str(),
                                           serve_media, &shell, nullptr);
    return context;
}

WebKitUserContentManager* make_content_manager(Shell& shell) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string world(bridge_world);
    const std::string handler(bridge_handler);
    // The handler exists only in the bridge world, so only scripts in that world, such as the
    // relay, can post to it.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           world.c_str());
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_bridge_message), &shell);
    // The relay is injected only into top-frame documents under the start origin, so pages of
    // other origins never get the bridge.
    const std::string pattern = shell.start_origin + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        relay_script(shell.media_origin).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);
    return content;
}

WebKitWebView* make_view(Shell& shell, WebKitWebContext* context) {
    WebKitUserContentManager* content = make_content_manager(shell);
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    WebKitSettings* settings = webkit_settings_new();
    // Console messages go to stdout only under automation.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, shell.options.automation);
    // is-controlled-by-automation is construct-only, so it is passed here together with the other
    // properties.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
        "website-policies", policies, "settings", settings, "is-controlled-by-automation",
        shell.options.automation ? TRUE : FALSE, nullptr));
    // The view keeps its own references to these, so the local ones are dropped.
    g_object_unref(settings);
    g_object_unref(policies);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
    return view;
}

void set_default_icon(std::span<const std::uint8_t> rgba) {
    // Only a 32×32 RGBA image (32·32·4 = 4096 bytes) is used; any other size leaves the default
    // icon unset.
    if (rgba.size() != 32 * 32 * 4) return;
    // g_bytes_new_static does not copy, so the span's bytes must outlive the icon.
    GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
}

GtkWidget* make_window(Shell& shell) {
    const auto& settings = config::window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(settings.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
    // Files come in only through the open panel.
    if (!settings.drag_drop_enabled) gtk_drag_dest_unset(GTK_WIDGET(shell.view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &shell);
    // However the window goes, gtk_main ends and run_shell returns; the level check skips the quit
    // when no loop is running.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     nullptr);
    return window;
}

// Release builds always load page_origin/content. Development builds prefer --page-url, then
// --development-url. start_origin is what the navigation policy, the grant check and the relay's
// match pattern all compare against.
void choose_start_page(Shell& shell) {
    shell.start_url = std::string(config::page_origin) + "/" + std::string(config::window.content);
    if (config::development_build()) {
        if (!shell.options.page_url.empty()) {
            shell.start_url = shell.options.page_url;
        } else if (shell.options.development_url) {
            shell.start_url = std::string(config::development_url);
        }
    }
    shell.start_origin = config::origin_of(shell.start_url);
}

int ready_fd_from_environment() {
    // Only development builds read the variable, so a release build never writes to any pipe.
    if (!config::development_build()) return -1;
    const char* text = std::getenv("SABLO_READY_FD");
    return text != nullptr ? std::atoi(text) : -1;
}

}  // namespace

std::expected<int, std::string> run_shell(App& app, GtkPlatform& platform, const ShellHooks& hooks,
                                          const ShellContext& context,
                                          const ShellOptions& options) {
    // gtk_init_check returns false instead of exiting when no display opens, so the error can be
    // returned.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(std::string("cannot open display ") +
                               (display != nullptr ? display : "(DISPLAY is not set)"));
    }
    g_set_prgname(std::string(config::program_name).c_str());
    g_set_application_name(std::string(config::product_name).c_str());

    // Lives until the process ends: callbacks may still run while it winds down.
    auto* shell = new Shell{.app = app,
                            .platform = platform,
                            .hooks = hooks,
                            .context = context,
                            .options = options,
                            .media_origin = {},
                            .loopback = {},
                            .policy = {},
                            .start_url = {},
                            .start_origin = {}};
    shell->ready_fd = ready_fd_from_environment();
    choose_start_page(*shell);
    // With no start origin nothing could pass the checks made against it, so start-up stops here.
    if (shell->start_origin.empty()) return std::unexpected(std::string("invalid start page"));
    if (auto listening = listen_loopback(*shell); !listening) {
        return std::unexpected(listening.error());
    }
    // Built only after the server listens, because the policy needs the loopback origin.
    shell->policy = config::content_security_policy(shell->media_origin);

    // Order matters: the context and the relay use media_origin and start_origin, and the window
    // wraps the view.
    WebKitWebContext* web_context = make_web_context(*shell);
    shell->view = make_view(*shell, web_context);
    set_default_icon(context.icon_rgba);
    shell->window = make_window(*shell);
    // From here on, panels opened from pool threads belong to this window.
    platform.set_parent(GTK_WINDOW(shell->window));

    hooks.setup(app);
    webkit_web_view_load_uri(shell->view, shell->start_url.c_str());
    gtk_widget_show_all(shell->window);
    // Blocks until the window's destroy handler or request_exit quits the loop.
    gtk_main();
    // The window is gone: no preview is served any more, and the server's threads end first.
    shell->loopback.reset();
    // Zero unless request_exit stored another code.
    return platform.exit_code();
}

}  // namespace sablo::shell
