// Shared by the fuzz targets of the confidential-guest code: a fake machine
// whose hypervisor answers from the fuzzer's bytes, and the stop for a
// broken invariant.
#pragma once

#include <cstdio>

#include "hw/fake/fake_hw.h"

[[noreturn]] inline void invariant_broken(const char* what)
{
    std::printf("invariant broken: %s\n", what);
    __builtin_trap();
}

// A reset machine whose hypervisor is hostile: the first byte picks wrong
// or random answers, the rest feed them.
inline fake_hw& hostile_machine(const u8* data, size_t size)
{
    fake_hw_reset();
    auto& hw = fake_hw_state();
    hw.sev.hostility = (data[0] & 1) ? fake_hostility::random : fake_hostility::wrong;
    hw.hostile.bytes.assign(data + 1, data + size);
    return hw;
}
