/*
 * Reads a picture's declared format, size, orientation and whether it holds several pictures,
 * using only header bytes fetched through a ReadAt callback. A Window caches 64 KiB reads so that
 * walking many small structures stays cheap. PNG files are walked chunk by chunk and JPEG files
 * marker by marker, with the orientation read from EXIF through libexif. Any other recognised
 * signature is reported as `other`, with its sides taken from that format's own header where it
 * can be parsed. The callback can be backed by a file or by a byte span.
 */
#include "image_header.h"

#include <libexif/exif-data.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace sablo::worker {
namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
// Caps the PNG EXIF payload at 1 MiB; a longer eXIf chunk is not read for orientation.
constexpr std::size_t kMaxExifBytes = 1 << 20;

// Callers must have at least at+4 bytes (at+2 for the 16-bit forms) in `b`; none of these helpers
// check bounds.
std::uint32_t be32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::uint32_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1]));
}

// No copy is made: the span points into the Window's buffer and is valid only until its next read.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

std::uint32_t le32(std::string_view b, std::size_t at) {
    // Bytes 01 02 03 04 give 0x04030201.
    return le16(b, at) | le16(b, at + 2) << 16;
}

unsigned byte_at(std::string_view b, std::size_t at) {
    return static_cast<unsigned char>(b[at]);
}

// The file seen through windows of kWindowBytes: walking thousands of small structures (fill
// bytes, empty chunks) costs one read per window, not one per structure.
class Window {
  public:
    static constexpr std::size_t kWindowBytes = 64 * 1024;

    // Only a reference is stored, so the ReadAt must outlive the Window.
    explicit Window(const ReadAt& read) : read_(read) {}

    // Up to `length` bytes at `offset`, fewer at the end of the file. Valid until the next call.
    std::string_view bytes(std::uint64_t offset, std::size_t length) {
        // An offset exactly at the end of the cached data still counts as inside, so a read that
        // continues the window can be served or trigger a refill there.
        const bool inside = offset >= base_ && offset - base_ <= data_.size();
        // Refills when the offset is outside the cache, or when the range runs past it and the
        // cache has not reached end of file. With base 0 and 65536 cached bytes, a request for 8
        // bytes at 65530 rereads from 65530.
        if (!inside || (offset - base_ + length > data_.size() && !at_end_)) {
            // Reads at least a full window, so the small requests that follow hit the cache.
            const std::size_t wanted = std::max(length, kWindowBytes);
            data_ = read_(offset, wanted);
            base_ = offset;
            // A short read marks end of file, so later requests past the data return short views
            // without reading again.
            at_end_ = data_.size() < wanted;
        }
        // substr clamps to the cached size, which is how callers see fewer bytes at end of file.
        return std::string_view(data_).substr(offset - base_, length);
    }

