/*
 * Test helpers for the update component. They provide a temporary folder that removes itself, tar
 * archives built in memory with libarchive, optional gzip wrapping, minisign keys and signatures
 * made by running the minisign command, and small file helpers. Each archive writer hands its
 * blocks to collect, which appends them to a byte vector. A pax hard link carrying data is
 * assembled here byte by byte from ustar headers. describe_tree turns a folder into a sorted text
 * listing that tests compare before and after.
 */
#include "fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "sablo/sha256.h"

namespace sablo::updates::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp edits the trailing XXXXXX of the string's own buffer in place and creates the
    // folder, so the buffer must be writable and end in exactly that pattern.
    std::string pattern = (fs::temp_directory_path() / "sablo-updates-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Every error is swallowed so the destructor never throws, even while a failing test is
    // unwinding.
    std::error_code ignored;
    // Folders made read-only by a test must not keep their contents.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so links to folders are skipped to avoid changing
        // permissions outside the tree. Owner bits are only added, never removed.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path_, ignored);
}

namespace {

// libarchive write callback. It appends each block to the vector passed as user data and reports
// the whole size as written, so writes never come back short.
la_ssize_t collect(archive*, void* user, const void* data, size_t size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return static_cast<la_ssize_t>(size);
}

// Hard links get a regular type; the link name set later with archive_entry_set_hardlink is what
// makes them links. The return after the switch covers values outside the enumerators.
mode_t type_of(Entry::Kind kind) {
    switch (kind) {
        case Entry::Kind::file:
            return AE_IFREG;
        case Entry::Kind::folder:
            return AE_IFDIR;
        case Entry::Kind::symlink:
            return AE_IFLNK;
        case Entry::Kind::hardlink:
            return AE_IFREG;
        case Entry::Kind::char_device:
            return AE_IFCHR;
        case Entry::Kind::fifo:
            return AE_IFIFO;
    }
    return AE_IFREG;
}

// One 512-byte ustar header.
std::string tar_header(const std::string& name, char type, std::uint64_t size,
                       const std::string& link) {
    // ustar fields sit at fixed offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136,
    // checksum 148, type 156, link name 157 and magic 257. Each octal field is written with width
    // minus one digits, leaving its last byte as the zero already there, e.g. mode 0644 in 8 bytes
    // becomes "0000644".
    std::string header(512, '\0');
    auto put = [&](std::size_t at, const std::string& text) {
        header.replace(at, text.size(), text);
    };
    auto octal = [&](std::size_t at, int width, std::uint64_t value) {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%0*llo", width - 1,
                      static_cast<unsigned long long>(value));
        put(at, digits);
    };
    put(0, name);
    octal(100, 8, 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, size);
    octal(136, 12, 0);
    header[156] = type;
    put(157, link);
    put(257, std::string("ustar") + '\0' + "00");
    // The checksum is the byte sum of the header taken while its own field holds eight spaces. It
    // is then stored as six octal digits and a zero, leaving the eighth byte a space.
    header.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    header.replace(148, 7, checksum, 7);
    return header;
}

std::string padded(std::string bytes) {
    // Rounds up to the next 512-byte block: 29 bytes get 483 zeros, while a full 512 gets none
    // thanks to the outer modulo.
    bytes.append((512 - bytes.size() % 512) % 512, '\0');
    return bytes;
}

// A pax extended header (which makes the entry after it pax, whose hard links may carry data),
// then the hard link and its data.
std::string hard_link_with_data(const Entry& e) {
    // A pax record begins with its own total length in decimal. The record here is 29 bytes and
    // the length takes two digits, so 29 + 2 = 31 and the record reads "31 comment=...". The
    // leading space is already part of record.
    const std::string record = " comment=hard link with data\n";
    const std::string pax = std::to_string(record.size() + 2) + record;
    // Type x is the pax extended header and type 1 the hard link. The link's size field holds the
    // data length, and its link name is e.content.
    return tar_header("PaxHeader/link", 'x', pax.size(), "") + padded(pax) +
           tar_header(e.path, '1', e.data.size(), e.content) + padded(e.data);
}

std::vector<std::uint8_t> gzip_of(const std::vector<std::uint8_t>& tar) {
    std::vector<std::uint8_t> out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    // The raw format writes the single entry's data with no tar framing, so the output is just the
    // gzip of the given bytes.
    archive_write_set_format_raw(writer);
    // A last block of one byte means the compressed stream gets no padding added after it.
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open(writer, &out, nullptr, collect, nullptr);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "tar");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_write_header(writer, entry);
    archive_write_data(writer, tar.data(), tar.size());
    archive_entry_free(entry);
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

