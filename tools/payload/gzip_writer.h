// One gzip member (RFC 1952) written the same way every time: no name, no
// time stamp, best compression, so the same kernel gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/types.h"

bool gzip_deterministic(const std::vector<u8>& data, std::vector<u8>* out, std::string* error);