  private:
    const ReadAt& read_;
    std::uint64_t base_ = 0;
    // Every returned view points into this buffer, and a refill invalidates it.
    std::string data_;
    bool at_end_ = false;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// PBM, PGM, PPM and PAM ("P1" to "P7") and PFM ("PF", "Pf"), each followed by white space.
bool is_netpbm(std::string_view head) {
    return head.size() >= 3 && head[0] == 'P' &&
           ((head[1] >= '1' && head[1] <= '7') || head[1] == 'F' || head[1] == 'f') &&
           is_space(head[2]);
}

// Image formats the user might pick by mistake, known by their first bytes.
bool has_other_image_signature(std::string_view head) {
    // Matches only when `head` holds the whole magic, so short files never match by accident.
    auto at = [&](std::size_t offset, std::string_view magic) {
        return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic;
    };
    static constexpr std::array<std::string_view, 4> kBrands{"heic", "heix", "mif1", "avif"};
    // These brands are compared at offset 8, after the four-byte type at offset 4.
    const bool heif = at(4, "ftyp") && std::ranges::any_of(kBrands, [&](std::string_view brand) {
                          return at(8, brand);
                      });
    return at(0, "GIF87a") || at(0, "GIF89a") || at(0, "BM") || at(0, {"II*\0", 4}) ||
           at(0, {"MM\0*", 4}) || (at(0, "RIFF") && at(8, "WEBP")) ||
           at(0, {"\0\0\0\x0cjP  ", 8}) || at(0, "\xff\x4f\xff\x51") || at(0, "8BPS") ||
           at(0, "\xff\x0a") || at(0, {"\0\0\0\x0cJXL ", 8}) || at(0, "#?RADIANCE") ||
           at(0, "#?RGBE") || at(0, "\x76\x2f\x31\x01") || at(0, "\x59\xa6\x6a\x95") ||
           is_netpbm(head) || heif;
}

ImageHeader read_png(Window& file) {
    // Starts as damaged, so every early return reports a PNG signature followed by an unreadable
    // header as damaged rather than unknown.
    ImageHeader header{.format = ImageFormat::damaged};
    // The first chunk after the 8-byte signature must be a 13-byte IHDR: 8 header bytes plus 13
    // data bytes, 21 in all.
    const std::string_view ihdr = file.bytes(8, 8 + 13);
    if (ihdr.size() < 21 || ihdr.substr(0, 8) != std::string_view("\0\0\0\x0dIHDR", 8)) {
        return header;
    }
    header.format = ImageFormat::png;
    header.width = be32(ihdr, 8);
    header.height = be32(ihdr, 12);
    // Walk the chunk headers; only the first eXIf's content is read.
    std::uint64_t offset = 8 + 8 + 13 + 4;
    bool seen_image_data = false;
    bool seen_exif = false;
    for (;;) {
        const std::string_view chunk = file.bytes(offset, 8);
        // A truncated file ends the walk without an error; the header keeps whatever was found.
        if (chunk.size() < 8) break;
        const std::uint32_t length = be32(chunk, 0);
        const std::string_view type = chunk.substr(4, 4);
        if (type == "IEND") break;
        if (type == "IDAT") seen_image_data = true;
        // Only an acTL chunk that comes before the first IDAT sets the flag.
        if (type == "acTL" && !seen_image_data) header.several_pictures = true;
        // An oversized eXIf is skipped without being marked as seen, so a later one within the cap
        // can still supply the orientation.
        if (type == "eXIf" && !seen_exif && length <= kMaxExifBytes) {
            seen_exif = true;
            header.orientation = exif_orientation(as_bytes(file.bytes(offset + 8, length)));
        }
        // The sum is 64-bit, so a length near 2^32 cannot wrap. A 13-byte chunk advances the walk
        // by 25.
        offset += 8ULL + length + 4ULL;
    }
    return header;
}

bool is_start_of_frame(unsigned marker) {
    // Excludes 0xc4, 0xc8 and 0xcc, which fall inside the range but are not frame headers.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Number of pictures an MPF segment ("MPF\0" then a TIFF structure) lists; none if unreadable.
std::optional<std::uint32_t> mpf_picture_count(std::string_view segment) {
    // Skips the 4-byte identifier; the caller has already checked that it is there.
    std::string_view tiff = segment.substr(4);
    if (tiff.size() < 8) return std::nullopt;
    const bool little = tiff.substr(0, 2) == "II";
    if (!little && tiff.substr(0, 2) != "MM") return std::nullopt;
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? (static_cast<unsigned char>(tiff[at]) |
                         static_cast<unsigned char>(tiff[at + 1]) << 8)
                      : be16(tiff, at);
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? (u16(at) | u16(at + 2) << 16) : be32(tiff, at);
    };
    // The first IFD offset is counted from the start of the TIFF structure, not of the segment.
    const std::uint32_t ifd = u32(4);
    if (ifd + 2ULL > tiff.size()) return std::nullopt;
    const std::uint32_t entries = u16(ifd);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + 2ULL + 12ULL * i;
        // A count larger than the data can hold ends the search with no result instead of reading
        // past the end.
        if (entry + 12 > tiff.size()) return std::nullopt;
        // Returns the matching entry's 32-bit value field, found at byte 8 of its 12-byte entry.
        if (u16(entry) == 0xb001) return u32(entry + 8);
    }
    return std::nullopt;
}

