#include "photo_codecs.h"

#include <dlfcn.h>

#include <stdexcept>

#include "sablo/paths.h"

namespace sablo::worker {

const PhotoCodecs& photo_codecs() {
    // A failed load throws out of the initialiser, so the next call tries again.
    static const PhotoCodecs& codecs = []() -> const PhotoCodecs& {
        const auto folder = sablo::executable_dir();
        if (!folder) throw std::runtime_error("cannot locate the worker's folder");
        // By its full path: the module is never looked up on the library search path.
        const auto path = *folder / "lib" / kPhotoCodecsModule;
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) throw std::runtime_error("cannot load the photo codecs");
        const auto entry = reinterpret_cast<PhotoCodecsEntry>(::dlsym(module, kPhotoCodecsEntry));
        const PhotoCodecs* found = entry != nullptr ? entry() : nullptr;
        if (found == nullptr || !found->can_read || !found->read || !found->encode_png) {
            throw std::runtime_error("the photo codecs module is incomplete");
        }
        return *found;
    }();
    return codecs;
}

}  // namespace sablo::worker
