// The 64-bit call bridge against a function built for the firmware's
// convention (ms_abi), which records where it found its arguments and how
// the stack was aligned when it was called.
#include <gtest/gtest.h>

#include "uefi_stub/firmware.h"

extern "C" u64 bridge_call_aligned(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6);
extern "C" u64 bridge_call_skewed(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6);

// Call the bridge with the stack as a normal caller leaves it, and with it
// 8 bytes off: the bridge has to align it itself either way.
asm(R"(
    .text
    .globl bridge_call_aligned
bridge_call_aligned:
    pushq %rbp
    movq %rsp, %rbp
    subq $8, %rsp
    pushq 16(%rbp)
    call call_firmware_64
    leave
    ret
    .globl bridge_call_skewed
bridge_call_skewed:
    pushq %rbp
    movq %rsp, %rbp
    pushq 16(%rbp)
    call call_firmware_64
    leave
    ret
)");

namespace {

struct ms_call_record {
    u64 args[6];
    u64 frame;
    int calls;
};
ms_call_record g_record;

constexpr u64 FIRMWARE_RESULT = 0x8000000000000002ull;

__attribute__((ms_abi, noinline)) u64 firmware_function(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f)
{
    g_record.args[0] = a;
    g_record.args[1] = b;
    g_record.args[2] = c;
    g_record.args[3] = d;
    g_record.args[4] = e;
    g_record.args[5] = f;
    g_record.frame = (u64)(uintptr_t)__builtin_frame_address(0);
    g_record.calls++;
    // The 32 bytes above the return address are the callee's to use: the
    // bridge must have reserved them, or this overwrites its arguments.
    volatile u64* shadow = (volatile u64*)__builtin_frame_address(0) + 2;
    for (int i = 0; i < 4; i++)
        shadow[i] = 0x5badc0de5badc0deull;
    return FIRMWARE_RESULT;
}

typedef u64 (*bridge_entry)(u64, u64, u64, u64, u64, u64, u64);

struct bridge_case {
    const char* name;
    bridge_entry entry;
};

class CallFirmware64 : public ::testing::TestWithParam<bridge_case> {};

TEST_P(CallFirmware64, PassesSixArgumentsOnAnAlignedStackAndReturnsTheResult)
{
    g_record = {};
    const u64 args[6] = {0x1111111111111111, 0x2222222222222222, 0x3333333333333333,
                         0x4444444444444444, 0x5555555555555555, 0x6666666666666666};
    volatile u64 guard = 0xfeedfacecafebeef;
    u64 result = GetParam().entry((u64)(uintptr_t)&firmware_function, args[0], args[1], args[2],
                                  args[3], args[4], args[5]);
    EXPECT_EQ(result, FIRMWARE_RESULT);
    EXPECT_EQ(g_record.calls, 1);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(g_record.args[i], args[i]) << "argument " << i + 1;
    // With the frame pointer pushed on top of the return address, the
    // callee's frame is 16-byte aligned exactly when the stack was at the call.
    EXPECT_EQ(g_record.frame % 16, 0u);
    EXPECT_EQ(guard, 0xfeedfacecafebeefull);
}

INSTANTIATE_TEST_SUITE_P(EntryAlignments, CallFirmware64,
                         ::testing::Values(bridge_case{"aligned", bridge_call_aligned},
                                           bridge_case{"skewed", bridge_call_skewed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CallFirmware64Direct, CalledFromCompiledCode)
{
    g_record = {};
    EXPECT_EQ(call_firmware_64((u64)(uintptr_t)&firmware_function, 1, 2, 3, 4, 5, 6), FIRMWARE_RESULT);
    EXPECT_EQ(g_record.args[4], 5u);
    EXPECT_EQ(g_record.args[5], 6u);
    EXPECT_EQ(g_record.frame % 16, 0u);
}

}  // namespace