// The offset of the next marker at or after `offset` that is neither a fill byte nor a marker
// standing alone (TEM, RST0 to RST7); where the bytes stop being markers, that offset.
std::uint64_t next_marker(Window& file, std::uint64_t offset) {
    for (;;) {
        const std::string_view view = file.bytes(offset, Window::kWindowBytes);
        std::size_t i = 0;
        // Needs two bytes to judge a pair. A run of 0xff fill advances one byte at a time, so the
        // last 0xff before a marker byte is the one returned.
        while (i + 1 < view.size() && byte_at(view, i) == 0xff) {
            const unsigned marker = byte_at(view, i + 1);
            if (marker == 0xff) {
                i += 1;
            } else if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
                i += 2;
            } else {
                return offset + i;
            }
        }
        // Stopped inside the window on something else, or at the end of the file.
        if (i + 1 < view.size() || view.size() < Window::kWindowBytes) return offset + i;
        offset += i;
    }
}

ImageHeader read_jpeg(Window& file) {
    ImageHeader header{.format = ImageFormat::damaged};
    bool have_size = false;
    bool have_orientation = false;
    // Starts right after the 2-byte start marker.
    std::uint64_t offset = 2;
    for (;;) {
        offset = next_marker(file, offset);
        const std::string_view mark = file.bytes(offset, 4);
        // Anything other than a marker where one is expected leaves the format as damaged, even if
        // the size was already read.
        if (mark.size() < 2 || byte_at(mark, 0) != 0xff) return header;
        const unsigned marker = byte_at(mark, 1);
        // Nothing after the first scan is examined.
        if (marker == 0xda || marker == 0xd9) break;  // scan data or end: the header is over
        // The length counts its own two bytes, so a value below 2 is malformed.
        if (mark.size() < 4 || be16(mark, 2) < 2) return header;
        const std::uint32_t length = be16(mark, 2) - 2;
        // Segments of other kinds are skipped by their length without reading their content.
        const bool wanted = is_start_of_frame(marker) || marker == 0xe1 || marker == 0xe2;
        if (wanted) {
            const std::string_view data = file.bytes(offset + 4, length);
            if (data.size() < length) return header;
            // Only the first frame header counts: byte 0 is the sample precision, height is at 1
            // and width at 3.
            if (is_start_of_frame(marker) && !have_size && length >= 5) {
                header.height = be16(data, 1);
                header.width = be16(data, 3);
                have_size = true;
            } else if (marker == 0xe1 && !have_orientation && data.starts_with({"Exif\0\0", 6})) {
                header.orientation = exif_orientation(as_bytes(data.substr(6)));
                have_orientation = true;
            } else if (marker == 0xe2 && data.starts_with({"MPF\0", 4})) {
                auto count = mpf_picture_count(data);
                // Each MPF segment is checked; an unreadable one, or a count other than 1, marks
                // several pictures.
                if (!count || *count != 1) header.several_pictures = true;
            }
        }
        offset += 4ULL + length;
    }
    // The file is reported as a JPEG only if a frame header was seen before the scan; otherwise it
    // stays damaged.
    if (have_size) header.format = ImageFormat::jpeg;
    return header;
}

// Declared sizes of the other formats the image library reads; 0 where it is not found.

void bmp_size(std::string_view head, ImageHeader& header) {
    // The info header's size field at offset 14 chooses the layout.
    if (head.size() < 26) return;
    const std::uint32_t info = le32(head, 14);
    if (info == 12) {  // the old OS/2 header: 16-bit sides
        header.width = le16(head, 18);
        header.height = le16(head, 20);
    } else if (info >= 40) {
        // A negative height means rows stored from the top.
        header.width =
            std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(le32(head, 18))));
        header.height =
            std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(le32(head, 22))));
    }
}

