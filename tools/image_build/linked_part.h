// The linked protected-mode part (an ELF64 file linked at 0) as the build
// tool sees it: its file contents by part offset, and its symbols.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "records/types.h"

struct linked_part {
    std::vector<u8> bytes;  // part offset 0 up to the end of the last loaded section
    std::map<std::string, u64> symbols;
};

bool read_linked_part(const std::vector<u8>& elf, linked_part* out, std::string* error);
bool part_symbol(const linked_part& part, const char* name, u64* value, std::string* error);
