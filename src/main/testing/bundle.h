#pragma once
// Resource folders for tests: a stand-in worker (a shell script) with its manifest, or a copy
// of the real worker folder of the build.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "main/testing/temp_dir.h"
#include "sablo/sha256.h"

namespace sablo::testing {

// Writes worker-integrity.json for `resources`/resources/worker as it is now.
inline void write_manifest(const std::filesystem::path& resources) {
    auto worker = resources / "resources" / "worker";
    std::string text = "{";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(worker)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        if (text.size() > 1) text += ",";
        text += "\"" + std::filesystem::relative(entry.path(), worker).string() + "\":\"" +
                sha256_file_hex(entry.path()).value() + "\"";
    }
    std::ofstream(resources / "resources" / "worker-integrity.json") << text << "}";
}

// A resource folder in `dir`/`name` whose worker is the shell script `body`, run by /bin/sh
// with an empty PATH.
inline std::filesystem::path fake_bundle(const TempDir& dir, std::string_view body,
                                         std::string_view name = "bundle") {
    auto resources = dir / name;
    auto program = dir.write(std::string(name) + "/resources/worker/sablo-worker",
                             "#!/bin/sh\n" + std::string(body) + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    write_manifest(resources);
    return resources;
}

// The build's bundle folder (the one holding resources/worker).
inline std::filesystem::path real_bundle() {
    return std::filesystem::path(SABLO_WORKER_DIR).parent_path().parent_path();
}

}  // namespace sablo::testing