void run(const std::string& command) {
    // The command runs through the shell, and any nonzero exit throws, stopping the test at the
    // failing fixture step.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

std::vector<std::uint8_t> make_archive(const std::vector<Entry>& entries, bool gzip) {
    std::vector<std::uint8_t> out;
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    // Unbuffered, so that entries written by hand fall in their place between the others.
    archive_write_set_bytes_per_block(writer, 0);
    archive_write_open(writer, &out, nullptr, collect, nullptr);
    for (const auto& e : entries) {
        if (e.kind == Entry::Kind::hardlink && !e.data.empty()) {
            // These bytes bypass the writer and go straight into out, the same vector collect
            // appends to.
            const std::string raw = hard_link_with_data(e);
            out.insert(out.end(), raw.begin(), raw.end());
            continue;
        }
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, type_of(e.kind));
        archive_entry_set_perm(entry, e.mode);
        if (e.kind == Entry::Kind::symlink) archive_entry_set_symlink(entry, e.content.c_str());
        if (e.kind == Entry::Kind::hardlink) archive_entry_set_hardlink(entry, e.content.c_str());
        // Only files get a size and data; folders and links are written as headers alone.
        if (e.kind == Entry::Kind::file)
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        archive_write_header(writer, entry);
        if (e.kind == Entry::Kind::file)
            archive_write_data(writer, e.content.data(), e.content.size());
        archive_write_finish_entry(writer);  // its padding, before anything written by hand
        archive_entry_free(entry);
    }
    // Closing writes the end-of-archive blocks after the last entry.
    archive_write_close(writer);
    archive_write_free(writer);
    return gzip ? gzip_of(out) : out;
}

std::vector<Entry> bundle_entries(const std::string& program) {
    return {
        {"Sablo/", Entry::Kind::folder, "", 0755},
        {"Sablo/sablo-desktop", Entry::Kind::file, program, 0755},
        {"Sablo/resources/", Entry::Kind::folder, "", 0755},
        {"Sablo/resources/worker-integrity.json", Entry::Kind::file, "{}\n", 0644},
    };
}

KeyPair make_key_pair(const fs::path& folder) {
    // public_key stays empty until the generated public-key file has been read back.
    KeyPair keys{folder / "update.pub", folder / "update.key", ""};
    // -G makes a new pair, -W leaves the secret key without a password so later signing needs no
    // prompt, and -f overwrites files already there. Paths are quoted for the shell.
    run("minisign -G -W -f -p '" + keys.public_file.string() + "' -s '" +
        keys.secret_file.string() + "' >/dev/null 2>&1");
    std::ifstream in(keys.public_file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // The key is the base64 of the whole public-key file, comment line included.
    keys.public_key = base64_of(bytes);
    return keys;
}

std::string sign(const KeyPair& keys, std::span<const std::uint8_t> data, bool legacy) {
    TempDir folder;
    const auto message = folder.path() / "message";
    const auto signature = folder.path() / "message.minisig";
    write_file(message, data);
    // -l asks for a legacy signature over the message itself instead of its prehash. -t sets the
    // trusted comment. stdin from /dev/null keeps the command from waiting on input.
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + keys.secret_file.string() +
        "' -m '" + message.string() + "' -x '" + signature.string() +
        "' -t 'test update' >/dev/null 2>&1 </dev/null");
    std::ifstream in(signature, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    return base64_of(bytes);
}

std::string base64_of(std::span<const std::uint8_t> bytes) {
    // The encoded length counts a terminating zero, which is trimmed below.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // The stream state after the write catches both a failed open and a short write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_text(const fs::path& path, const std::string& text, mode_t mode) {
    write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ::chmod(path.c_str(), mode);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string describe_tree(const fs::path& root) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Paths are made relative to root so two trees in different places compare equal.
        auto relative = fs::relative(it->path(), root).string();
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::ostringstream line;
        line << relative << " mode=" << std::oct << (st.st_mode & 07777) << std::dec;
        if (S_ISLNK(st.st_mode)) {
            line << " -> " << fs::read_symlink(it->path()).string();
        } else if (S_ISREG(st.st_mode)) {
            line << " " << sha256_file_hex(it->path()).value_or("unreadable");
        } else if (S_ISDIR(st.st_mode)) {
            line << " /";
        }
        lines.push_back(line.str());
    }
    // Sorting removes the dependence on the order in which the filesystem lists entries.
    std::ranges::sort(lines);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace sablo::updates::testing
