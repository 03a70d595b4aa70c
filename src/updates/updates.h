#pragma once
// The update state and the two update commands. `Updates` is a managed state object of the
// shell: created once at start-up (empty), reached by reference through App. check_update and
// install_update (declared in main/commands.h) run on a tasks-pool thread.

#include <optional>
#include <string>

#include "main/guarded.h"
#include "updates/feed.h"
#include "updates/install.h"

namespace sablo::updates {

// Where the update component looks and whom it trusts. Fixed for the life of the program.
struct UpdateSettings {
    std::string endpoint;      // the feed address template ("{{target}}" ... filled in per check)
    std::string public_key;    // base64 text of a minisign public-key file
    std::string service_host;  // the host of service_base, as the URL standard writes it
    std::string current_version;
    std::string target = "linux";
    std::string arch = "x86_64";
    UnpackLimits install_limits{};  // what one install may unpack (smaller only in tests)
};

// The compiled-in settings: the configuration's endpoint and key, version "0.1.2".
[[nodiscard]] UpdateSettings compiled_in_settings();

class Updates {
  public:
    explicit Updates(UpdateSettings settings = compiled_in_settings())
        : settings_(std::move(settings)) {}
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    [[nodiscard]] const UpdateSettings& settings() const { return settings_; }

    // The last offer whose download address is trusted, or none. A check that finds no update
    // empties it; install_update takes the offer out whatever happens next.
    Guarded<std::optional<Offer>> pending;

  private:
    const UpdateSettings settings_;
};

// Sentences of the update commands, exactly as the user reads them.
inline constexpr std::string_view kCheckFailed = "Could not check for updates. Try again later.";
inline constexpr std::string_view kNotVerified = "This update could not be verified.";
inline constexpr std::string_view kFinishEdit = "Finish your current edit before updating.";
inline constexpr std::string_view kExportFirst = "Export your result before updating Sablo.";
inline constexpr std::string_view kCheckAgain = "Check for updates again.";
inline constexpr std::string_view kDownloadFailed =
    "The update could not be verified or downloaded. Please try again.";
inline constexpr std::string_view kTooLarge =
    "The update is larger than expected. Please try again later.";
inline constexpr std::string_view kCancelled = "Update cancelled.";
inline constexpr std::string_view kInstallFailed =
    "Could not install the update. Try again after closing other Sablo windows.";

// Limits of the check and the download.
inline constexpr long kCheckTimeoutSeconds = 15;
inline constexpr long kDownloadTimeoutSeconds = 300;
inline constexpr std::size_t kNotesKept = 4000;  // code points

}  // namespace sablo::updates
