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
constexpr std::size_t kMaxExifBytes = 1 << 20;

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

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Image formats the user might pick by mistake, known by their first bytes.
bool has_other_image_signature(std::string_view head) {
    auto at = [&](std::size_t offset, std::string_view magic) {
        return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic;
    };
    static constexpr std::array<std::string_view, 4> kBrands{"heic", "heix", "mif1", "avif"};
    const bool heif = at(4, "ftyp") && std::ranges::any_of(kBrands, [&](std::string_view brand) {
                          return at(8, brand);
                      });
    return at(0, "GIF87a") || at(0, "GIF89a") || at(0, "BM") || at(0, {"II*\0", 4}) ||
           at(0, {"MM\0*", 4}) || (at(0, "RIFF") && at(8, "WEBP")) ||
           at(0, {"\0\0\0\x0cjP  ", 8}) || at(0, "\xff\x4f\xff\x51") || at(0, "8BPS") ||
           at(0, "\xff\x0a") || at(0, {"\0\0\0\x0cJXL ", 8}) || at(0, "#?RADIANCE") ||
           at(0, "\x76\x2f\x31\x01") || heif;
}

ImageHeader read_png(const ReadAt& read) {
    ImageHeader header{.format = ImageFormat::unknown};
    std::string ihdr = read(8, 8 + 13);
    if (ihdr.size() < 21 || ihdr.substr(0, 8) != std::string_view("\0\0\0\x0dIHDR", 8)) {
        return header;
    }
    header.format = ImageFormat::png;
    header.width = be32(ihdr, 8);
    header.height = be32(ihdr, 12);
    // Walk the chunk headers; only eXIf's content is read.
    std::uint64_t offset = 8 + 8 + 13 + 4;
    bool seen_image_data = false;
    for (;;) {
        std::string chunk = read(offset, 8);
        if (chunk.size() < 8) break;
        const std::uint32_t length = be32(chunk, 0);
        const std::string_view type = std::string_view(chunk).substr(4, 4);
        if (type == "IEND") break;
        if (type == "IDAT") seen_image_data = true;
        if (type == "acTL" && !seen_image_data) header.several_pictures = true;
        if (type == "eXIf" && length <= kMaxExifBytes) {
            header.orientation = exif_orientation(as_bytes(read(offset + 8, length)));
        }
        offset += 8ULL + length + 4ULL;
    }
    return header;
}

bool is_start_of_frame(unsigned marker) {
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Number of pictures an MPF segment ("MPF\0" then a TIFF structure) lists; none if unreadable.
std::optional<std::uint32_t> mpf_picture_count(std::string_view segment) {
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
    const std::uint32_t ifd = u32(4);
    if (ifd + 2ULL > tiff.size()) return std::nullopt;
    const std::uint32_t entries = u16(ifd);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + 2ULL + 12ULL * i;
        if (entry + 12 > tiff.size()) return std::nullopt;
        if (u16(entry) == 0xb001) return u32(entry + 8);
    }
    return std::nullopt;
}

ImageHeader read_jpeg(const ReadAt& read) {
    ImageHeader header{.format = ImageFormat::unknown};
    bool have_size = false;
    bool have_orientation = false;
    std::uint64_t offset = 2;
    for (;;) {
        std::string mark = read(offset, 2);
        if (mark.size() < 2 || static_cast<unsigned char>(mark[0]) != 0xff) return header;
        const unsigned marker = static_cast<unsigned char>(mark[1]);
        if (marker == 0xff) {  // fill byte
            offset += 1;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            offset += 2;
            continue;
        }
        if (marker == 0xda || marker == 0xd9) break;  // scan data or end: the header is over
        std::string len = read(offset + 2, 2);
        if (len.size() < 2 || be16(len, 0) < 2) return header;
        const std::uint32_t length = be16(len, 0) - 2;
        const bool wanted = is_start_of_frame(marker) || marker == 0xe1 || marker == 0xe2;
        std::string data = wanted ? read(offset + 4, length) : std::string();
        if (wanted && data.size() < length) return header;
        if (is_start_of_frame(marker) && !have_size && length >= 5) {
            header.height = be16(data, 1);
            header.width = be16(data, 3);
            have_size = true;
        } else if (marker == 0xe1 && !have_orientation && data.starts_with({"Exif\0\0", 6})) {
            header.orientation = exif_orientation(as_bytes(std::string_view(data).substr(6)));
            have_orientation = true;
        } else if (marker == 0xe2 && data.starts_with({"MPF\0", 4})) {
            auto count = mpf_picture_count(data);
            if (!count || *count != 1) header.several_pictures = true;
        }
        offset += 4ULL + length;
    }
    if (have_size) header.format = ImageFormat::jpeg;
    return header;
}

}  // namespace

int exif_orientation(std::span<const std::uint8_t> tiff) {
    if (tiff.size() < 8) return 1;
    // libexif reads a block that starts with the "Exif" marker as a JPEG segment would.
    std::vector<unsigned char> block{'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.end(), tiff.begin(), tiff.end());
    std::unique_ptr<ExifData, decltype(&exif_data_unref)> data(exif_data_new(), exif_data_unref);
    if (!data) return 1;
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data.get(), block.data(), static_cast<unsigned>(block.size()));
    ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || !entry->data ||
        entry->size < 2) {
        return 1;
    }
    const int value = exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
    return value >= 1 && value <= 8 ? value : 1;
}

ImageHeader read_image_header(const ReadAt& read) {
    const std::string head = read(0, 16);
    if (head.starts_with(kPngSignature)) return read_png(read);
    if (head.size() >= 3 && head.starts_with("\xff\xd8\xff")) return read_jpeg(read);
    if (has_other_image_signature(head)) {
        ImageHeader other{.format = ImageFormat::other};
        if (head.starts_with("GIF") && head.size() >= 10) {
            other.width = static_cast<unsigned char>(head[6]) | static_cast<unsigned char>(head[7])
                                                                    << 8;
            other.height = static_cast<unsigned char>(head[8]) | static_cast<unsigned char>(head[9])
                                                                     << 8;
        }
        return other;
    }
    return ImageHeader{};
}

ImageHeader read_image_header(std::span<const std::uint8_t> bytes) {
    return read_image_header([bytes](std::uint64_t offset, std::size_t length) {
        if (offset >= bytes.size()) return std::string();
        const std::size_t n = std::min<std::uint64_t>(length, bytes.size() - offset);
        return std::string(reinterpret_cast<const char*>(bytes.data() + offset), n);
    });
}

}  // namespace sablo::worker
