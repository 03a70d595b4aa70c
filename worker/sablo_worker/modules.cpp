#include "modules.h"

#include <dlfcn.h>

#include "sablo/paths.h"

namespace sablo::worker {

void* module_entry(const char* file, const char* entry) {
    const auto folder = sablo::executable_dir();
    if (!folder) throw std::runtime_error("cannot locate the worker's folder");
    // By its full path: a module is never looked up on the library search path. A module stays
    // loaded until the task ends.
    const auto path = *folder / "lib" / file;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) throw std::runtime_error("cannot load a module of the worker");
    void* found = ::dlsym(module, entry);
    if (found == nullptr) throw std::runtime_error("a module of the worker lacks its entry point");
    return found;
}

}  // namespace sablo::worker
