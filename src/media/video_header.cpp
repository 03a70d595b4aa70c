/*
 * Reads the stored width and height of a file's first video track from its container header,
 * without decoding any picture. For MP4 and MOV it walks ISO boxes from moov down to the track
 * header and sample description. For Matroska it walks EBML elements from the Segment to the
 * Tracks element. The public stored_video_size picks the parser from the first four bytes, and
 * every read goes through File, which bounds each read by the size fstat gave once. Sibling walks
 * stop after kMaxChildren entries, and each box or element is checked against its parent's end, so
 * malformed input gives nullopt.
 */
#include "media/video_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "media/unique_fd.h"

namespace sablo::media {
namespace {

// A hostile file cannot make the walk long: each level looks at this many children at most.
constexpr int kMaxChildren = 4096;
// The Matroska track list is read whole; real ones are a few hundred bytes.
constexpr std::uint64_t kMaxTracksBytes = 1 << 20;

// Takes the size once, at construction. If fstat fails or reports no bytes, size stays 0 and every
// non-empty read fails.
class File {
  public:
    explicit File(int fd) : fd_(fd) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_size > 0)
            size_ = static_cast<std::uint64_t>(info.st_size);
    }
    std::uint64_t size() const { return size_; }

    // Reads exactly `into.size()` bytes at `at`.
    bool read(std::uint64_t at, std::span<std::uint8_t> into) const {
        // Comparing into.size() with size_ - at, instead of adding at to into.size(), keeps a huge
        // offset from wrapping around.
        if (at > size_ || into.size() > size_ - at) return false;
        std::size_t done = 0;
        // pread may return fewer bytes than asked, so it loops and retries after EINTR. A return
        // of 0, for example because the file shrank, or any other error fails the read.
        while (done < into.size()) {
            ssize_t got =
                ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

  private:
    int fd_;
    std::uint64_t size_ = 0;
};

// Big-endian, as both containers store numbers.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

// --- ISO base media (MP4, MOV) ---

struct Box {
    // The four-character type, the offset of the first byte after the header, and the offset just
    // past the box.
    std::array<char, 4> name{};
    std::uint64_t body = 0;  // first byte after the header
    std::uint64_t end = 0;
};

// Parses the box header at `at` inside a parent that ends at `limit`. A 32-bit size of 1 means a
// 64-bit size follows, making the header 16 bytes. A size of 0 means the box runs to `limit`.
std::optional<Box> box_at(const File& file, std::uint64_t at, std::uint64_t limit) {
    std::array<std::uint8_t, 16> head{};
    if (limit < at || limit - at < 8 || !file.read(at, std::span(head).first(8)))
        return std::nullopt;
    Box box;
    std::memcpy(box.name.data(), head.data() + 4, 4);
    std::uint64_t size = be32(head.data());
    box.body = at + 8;
    if (size == 1) {
        if (limit - at < 16 || !file.read(at + 8, std::span(head).subspan(8, 8)))
            return std::nullopt;
        size = be64(head.data() + 8);
        box.body = at + 16;
    } else if (size == 0) {
        size = limit - at;
    }
    // The size counts the header too, so it must be at least 8, or 16 for the long form, and it
    // must not reach past the parent. For example, a box at 100 with a size of 4 is rejected.
    if (size < box.body - at || size > limit - at) return std::nullopt;
    box.end = at + size;
    return box;
}

bool is(const Box& box, std::string_view type) {
    return std::string_view(box.name.data(), 4) == type;
}

// The first child of `type` inside [from, to).
std::optional<Box> child(const File& file, std::uint64_t from, std::uint64_t to,
                         std::string_view type) {
    // The first malformed box ends the search, even if a match might come after it.
    std::uint64_t at = from;
    for (int n = 0; n < kMaxChildren && at < to; ++n) {
        auto box = box_at(file, at, to);
        if (!box) return std::nullopt;
        if (is(*box, type)) return box;
        at = box->end;
    }
    return std::nullopt;
}

// Goes down one level for each name, taking the first match each time. `at` is never empty when it
// is dereferenced, because a miss returns at once.
std::optional<Box> path(const File& file, const Box& from,
                        std::initializer_list<std::string_view> types) {
    std::optional<Box> at = from;
    for (auto type : types) {
        at = child(file, at->body, at->end, type);
        if (!at) return std::nullopt;
    }
    return at;
}

// The hdlr body holds 4 bytes of version and flags and 4 pre-defined bytes, then the handler type
// at offset 8.
bool is_video_track(const File& file, const Box& trak) {
    auto hdlr = path(file, trak, {"mdia", "hdlr"});
    std::array<std::uint8_t, 12> head{};
    if (!hdlr || !file.read(hdlr->body, head)) return false;
    return std::memcmp(head.data() + 8, "vide", 4) == 0;
}

// A quarter turn in the track header's matrix: its diagonal is zero.
bool quarter_turned(const File& file, const Box& trak) {
    auto tkhd = child(file, trak.body, trak.end, "tkhd");
    std::array<std::uint8_t, 1> version{};
    if (!tkhd || !file.read(tkhd->body, version)) return false;
    // Version 1 widens the two times and the duration to 64 bits, so the matrix sits at
    // 4+8+8+4+4+8+16 = 52 instead of 4+4+4+4+4+4+16 = 40.
    const std::uint64_t matrix = tkhd->body + (version[0] == 1 ? 52 : 40);
    std::array<std::uint8_t, 20> m{};  // a, b, u, c, d of the 3 x 3 matrix
    if (!file.read(matrix, m)) return false;
    // Takes a at 0, b at 4 and c at 12, d at 16, skipping u at 8. A half turn has a and d
    // non-zero, so it does not swap.
    const auto a = be32(m.data()), b = be32(m.data() + 4), c = be32(m.data() + 12),
               d = be32(m.data() + 16);
    return a == 0 && d == 0 && b != 0 && c != 0;
}

// Width and height of the first visual sample description.
std::optional<StoredSize> sample_size(const File& file, const Box& trak) {
    auto stsd = path(file, trak, {"mdia", "minf", "stbl", "stsd"});
    if (!stsd) return std::nullopt;
    // version and flags, entry count, then the first entry: 8 header bytes, 8 of the sample
    // entry, 16 reserved, width, height.
    std::array<std::uint8_t, 4> wh{};
    if (!file.read(stsd->body + 8 + 32, wh)) return std::nullopt;
    // Width and height are 16-bit big-endian values, and zero in either is rejected.
    StoredSize size{(wh[0] << 8) | wh[1], (wh[2] << 8) | wh[3]};
    if (size.width <= 0 || size.height <= 0) return std::nullopt;
    return size;
}

std::optional<StoredSize> iso_stored_size(const File& file) {
    // Only a top-level moov is looked for, wherever it lies among the top-level boxes.
    auto moov = child(file, 0, file.size(), "moov");
    if (!moov) return std::nullopt;
    std::uint64_t at = moov->body;
    for (int n = 0; n < kMaxChildren && at < moov->end; ++n) {
        auto box = box_at(file, at, moov->end);
        if (!box) return std::nullopt;
        // `at` moves on before the `continue`, so skipped tracks are stepped over.
        at = box->end;
        if (!is(*box, "trak") || !is_video_track(file, *box)) continue;
        auto size = sample_size(file, *box);
        if (size && quarter_turned(file, *box)) std::swap(size->width, size->height);
        // The first video track decides: if its size cannot be read, later tracks are not tried.
        return size;
    }
    return std::nullopt;
}

// --- Matroska ---

constexpr std::uint32_t kEbml = 0x1A45DFA3, kSegment = 0x18538067, kTracks = 0x1654AE6B,
                        kCluster = 0x1F43B675, kTrackEntry = 0xAE, kTrackType = 0x83, kVideo = 0xE0,
                        kPixelWidth = 0xB0, kPixelHeight = 0xBA;
// A size whose value bits are all ones, which Matroska uses to leave a size unknown.
constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

// A variable-length number: `keep_marker` for element ids. Advances `at`.
std::optional<std::uint64_t> vint(std::span<const std::uint8_t> bytes, std::size_t& at,
                                  bool keep_marker) {
    if (at >= bytes.size() || bytes[at] == 0) return std::nullopt;
    const int length = std::countl_zero(bytes[at]) + 1;
    if (length > (keep_marker ? 4 : 8) || bytes.size() - at < static_cast<std::size_t>(length))
        return std::nullopt;
    // For a two-byte size the mask is 0xFF >> 2 = 0x3F, which removes the marker bit.
    std::uint64_t value = keep_marker ? bytes[at] : (bytes[at] & (0xFFu >> length));
    bool all_ones = value == (0xFFu >> length);
    for (int i = 1; i < length; ++i) {
        value = (value << 8) | bytes[at + i];
        all_ones = all_ones && bytes[at + i] == 0xFF;
    }
    at += length;
    // A one-byte size of 0xFF leaves 0x7F with every bit set, so it reads as kUnknown rather than
    // 127.
    if (!keep_marker && all_ones) return kUnknown;
    return value;
}

struct Element {
    std::uint32_t id = 0;
    std::uint64_t body = 0;
    std::uint64_t size = 0;  // kUnknown when the writer did not say
};

// Reads up to 12 bytes, enough for a 4-byte id and an 8-byte size. It reads fewer near the end of
// the file, so a short last element still parses. `body` is `at` plus the header length actually
// used.
std::optional<Element> element_at(const File& file, std::uint64_t at) {
    std::array<std::uint8_t, 12> head{};
    const std::uint64_t room = file.size() > at ? file.size() - at : 0;
    const auto span = std::span(head).first(std::min<std::uint64_t>(room, head.size()));
    if (span.empty() || !file.read(at, span)) return std::nullopt;
    std::size_t pos = 0;
    auto id = vint(span, pos, true);
    auto size = id ? vint(span, pos, false) : std::nullopt;
    if (!size) return std::nullopt;
    return Element{static_cast<std::uint32_t>(*id), at + pos, *size};
}

// Reads a big-endian unsigned number of 1 to 8 bytes. An empty body is rejected, not read as 0.
std::optional<std::uint64_t> uint_of(std::span<const std::uint8_t> body) {
    if (body.empty() || body.size() > 8) return std::nullopt;
    std::uint64_t value = 0;
    for (auto byte : body) value = (value << 8) | byte;
    return value;
}

// Calls `each(id, body)` for the children of an element held in memory.
template <typename Each>
bool children(std::span<const std::uint8_t> bytes, Each each) {
    std::size_t at = 0;
    for (int n = 0; n < kMaxChildren && at < bytes.size(); ++n) {
        auto id = vint(bytes, at, true);
        auto size = id ? vint(bytes, at, false) : std::nullopt;
        if (!size || *size > bytes.size() - at) return false;
        each(static_cast<std::uint32_t>(*id), bytes.subspan(at, *size));
        at += *size;
    }
    return true;
}

// Goes through the TrackEntry children until one matches, collecting TrackType and the Video
// element's PixelWidth and PixelHeight. The first entry of type 1, video, with both sides positive
// wins.
std::optional<StoredSize> video_of_tracks(std::span<const std::uint8_t> tracks) {
    std::optional<StoredSize> found;
    children(tracks, [&](std::uint32_t id, std::span<const std::uint8_t> entry) {
        if (id != kTrackEntry || found) return;
        std::optional<std::uint64_t> type;
        StoredSize size;
        children(entry, [&](std::uint32_t field, std::span<const std::uint8_t> body) {
            if (field == kTrackType) type = uint_of(body);
            if (field != kVideo) return;
            children(body, [&](std::uint32_t video, std::span<const std::uint8_t> value) {
                auto number = uint_of(value);
                // Values above 65535 are ignored so the cast to int cannot overflow.
                if (!number || *number > 65535) return;
                if (video == kPixelWidth) size.width = static_cast<int>(*number);
                if (video == kPixelHeight) size.height = static_cast<int>(*number);
            });
        });
        if (type == 1 && size.width > 0 && size.height > 0) found = size;
    });
    return found;
}

std::optional<StoredSize> matroska_stored_size(const File& file) {
    auto ebml = element_at(file, 0);
    // The Segment is found just after the EBML header, so that header's size must be known.
    if (!ebml || ebml->id != kEbml || ebml->size == kUnknown) return std::nullopt;
    auto segment = element_at(file, ebml->body + ebml->size);
    if (!segment || segment->id != kSegment) return std::nullopt;
    // An unknown-size Segment runs to the end of the file, and a known size is cut at the file's
    // end.
    const std::uint64_t end = segment->size == kUnknown
                                  ? file.size()
                                  : std::min(file.size(), segment->body + segment->size);
    std::uint64_t at = segment->body;
    for (int n = 0; n < kMaxChildren && at < end; ++n) {
        auto element = element_at(file, at);
        // The track list comes before the first cluster; a cluster of unknown size cannot be
        // stepped over.
        if (!element || element->size == kUnknown || element->id == kCluster) return std::nullopt;
        if (element->id == kTracks) {
            // The cap keeps a forged size from allocating a buffer that large.
            if (element->size > kMaxTracksBytes) return std::nullopt;
            std::vector<std::uint8_t> tracks(element->size);
            if (!file.read(element->body, tracks)) return std::nullopt;
            return video_of_tracks(tracks);
        }
        // Steps over a child whose size is known to reach the next one.
        at = element->body + element->size;
    }
    return std::nullopt;
}

}  // namespace

// The descriptor is only borrowed, not closed. Anything that does not start with the EBML id goes
// to the ISO parser, which returns nullopt for text or short files.
std::optional<StoredSize> stored_video_size(int fd) {
    const File file(fd);
    std::array<std::uint8_t, 4> magic{};
    if (!file.read(0, magic)) return std::nullopt;
    if (be32(magic.data()) == kEbml) return matroska_stored_size(file);
    return iso_stored_size(file);
}

std::optional<StoredSize> stored_video_size(const std::filesystem::path& path) {
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer, and UniqueFd closes the
    // descriptor when the function returns.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    return stored_video_size(fd.get());
}

}  // namespace sablo::media
