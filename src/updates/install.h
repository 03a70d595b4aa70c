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

// How much one update may unpack. A real bundle holds about 70 MB in a few dozen entries, seven
// folders deep; the largest download is 512 MiB, which gzip could expand a thousandfold.
inline constexpr std::uint64_t kMaxUnpackedBytes = 4ULL << 30;  // 4 GiB inflated, all counted
inline constexpr std::size_t kMaxEntries = 100'000;
inline constexpr std::size_t kMaxDepth = 64;         // names below Sablo/, the file's own included
inline constexpr std::size_t kMaxNameBytes = 255;    // one name, as the file system allows
inline constexpr std::size_t kMaxPathBytes = 4096;   // an entry's whole path, or a link's target

struct UnpackLimits {
    std::uint64_t bytes = kMaxUnpackedBytes;
    std::size_t entries = kMaxEntries;
    std::size_t depth = kMaxDepth;
};

// Unpacks `archive` into `destination` (an empty folder that the caller made), which then holds
// the archive's `Sablo/`. Refuses, before writing anything outside `destination`: another
// top-level name, absolute paths, "..", links that leave `Sablo/`, device files, fifos and
// sockets, duplicate files, and an archive past `limits` or a name or path longer than above.
// Every byte inflated counts against `limits.bytes`: headers, file contents, and the data of
// any other entry (a hard link may carry some), refused before it is inflated. Installed files
// and folders are never writable by group or others, and never set-id. Takes time linear in
// what the archive holds, however its entries are laid out. Fails with a short reason (never shown
// to the user).
[[nodiscard]] std::expected<void, std::string> unpack_bundle(
    std::span<const std::uint8_t> archive, const std::filesystem::path& destination,
    const UnpackLimits& limits = {});

// Replaces the bundle folder `bundle` (the folder holding the running sablo-desktop) with the
// one in `archive`. Fails with a short reason; the bundle is then untouched and nothing is left
// beside it.
[[nodiscard]] std::expected<void, std::string> install_bundle(std::span<const std::uint8_t> archive,
                                                              const std::filesystem::path& bundle,
                                                              const UnpackLimits& limits = {});

}  // namespace sablo::updates
