#include "updates/updates.h"

#include "config/config.h"
#include "main/commands.h"
#include "updates/download_meter.h"
#include "updates/install.h"
#include "updates/minisign.h"
#include "updates/transfer.h"

namespace sablo::updates {
namespace {

constexpr std::string_view kDownloading = "Downloading update…";
constexpr std::string_view kInstalling = "Installing update…";
constexpr std::string_view kReady = "Ready";
constexpr std::size_t kLargestFeedAnswer = 1 << 20;

Reply fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// The first `limit` code points of UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t limit) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts_code_point = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_code_point && seen++ == limit) return text.substr(0, i);
    }
    return text;
}

// The offer the feed makes right now, or none; failures are the check's sentence.
std::expected<CheckResult, std::string> ask_feed(const UpdateSettings& settings) {
    if (!parse_public_key(settings.public_key)) return std::unexpected(std::string(kCheckFailed));
    const auto address =
        feed_address(settings.endpoint, settings.target, settings.arch, settings.current_version);
    auto response = fetch(address, kCheckTimeoutSeconds, kLargestFeedAnswer);
    if (!response) return std::unexpected(std::string(kCheckFailed));
    auto found = read_feed_answer(response->status, response->body, settings.current_version);
    if (!found) return std::unexpected(std::string(kCheckFailed));
    return std::move(*found);
}

// The install's download with its progress, cap and cancel rules, then the signature check.
std::expected<std::vector<std::uint8_t>, std::string_view> fetch_verified(App& app,
                                                                          const Offer& offer) {
    auto key = parse_public_key(app.updates.settings().public_key);
    if (!key) return std::unexpected(kDownloadFailed);
    DownloadMeter meter;
    DownloadHooks hooks{
        .on_chunk =
            [&](std::size_t chunk, std::optional<std::uint64_t> announced) {
                if (!meter.add(chunk, announced)) return false;
                set_status(app.desktop, kDownloading, meter.progress(announced));
                return true;
            },
        .cancelled = [&] { return app.desktop.cancel.load(); },
    };
    auto bytes = download(offer.url.request_target(), offer.timeout_seconds, hooks);
    if (!bytes) {
        switch (bytes.error()) {
            case DownloadStop::too_large:
                return std::unexpected(kTooLarge);
            case DownloadStop::cancelled:
                return std::unexpected(kCancelled);
            case DownloadStop::failed:
                return std::unexpected(kDownloadFailed);
        }
    }
    if (!verify_signature(*bytes, offer.signature, *key)) return std::unexpected(kDownloadFailed);
    return std::move(*bytes);
}

// The way out of a failed or cancelled download or install.
Reply end_failed_update(App& app, std::string_view sentence) {
    app.desktop.running = false;
    if (app.desktop.close_requested) {
        if (!app.platform.request_exit(0)) app.platform.exit_now(0);
    }
    set_status(app.desktop, kReady, 0);
    return fail(sentence);
}

// After a successful install: forget the private state, then start the new program.
Reply finish_and_restart(App& app, ActionGuard::Permit permit) {
    app.desktop.running = false;
    media::clear_previews(app.media);
    if (auto state = app.desktop.inner.lock()) {
        (*state)->result.reset();
        (*state)->work_dir.reset();
        (*state)->session.reset();
    }
    // The guard is not given back: the program restarts and no command may start meanwhile.
    app.desktop.restart_permit.emplace(std::move(permit));
    app.platform.restart();
    return nullptr;
}

}  // namespace

UpdateSettings compiled_in_settings() {
    UpdateSettings settings;
    settings.endpoint = config::update_endpoint();
    settings.public_key = std::string(config::update_public_key());
    if (auto base = parse_url(config::service_base()); base && base->host) {
        settings.service_host = *base->host;
    }
    settings.current_version = std::string(config::version);
    return settings;
}

}  // namespace sablo::updates

namespace sablo {

using namespace updates;

Reply check_update(App& app) {
    auto found = ask_feed(app.updates.settings());
    if (!found) return std::unexpected(found.error());
    if (!*found) {
        auto pending = app.updates.pending.lock();
        if (!pending) return fail(kReopenSablo);
        (*pending)->reset();
        return nullptr;
    }
    Offer& offer = **found;
    if (!is_trusted_download(offer.url, app.updates.settings().service_host)) {
        return fail(kNotVerified);
    }
    nlohmann::ordered_json reply{{"version", offer.version},
                                 {"notes", first_code_points(offer.notes.value_or(""), kNotesKept)}};
    auto pending = app.updates.pending.lock();
    if (!pending) return fail(kReopenSablo);
    **pending = std::move(offer);
    return reply;
}

Reply install_update(App& app) {
    auto permit = app.desktop.action.try_take();
    if (!permit) return fail(kFinishEdit);
    {
        auto state = app.desktop.inner.lock();
        if (!state) return fail(kReopenSablo);
        if ((*state)->result && !(*state)->saved) return fail(kExportFirst);
    }
    std::optional<Offer> offer;
    {
        auto pending = app.updates.pending.lock();
        if (!pending) return fail(kReopenSablo);
        offer = std::exchange(**pending, std::nullopt);
    }
    if (!offer) return fail(kCheckAgain);
    if (!is_trusted_download(offer->url, app.updates.settings().service_host)) {
        return fail(kNotVerified);
    }
    offer->timeout_seconds = kDownloadTimeoutSeconds;

    app.desktop.running = true;
    app.desktop.cancel = false;
    set_status(app.desktop, kDownloading, 0);
    auto bytes = fetch_verified(app, *offer);
    if (!bytes) return end_failed_update(app, bytes.error());

    set_status(app.desktop, kInstalling, 99);
    auto bundle = app.platform.resource_dir();
    if (!bundle || !install_bundle(*bytes, *bundle, app.updates.settings().install_limits)) return end_failed_update(app, kInstallFailed);
    return finish_and_restart(app, std::move(*permit));
}

}  // namespace sablo