void tiff_size(Window& file, ImageHeader& header) {
    const std::string_view head = file.bytes(0, 8);
    if (head.size() < 8) return;
    const bool little = head.starts_with("II");
    const auto u16 = [little](std::string_view b, std::size_t at) {
        return little ? le16(b, at) : be16(b, at);
    };
    const auto u32 = [little](std::string_view b, std::size_t at) {
        return little ? le32(b, at) : be32(b, at);
    };
    const std::uint64_t ifd = u32(head, 4);
    const std::string_view count = file.bytes(ifd, 2);
    if (count.size() < 2) return;
    const std::uint32_t entries = u16(count, 0);
    // If fewer bytes arrive than the count claims, the loop reads only the complete 12-byte
    // entries.
    const std::string_view table = file.bytes(ifd + 2, 12ULL * entries);
    for (std::size_t at = 0; at + 12 <= table.size(); at += 12) {
        const std::uint32_t tag = u16(table, at);
        if (tag != 256 && tag != 257) continue;
        const std::uint32_t type = u16(table, at + 2);
        // Type 3 is a 16-bit value and type 4 a 32-bit one; any other type gives 0. A repeated tag
        // overwrites the earlier value.
        const std::int64_t value = type == 3   ? u16(table, at + 8)
                                   : type == 4 ? u32(table, at + 8)
                                               : 0;
        (tag == 256 ? header.width : header.height) = value;
    }
}

void webp_size(std::string_view head, ImageHeader& header) {
    if (head.size() < 30) return;
    const std::string_view chunk = head.substr(12, 4);
    // After the three-byte check, the sides are the low 14 bits of the 16-bit fields at 26 and 28.
    if (chunk == "VP8 " && head.substr(23, 3) == "\x9d\x01\x2a") {
        header.width = le16(head, 26) & 0x3fff;
        header.height = le16(head, 28) & 0x3fff;
    } else if (chunk == "VP8L" && byte_at(head, 20) == 0x2f) {
        // Width-1 and height-1 are packed as 14 bits each, starting at offset 21; low bits of 639
        // give a width of 640.
        const std::uint32_t bits = le32(head, 21);
        header.width = (bits & 0x3fff) + 1;
        header.height = ((bits >> 14) & 0x3fff) + 1;
    } else if (chunk == "VP8X") {
        // Each side is a 24-bit little-endian field holding the side minus one: bytes 24 to 26 for
        // width, 27 to 29 for height.
        header.width = (le16(head, 24) | byte_at(head, 26) << 16) + 1;
        header.height = (le16(head, 27) | byte_at(head, 29) << 16) + 1;
    }
}

// The whole numbers of a text header: white space separates them, '#' starts a comment that
// runs to the end of the line.
std::vector<std::int64_t> header_numbers(std::string_view text, std::size_t count) {
    std::vector<std::int64_t> numbers;
    std::size_t i = 0;
    // Stops once `count` numbers are found, or at the first character that is not a digit, white
    // space or comment.
    while (i < text.size() && numbers.size() < count) {
        if (text[i] == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (text[i] >= '0' && text[i] <= '9') {
            std::int64_t n = 0;
            // Stops accumulating once n reaches 2^40, so the value always fits in 64 bits.
            while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n < (1LL << 40)) {
                n = n * 10 + (text[i++] - '0');
            }
            numbers.push_back(n);
        } else if (is_space(text[i])) {
            ++i;
        } else {
            break;
        }
    }
    return numbers;
}

// The number after `key` at the start of a line ("WIDTH 640"), or 0.
std::int64_t keyed_number(std::string_view text, std::string_view key) {
    for (std::size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, at + 1)) {
        // Only a match at the start of a line counts; a key found mid-line is skipped and the
        // search goes on.
        if (at == 0 || text[at - 1] == '\n') {
            const auto n = header_numbers(text.substr(at + key.size()), 1);
            return n.empty() ? 0 : n.front();
        }
    }
    return 0;
}

