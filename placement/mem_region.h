// A physical range [start, start + size): the unit of the avoid list and of
// the non-hot-pluggable memory ranges.
#pragma once

#include "records/types.h"

struct mem_region {
    u64 start;
    u64 size;
    bool operator==(const mem_region&) const = default;
};

// The end of a range whose start and size come from firmware, a loader or
// the command line.  Ends past the top of the address space are taken as the
// top, so no comparison ever sees a range that wraps round to address 0.
constexpr u64 range_end(u64 start, u64 size)
{
    return size > ~(u64)0 - start ? ~(u64)0 : start + size;
}
