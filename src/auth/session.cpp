#include "auth/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "auth/stand_in.h"
#include "auth/wipe.h"
#include "media/media.h"
#include "sablo/files.h"
#include "sablo/strict_json.h"
#include "sablo/token.h"

namespace sablo::auth {
namespace {


void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The monotonic instant `seconds` after `now`, or none when the clock cannot hold it.
std::optional<MonotonicClock::time_point> later_by(MonotonicClock::time_point now,
                                                   std::uint64_t seconds) {
    using Seconds = std::chrono::duration<std::uint64_t>;
    const auto room = MonotonicClock::time_point::max() - now;
    if (seconds >= std::chrono::duration_cast<Seconds>(room).count()) return std::nullopt;
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Sets a new session, wiping any that was there. False when the lock is broken.
bool store_session(Desktop& desktop, Secret token, MonotonicClock::time_point expires) {
    auto state = desktop.inner.lock();
    if (!state) return false;
    (*state)->session = ActiveSession{std::move(token), expires};
    return true;
}

// Clears the previous user's work in one locked step; false when the lock is broken.
bool clear_signed_out_state(Desktop& desktop) {
    auto state = desktop.inner.lock();
    if (!state) return false;
    (*state)->input.reset();
    (*state)->result.reset();
    (*state)->result_preview.reset();
    (*state)->work_dir.reset();  // removes the private folder
    (*state)->phase = std::string(kSignedOutText);
    (*state)->progress = 0;
    return true;
}

bool revoke(const ServiceSettings& service, const Secret& token) {
    auto answer = post_service(service, "logout", nlohmann::json::object(), token.view());
    if (!answer) return false;
    const bool json = parse_strict(*answer).has_value();
    wipe(*answer);
    return json;
}

}  // namespace

std::string session_file_text(std::string_view token, std::uint64_t expires_at) {
    std::string text = R"({"token":")";
    text += token;
    text += R"(","expires_at":)";
    text += std::to_string(expires_at);
    text += "}";
    return text;
}

std::optional<StoredSession> read_session_file_text(std::string_view text) {
    auto value = parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    std::optional<StoredSession> stored;
    const auto token = value->find("token");
    const auto expires = value->find("expires_at");
    if (token != value->end() && expires != value->end() && token->is_string() &&
        expires->is_number_unsigned()) {
        stored = StoredSession{Secret(token->get_ref<const std::string&>()),
                               expires->get<std::uint64_t>()};
    }
    wipe(*value);
    return stored;
}

bool write_session_file(const std::filesystem::path& folder, std::string_view token,
                        std::uint64_t expires_at) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    // No link is followed and no pipe waited on (O_NONBLOCK); only a regular file takes the token,
    // narrowed to its owner before the token goes in.
    const int fd = ::open((folder / kSessionFile).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(fd, 0600) == 0;
    std::string text = session_file_text(token, expires_at);
    std::string_view rest = text;
    while (ok && !rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        ok = written > 0;
        if (ok) rest.remove_prefix(static_cast<std::size_t>(written));
    }
    wipe(text);
    ok = ::close(fd) == 0 && ok;
    return ok;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point wall) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void load_session_from(App& app) {
    const auto folder = app.platform.data_dir();
    if (!folder) return;
    const auto path = *folder / kSessionFile;
    // Only a small regular file: a pipe, a device or a link there would hang or flood start-up.
    auto text = read_small_regular_file(path, kSessionFileLimit);
    if (!text) return;
    auto stored = read_session_file_text(*text);
    wipe(*text);
    // A malformed token is never a reason to delete the file.
    if (!stored || !is_token(stored->token.view())) return;
    const std::uint64_t now = unix_seconds(app.platform.wall_now());
    if (stored->expires_at <= now) {
        remove_quietly(path);
        return;
    }
    // A lifetime the monotonic clock cannot hold only comes from outside: ignored like junk.
    const auto expires = later_by(app.platform.now(), stored->expires_at - now);
    if (!expires) return;
    store_session(app.desktop, std::move(stored->token), *expires);
}