void netpbm_size(std::string_view text, ImageHeader& header) {
    // P7 takes its sides from keyed lines; the other variants put width and then height right
    // after the two-character magic.
    if (text[1] == '7') {
        header.width = keyed_number(text, "WIDTH");
        header.height = keyed_number(text, "HEIGHT");
        return;
    }
    const auto n = header_numbers(text.substr(2), 2);
    if (n.size() == 2) {
        header.width = n[0];
        header.height = n[1];
    }
}

// Radiance: lines of text up to an empty one, then the resolution line ("-Y 480 +X 640").
void radiance_size(std::string_view text, ImageHeader& header) {
    const auto blank = text.find("\n\n");
    if (blank == std::string_view::npos) return;
    // With "-Y 480 +X 640", `first` is 480, find_first_of finds the X, `second` is 640, and
    // because Y comes first the result is width 640 and height 480.
    const std::string_view line = text.substr(blank + 2, text.find('\n', blank + 2) - blank - 2);
    if (line.size() < 8 || (line[0] != '-' && line[0] != '+')) return;
    const bool y_first = line[1] == 'Y';
    const auto first = header_numbers(line.substr(2), 1);
    const auto at = line.find_first_of("XY", 2);
    if (first.empty() || at == std::string_view::npos) return;
    const auto second = header_numbers(line.substr(at + 1), 1);
    if (second.empty()) return;
    header.width = y_first ? second[0] : first[0];
    header.height = y_first ? first[0] : second[0];
}

// OpenEXR: attributes (name, type, size, value) up to an empty name; the data window is a box
// of four little-endian integers.
void exr_size(Window& file, ImageHeader& header) {
    std::uint64_t offset = 8;
    // Walks at most 1000 attributes; an empty name marks the end of the header.
    for (int attribute = 0; attribute < 1000; ++attribute) {
        const std::string_view view = file.bytes(offset, 1024);
        const auto name_end = view.find('\0');
        if (name_end == std::string_view::npos || name_end == 0) return;
        const auto type_end = view.find('\0', name_end + 1);
        // The name and type must both end within the 1024-byte view, followed by the 4-byte size.
        if (type_end == std::string_view::npos || type_end + 5 > view.size()) return;
        const std::uint32_t size = le32(view, type_end + 1);
        if (view.substr(0, name_end) == "dataWindow" && size == 16) {
            const std::string_view box = file.bytes(offset + type_end + 5, 16);
            if (box.size() < 16) return;
            const auto signed32 = [&](std::size_t at) {
                return static_cast<std::int64_t>(static_cast<std::int32_t>(le32(box, at)));
            };
            // The box holds the inclusive corners xMin, yMin, xMax, yMax, so 0,0,639,479 gives 640
            // x 480; an inverted box gives 0.
            header.width = std::max<std::int64_t>(0, signed32(8) - signed32(0) + 1);
            header.height = std::max<std::int64_t>(0, signed32(12) - signed32(4) + 1);
            return;
        }
        // Moves past the name, the type, the size field and the value.
        offset += type_end + 5 + size;
    }
}

// JPEG 2000: the codestream's SIZ segment, or in a JP2 file the image header box inside the
// header box.
void jpeg2000_size(Window& file, ImageHeader& header) {
    const std::string_view head = file.bytes(0, 24);
    if (head.starts_with("\xff\x4f\xff\x51")) {
        if (head.size() < 24) return;
        // Each side is the extent minus the offset: an extent of 640 at byte 8 with offset 0 at
        // byte 16 gives 640.
        header.width = std::max<std::int64_t>(0, std::int64_t{be32(head, 8)} - be32(head, 16));
        header.height = std::max<std::int64_t>(0, std::int64_t{be32(head, 12)} - be32(head, 20));
        return;
    }
    std::uint64_t offset = 0;
    // Open at first; once the walk enters the header box, it ends the walk at that box's end.
    std::uint64_t end = UINT64_MAX;
    for (int box = 0; box < 1000 && offset + 8 <= end; ++box) {
        const std::string_view b = file.bytes(offset, 16);
        if (b.size() < 8) return;
        const std::uint64_t length = be32(b, 0);
        const std::string_view type = b.substr(4, 4);
        if (type == "jp2h") {  // descend into the header box
            // A header box length below 8 leaves the bound open.
            end = length >= 8 ? offset + length : UINT64_MAX;
            offset += 8;
            continue;
        }
        if (type == "ihdr") {
            if (b.size() < 16) return;
            // This box stores the height before the width.
            header.height = be32(b, 8);
            header.width = be32(b, 12);
            return;
        }
        // A length below 8 could not move the walk forward, so it stops.
        if (length < 8) return;
        offset += length;
    }
}

}  // namespace

