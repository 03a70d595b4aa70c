#pragma once
// The worker's own modules in lib/ beside the program. Each path loads only the libraries it
// needs (the photo codecs, the video path, quiet-pause detection), when a task first needs them.
// A module has one entry point that gives back its table of functions.

#include <stdexcept>

namespace sablo::worker {

// The symbol `entry` of the module `file` in the lib/ folder beside the program, the module loaded
// on first use. Throws std::runtime_error when either cannot be found.
void* module_entry(const char* file, const char* entry);

// The table that the module's entry point gives back.
template <typename Table>
const Table& module_table(const char* file, const char* entry) {
    using Entry = const Table* (*)();
    const Table* table = reinterpret_cast<Entry>(module_entry(file, entry))();
    if (table == nullptr) throw std::runtime_error("a module of the worker gave no table");
    return *table;
}

}  // namespace sablo::worker
