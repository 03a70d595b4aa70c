#pragma once
// Installing a verified update. The archive is a gzip-compressed tar of one folder `Sablo/`
// holding `sablo-desktop`. It is unpacked into a new folder beside the installed bundle, then
// the two are swapped in one atomic exchange and the old bundle is removed. Every failure leaves
// the installed bundle exactly as it was. Blocks; call it from a pool thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace sablo::updates {

// Unpacks `archive` into `destination` (an empty folder that the caller made), which then holds
// the archive's `Sablo/`. Refuses, before writing anything outside `destination`: another
// top-level name, absolute paths, "..", links that leave `Sablo/`, device files, fifos and
// sockets, duplicate files. Fails with a short reason (never shown to the user).
[[nodiscard]] std::expected<void, std::string> unpack_bundle(
    std::span<const std::uint8_t> archive, const std::filesystem::path& destination);

// Replaces the bundle folder `bundle` (the folder holding the running sablo-desktop) with the
// one in `archive`. Fails with a short reason; the bundle is then untouched.
[[nodiscard]] std::expected<void, std::string> install_bundle(std::span<const std::uint8_t> archive,
                                                              const std::filesystem::path& bundle);

}  // namespace sablo::updates