// Returns 1 when the block is too short, the tag is missing or malformed, or the value is outside
// 1 to 8.
int exif_orientation(std::span<const std::uint8_t> tiff) {
    if (tiff.size() < 8) return 1;
    // libexif reads a block that starts with the "Exif" marker as a JPEG segment would.
    std::vector<unsigned char> block{'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.end(), tiff.begin(), tiff.end());
    std::unique_ptr<ExifData, decltype(&exif_data_unref)> data(exif_data_new(), exif_data_unref);
    if (!data) return 1;
    // Loads the entries as stored, without libexif changing them to match the specification.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data.get(), block.data(), static_cast<unsigned>(block.size()));
    ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || !entry->data ||
        entry->size < 2) {
        return 1;
    }
    // The byte order is taken from the block itself, so both TIFF byte orders are read correctly.
    const int value = exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
    return value >= 1 && value <= 8 ? value : 1;
}

ImageHeader read_image_header(const ReadAt& read) {
    Window file(read);
    // Copied, because later calls on `file` replace the buffer a view would point into.
    const std::string head(file.bytes(0, 32));
    if (head.starts_with(kPngSignature)) return read_png(file);
    if (head.size() >= 3 && head.starts_with("\xff\xd8\xff")) return read_jpeg(file);
    // A start that matches no known signature yields a default-constructed header.
    if (!has_other_image_signature(head)) return ImageHeader{};
    ImageHeader other{.format = ImageFormat::other};
    if (head.starts_with("GIF") && head.size() >= 10) {
        other.width = le16(head, 6);
        other.height = le16(head, 8);
    } else if (head.starts_with("BM")) {
        bmp_size(head, other);
    } else if (head.starts_with({"II*\0", 4}) || head.starts_with({"MM\0*", 4})) {
        tiff_size(file, other);
    } else if (head.starts_with("RIFF")) {
        webp_size(head, other);
    } else if (is_netpbm(head)) {
        // Text headers are read only from the first 4096 bytes; numbers after that are never seen.
        netpbm_size(file.bytes(0, 4096), other);
    } else if (head.starts_with("#?")) {
        radiance_size(file.bytes(0, 4096), other);
    } else if (head.starts_with("\x76\x2f\x31\x01")) {
        exr_size(file, other);
    } else if (head.starts_with("\x59\xa6\x6a\x95") && head.size() >= 12) {
        // The sides are big-endian, at offsets 4 and 8.
        other.width = be32(head, 4);
        other.height = be32(head, 8);
    } else if (head.starts_with({"\0\0\0\x0cjP  ", 8}) || head.starts_with("\xff\x4f\xff\x51")) {
        jpeg2000_size(file, other);
    }
    return other;
}

ImageHeader read_image_header(std::span<const std::uint8_t> bytes) {
    return read_image_header([bytes](std::uint64_t offset, std::size_t length) {
        // An offset past the end gives an empty result and a length running past the end is
        // clamped; the Window reads either one as end of file.
        if (offset >= bytes.size()) return std::string();
        const std::size_t n = std::min<std::uint64_t>(length, bytes.size() - offset);
        return std::string(reinterpret_cast<const char*>(bytes.data() + offset), n);
    });
}

}  // namespace sablo::worker
