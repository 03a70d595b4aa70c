// How much the update's own steps cost next to the work they cannot avoid, measured in one run:
//   unpack_bundle   against reading the same archive through libarchive and dropping the bytes
//   verify          against BLAKE2b-512 of the same bytes (the prehash it has to compute anyway)
//   a deep chain    the deepest chain the limit allows (63 folders, each inside the last), against
//                   as many side by side (about 1 when each entry opens only what is new to it)
//   two chains      files alternating between the bottoms of two chains that deep, against as many
//                   files in one folder (about 1 when an entry's cost does not grow with how far
//                   its folder is from the last entry's)
// Prints each median and the ratio.
// Run: build/src/updates/bench_updates [MiB, default 64] [files of the two chains, default 20000]

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "../tests/fixtures.h"
#include "updates/install.h"
#include "updates/minisign.h"

namespace {

using namespace sablo::updates;
using Clock = std::chrono::steady_clock;

// The median of `rounds` runs of `work`, which returns the milliseconds it measured itself.
double median_of(const std::function<double()>& work, int rounds = 7) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) times.push_back(work());
    std::ranges::sort(times);
    return times[times.size() / 2];
}

double median_ms(const std::function<void()>& work, int rounds = 7) {
    return median_of(
        [&] {
            auto start = Clock::now();
            work();
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        },
        rounds);
}

void read_through(const std::vector<std::uint8_t>& bytes) {
    archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    archive_read_open_memory(reader, bytes.data(), bytes.size());
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) archive_read_data_skip(reader);
    archive_read_free(reader);
}

void report(const char* what, double ours, double baseline) {
    std::printf("%-16s %9.2f ms   baseline %9.2f ms   ratio %.2f\n", what, ours, baseline,
                ours / baseline);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    if (sodium_init() < 0) return 1;

    // A bundle-like archive: a few large, poorly compressible files and many small ones.
    std::mt19937_64 random(7);
    auto entries = testing::bundle_entries("#!/bin/sh\n");
    for (int i = 0; i < 4; ++i) {
        std::string data(mib * 1024 * 1024 / 4, '\0');
        for (auto& c : data) c = static_cast<char>(random() % 64);
        entries.push_back({"Sablo/resources/big" + std::to_string(i), testing::Entry::Kind::file,
                           std::move(data), 0644});
    }
    for (int i = 0; i < 500; ++i) {
        entries.push_back({"Sablo/resources/small/" + std::to_string(i), testing::Entry::Kind::file,
                           std::string(2000, 'x'), 0644});
    }
    const auto archive = testing::make_archive(entries);

    double unpack = median_ms([&] {
        testing::TempDir dir;
        if (!unpack_bundle(archive, dir.path())) std::abort();
    });
    double read = median_ms([&] { read_through(archive); });
    report("unpack_bundle", unpack, read);

    testing::TempDir keys_dir;
    auto keys = testing::make_key_pair(keys_dir.path());
    auto key = parse_public_key(keys.public_key).value();
    auto signature = testing::sign(keys, archive);
    double verify = median_ms([&] {
        if (!verify_signature(archive, signature, key)) std::abort();
    });
    double hash = median_ms([&] {
        std::uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, archive.data(), archive.size(), nullptr, 0);
    });
    report("verify", verify, hash);

    std::vector<testing::Entry> deep = testing::bundle_entries("#!/bin/sh\n");
    std::vector<testing::Entry> flat = deep;
    std::string chain = "Sablo/";
    for (std::size_t i = 1; i < kMaxDepth; ++i) {
        deep.push_back({chain += "d/", testing::Entry::Kind::folder, "", 0755});
        flat.push_back({"Sablo/d" + std::to_string(i) + "/", testing::Entry::Kind::folder, "", 0755});
    }
    const auto deep_archive = testing::make_archive(deep);
    const auto flat_archive = testing::make_archive(flat);
    // Only the unpacking is timed; the folders go afterwards.
    auto unpack_many = [](const std::vector<std::uint8_t>& bytes) {
        return median_of([&] {
            std::vector<std::unique_ptr<testing::TempDir>> dirs(20);
            for (auto& dir : dirs) dir = std::make_unique<testing::TempDir>();
            const auto start = Clock::now();
            for (auto& dir : dirs) {
                if (!unpack_bundle(bytes, dir->path())) std::abort();
            }
            const auto took = Clock::now() - start;
            dirs.clear();
            return std::chrono::duration<double, std::milli>(took).count();
        });
    };
    report("a deep chain", unpack_many(deep_archive), unpack_many(flat_archive));

    std::vector<testing::Entry> chains = testing::bundle_entries("#!/bin/sh\n");
    // No more than an archive may hold.
    const std::size_t files = std::min<std::size_t>(
        argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000, kMaxEntries - chains.size());
    std::vector<testing::Entry> one_folder = chains;
    std::string left = "Sablo/", right = "Sablo/";
    for (std::size_t i = 1; i < kMaxDepth; ++i) {
        left += "l/";
        right += "r/";
    }
    for (std::size_t i = 0; i < files; ++i) {
        const std::string name = "f" + std::to_string(i);
        chains.push_back({(i % 2 == 0 ? left : right) + name, testing::Entry::Kind::file, ""});
        one_folder.push_back({"Sablo/" + name, testing::Entry::Kind::file, ""});
    }
    const auto chains_archive = testing::make_archive(chains);
    const auto one_folder_archive = testing::make_archive(one_folder);
    auto unpack_once = [](const std::vector<std::uint8_t>& bytes) {
        return median_of(
            [&] {
                testing::TempDir dir;
                const auto start = Clock::now();
                if (!unpack_bundle(bytes, dir.path())) std::abort();
                return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            },
            3);
    };
    report("two chains", unpack_once(chains_archive), unpack_once(one_folder_archive));
    std::printf("archive: %zu bytes\n", archive.size());
    return 0;
}
