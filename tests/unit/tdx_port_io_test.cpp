// TDX port I/O against the fake TDX module and its VMM: detection, the
// registers of each TDVMCALL, the answers taken, and the failure path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "confidential/tdx/tdx.h"
#include "decompressor/console.h"
#include "decompressor/early_console.h"
#include "decompressor/port_io.h"
#include "tests/unit/page_table_fixture.h"

namespace {

void set_tdx_leaf(const char sig[12])
{
    u32 w[3];
    std::memcpy(w, sig, 12);
    // EBX, EDX, ECX hold the text in this order.
    fake_hw_state().cpuid.push_back({0x21, 0, false, {0, w[0], w[2], w[1]}});
}

class TdxGuest : public ::testing::Test {
protected:
    void TearDown() override { tdx_hypercall_failing = false; }
    console_capture console;
};

TEST_F(TdxGuest, OnlyTheExactSignatureReplacesThePortRoutines)
{
    const struct {
        const char* sig;
        bool tdx;
    } cases[] = {
        {"IntelTDX    ", true},
        {"IntelTDX   \0", false},
        {"IntelTDX\0\0\0\0", false},
        {"IntelTDXXXXX", false},
        {"intelTDX    ", false},
    };
    for (const auto& c : cases) {
        fake_hw_state().cpuid.clear();
        port_io_use_defaults();
        set_tdx_leaf(c.sig);
        tdx_early_setup();
        EXPECT_EQ(port_io_table.inb == tdx_port_in8, c.tdx) << c.sig;
        EXPECT_EQ(port_io_table.outb == tdx_port_out8, c.tdx) << c.sig;
        EXPECT_EQ(port_io_table.outw == tdx_port_out16, c.tdx) << c.sig;
    }
    // The highest standard leaf is not asked first.
    EXPECT_EQ(fake_hw_state().cpuid_log.back(), (std::pair<u32, u32>{0x21, 0}));
}

TEST_F(TdxGuest, EachPortRoutineAsksForExactlyItsAccess)
{
    tdx_port_out16(0xabcd, 0x3d5);
    tdx_port_out8(0x41, 0x3f8);
    tdx_port_in8(0x3fd);
    const auto& calls = fake_hw_state().tdx.calls;
    ASSERT_EQ(calls.size(), 3u);
    tdx_hypercall_args out16 = {};
    out16.r11 = 30, out16.r12 = 2, out16.r13 = 1, out16.r14 = 0x3d5, out16.r15 = 0xabcd;
    EXPECT_EQ(std::memcmp(&calls[0].args, &out16, sizeof out16), 0);
    tdx_hypercall_args out8 = {};
    out8.r11 = 30, out8.r12 = 1, out8.r13 = 1, out8.r14 = 0x3f8, out8.r15 = 0x41;
    EXPECT_EQ(std::memcmp(&calls[1].args, &out8, sizeof out8), 0);
    tdx_hypercall_args in8 = {};
    in8.r11 = 30, in8.r12 = 1, in8.r13 = 0, in8.r14 = 0x3fd;
    EXPECT_EQ(std::memcmp(&calls[2].args, &in8, sizeof in8), 0);
    for (const auto& c : calls)
        EXPECT_FALSE(c.sti) << "no port routine enables interrupts";
    // The accesses reached the devices as the instructions would have.
    EXPECT_EQ(console.text(), "A");
}

TEST_F(TdxGuest, ReadsTakeTheLowByteOnSuccessAndFloatHighOnARefusal)
{
    const struct {
        u64 status, r11;
        u8 result;
    } cases[] = {
        {0, 0x1234, 0x34},
        {1, 0x12, 0xff},
        {0, 0xffffffffffffff00ull, 0x00},
        {0x8000000000000000ull, 0x55, 0xff},
    };
    for (const auto& c : cases) {
        fake_hw_state().tdx.vmm = [&](tdx_hypercall_args& r) {
            r.r10 = c.status;
            r.r11 = c.r11;
        };
        EXPECT_EQ(tdx_port_in8(0x71), c.result);
    }
}

TEST_F(TdxGuest, ARefusedTdcallStopsWithTheMessageThroughThePortsItHas)
{
    // The message goes out through TDVMCALLs as well; the module refuses
    // those too, so the failure path meets itself and must not recurse.
    port_io_table.inb = tdx_port_in8;
    port_io_table.outb = tdx_port_out8;
    port_io_table.outw = tdx_port_out16;
    fake_hw_state().tdx.module_status = 0xc000000000000000ull;
    EXPECT_TRUE(fake_hw_runs_to_halt([] { tdx_port_out8('x', 0x3f8); }));
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(fake_hw_state().tdx.calls.size(), 2u);
}

TEST_F(TdxGuest, ARefusedTdcallIsReportedWhenTheMessageCanStillGoOut)
{
    port_io_table.inb = tdx_port_in8;
    port_io_table.outb = tdx_port_out8;
    port_io_table.outw = tdx_port_out16;
    fake_hw_state().tdx.module_status = 1;
    fake_hw_state().tdx.refusals = 1;
    EXPECT_TRUE(fake_hw_runs_to_halt([] { tdx_port_out8('x', 0x3f8); }));
    EXPECT_NE(console.text().find("TDVMCALL failed. TDX module bug?"), std::string::npos) << console.text();
    EXPECT_EQ(console.text().find('x'), std::string::npos) << "the refused write never happened";
}

TEST_F(TdxGuest, TheConsoleSpeaksThroughTdvmcallsAlone)
{
    port_io_table.inb = tdx_port_in8;
    port_io_table.outb = tdx_port_out8;
    port_io_table.outw = tdx_port_out16;
    console_write("hello\n");
    EXPECT_EQ(console.text(), "hello\r\n");
    EXPECT_FALSE(fake_hw_state().tdx.calls.empty());
    // Every device access came from the VMM model, none from an instruction.
    EXPECT_EQ(fake_hw_state().port_log.size(), fake_hw_state().tdx.calls.size());
}

}  // namespace
