#pragma once
// Where the worker lives and the check that its folder holds exactly what was shipped:
// every regular file listed with its SHA-256 in worker-integrity.json (beside the folder),
// nothing unlisted, no symbolic link anywhere, and the worker program present.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "main/platform.h"

namespace sablo {

// The resource folder joined with resources/worker, or "Unable to locate app resources".
// Builds the path only.
std::expected<std::filesystem::path, std::string> worker_dir(Platform& platform);

// `sablo-worker` in the folder is a regular file, following links; false on any error.
bool worker_ready(const std::filesystem::path& worker_folder);

// The manifest's map from its text, or "Invalid engine manifest". Duplicate keys: the later
// value counts.
std::expected<std::map<std::string, std::string>, std::string> parse_manifest(
    std::string_view text);

// The full check: the path of the worker program, or one user sentence. Blocking (reads and
// hashes every file through one 65,536-byte buffer); run it on the blocking pool.
std::expected<std::filesystem::path, std::string> verify_engine(
    const std::filesystem::path& worker_folder);

}  // namespace sablo
