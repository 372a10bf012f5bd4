// Reads a linked kernel ELF (linked with its relocations kept) through
// libelf into the tool's plain records.
#pragma once

#include <string>

#include "tools/payload/kernel_layout.h"

bool read_kernel_elf(const std::string& path, kernel_input* out, std::string* error);
