#include "photo_codecs.h"

#include <stdexcept>

#include "modules.h"

namespace sablo::worker {

const PhotoCodecs& photo_codecs() {
    // A failed load throws out of the initialiser, so the next call tries again.
    static const PhotoCodecs& codecs = []() -> const PhotoCodecs& {
        const auto& found = module_table<PhotoCodecs>(kPhotoCodecsModule, kPhotoCodecsEntry);
        if (!found.can_read || !found.read || !found.encode_png) {
            throw std::runtime_error("the photo codecs module is incomplete");
        }
        return found;
    }();
    return codecs;
}

}  // namespace sablo::worker
