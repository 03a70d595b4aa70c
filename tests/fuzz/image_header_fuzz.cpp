// The photo header reader and its EXIF orientation: an orientation from 1 to 8 and sizes that
// are never negative, whatever the bytes.

#include <span>
#include <string>

#include "fuzz.h"
#include "image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sablo::worker;
    auto header = read_image_header([&](std::uint64_t offset, std::size_t length) {
        if (offset >= size) return std::string();
        auto count = std::min<std::uint64_t>(length, size - offset);
        return std::string(reinterpret_cast<const char*>(data) + offset, count);
    });
    FUZZ_CHECK(header.orientation >= 1 && header.orientation <= 8);
    FUZZ_CHECK(header.width >= 0 && header.height >= 0);

    auto orientation = exif_orientation(std::span<const std::uint8_t>(data, size));
    FUZZ_CHECK(orientation >= 1 && orientation <= 8);
    return 0;
}
