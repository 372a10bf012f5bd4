// Output files of the build tools, written so that a failed run never leaves
// a file that looks finished: each file goes to a temporary name beside its
// target and is renamed over the target only when every file of the run has
// been written whole.  A full disk, a file-size limit or a read-only folder
// leaves the targets as they were and no temporary behind.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct staged_output {
    std::string path;  // the target
    std::string temp;  // written, not yet renamed
};

class output_set {
public:
    output_set();
    ~output_set();  // removes every temporary not yet committed
    output_set(const output_set&) = delete;
    output_set& operator=(const output_set&) = delete;

    // Writes the bytes under a temporary name; false with *error set (the
    // target, the reason) and nothing left behind on failure.
    bool stage(const std::string& path, const void* data, size_t size, std::string* error);
    // Renames every staged file onto its target.
    bool commit(std::string* error);

private:
    std::vector<staged_output> staged_;
};