Reply sign_in_with(App& app, const ServiceSettings& service,
                   const std::function<bool(std::string_view)>& open_page) {
    auto permit = app.desktop.action.try_take();
    if (!permit) return std::unexpected(std::string(kAnotherAction));
    {
        auto state = app.desktop.inner.lock();
        if (!state) return std::unexpected(std::string(kAppStateUnavailable));
        if (signed_in((*state)->session, app.platform.now())) {
            return std::unexpected(std::string(kAlreadyConnected));
        }
        (*state)->session.reset();  // an expired session goes now, whatever follows
    }

    SignInEnvironment environment{service, open_page, [&app] { return app.platform.now(); }};
    auto session = browser_sign_in(environment);
    if (!session) return std::unexpected(std::move(session.error()));

    const std::uint64_t expires_at = unix_seconds(app.platform.wall_now()) + session->expires_in;
    // Without a folder or a file the session holds in memory only.
    if (const auto folder = app.platform.data_dir()) {
        (void)write_session_file(*folder, session->access_token.view(), expires_at);
    }
    // expires_in is at most seven days, which every monotonic clock holds.
    const auto expires =
        app.platform.now() + std::chrono::seconds(static_cast<std::int64_t>(session->expires_in));
    if (!store_session(app.desktop, std::move(session->access_token), expires)) {
        return std::unexpected(std::string(kAppStateUnavailable));
    }
    return nullptr;
}

Reply sign_out_with(App& app, const ServiceSettings& service) {
    auto permit = app.desktop.action.try_take();
    if (!permit) return std::unexpected(std::string(kFinishFirst));
    std::optional<ActiveSession> taken;
    {
        auto state = app.desktop.inner.lock();
        if (!state) return std::unexpected(std::string(kAppStateUnavailable));
        taken = std::exchange((*state)->session, std::nullopt);
    }
    if (const auto folder = app.platform.data_dir()) remove_quietly(*folder / kSessionFile);
    media::clear_previews(app.media);
    if (!clear_signed_out_state(app.desktop)) {
        return std::unexpected(std::string(kReopenSablo));  // `taken` is wiped on the way out
    }
    if (!taken) return nullptr;
    // The token goes to the service whether or not it has expired.
    if (!revoke(service, taken->token)) return std::unexpected(std::string(kSignedOutUnconfirmed));
    return nullptr;
}

Reply account_with(App& app, const ServiceSettings& service) {
    std::optional<Secret> sent;
    {
        auto state = app.desktop.inner.lock();
        if (!state) return std::unexpected(std::string(kReopenSablo));
        const auto& session = (*state)->session;
        if (!session) return std::unexpected(std::string(kAccountSignedOut));
        if (!signed_in(session, app.platform.now())) {
            return std::unexpected(std::string(kAccountExpired));
        }
        sent.emplace(session->token.view());
    }

    struct Account {
        std::string name;
        static std::optional<Account> from_answer(const nlohmann::json& value) {
            if (!value.is_object()) return std::nullopt;
            const auto name = value.find("name");
            if (name == value.end() || !name->is_string()) return std::nullopt;
            return Account{name->get<std::string>()};
        }
    };
    auto answer = call_service<Account>(service, "account", nlohmann::json::object(), sent->view());
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->name.size() > kLongestName) {
        return std::unexpected(std::string(kAccountNameTooLong));
    }

    // A name fetched with a token that was signed out or replaced meanwhile is never replied.
    {
        auto state = app.desktop.inner.lock();
        if (!state) return std::unexpected(std::string(kReopenSablo));
        const auto& session = (*state)->session;
        if (!signed_in(session, app.platform.now()) || session->token.view() != sent->view()) {
            return std::unexpected(std::string(kAccountSignedOut));
        }
    }
    return nlohmann::json{{"name", std::move(answer->name)}};
}

}  // namespace sablo::auth

namespace sablo {
namespace {

auth::ServiceSettings service_of(const App& app) {
    auto settings = auth::build_service_settings();
    settings.base = app.service_base;
    return settings;
}

}  // namespace

void load_session(App& app) {
    auth::load_session_from(app);
}

Reply sign_in(App& app) {
    const auto service = service_of(app);
    if (auth::stand_in()) {
        return auth::sign_in_with(app, service, [&service](std::string_view address) {
            return auth::open_in_stand_in_browser(address, service);
        });
    }
    return auth::sign_in_with(app, service, [&app](std::string_view address) {
        return app.platform.open_with_system(address);
    });
}

Reply sign_out(App& app) {
    return auth::sign_out_with(app, service_of(app));
}

Reply account(App& app) {
    return auth::account_with(app, service_of(app));
}

}  // namespace sablo
