// The setup's memory check against a scripted PC's memory map: the BIOS
// answers int 15h as the machine describes itself, the setup collects the
// map and decides whether RAM holds the 32-bit entry's working area.
#include <vector>

#include "image/setup/memory.h"
#include "tests/unit/setup_pc_fixture.h"

namespace {

constexpr u64 MiB = 0x100000;
constexpr u32 RAM = E820_TYPE_RAM, RESERVED = E820_TYPE_RESERVED;

// What SeaBIOS answers on a PC with `mib` MiB: conventional memory, the
// BIOS's own areas, RAM from 1 MiB less the 128 KiB it keeps at the top.
std::vector<boot_e820_entry> pc_map(u64 mib)
{
    return {{0, 0x9fc00, RAM},
            {0x9fc00, 0x400, RESERVED},
            {0xf0000, 0x10000, RESERVED},
            {MiB, mib * MiB - MiB - 0x20000, RAM},
            {mib * MiB - 0x20000, 0x20000, RESERVED},
            {0xfffc0000, 0x40000, RESERVED}};
}

class SetupWorkingArea : public SetupPc {
protected:
    // The image's header as QEMU's loader leaves it: the protected-mode
    // part at 1 MiB, 2 MiB alignment, a 24 MiB working area from 16 MiB.
    void header(u32 code32_start = MiB, u32 alignment = 2 * MiB, u32 init_size = 24 * MiB)
    {
        setup_boot_params.hdr.code32_start = code32_start;
        setup_boot_params.hdr.kernel_alignment = alignment;
        setup_boot_params.hdr.init_size = init_size;
    }
    bool held()
    {
        start();
        query_bios_memory(&setup_boot_params);
        return memory_holds_working_area(&setup_boot_params);
    }
};

TEST_F(SetupWorkingArea, HeldOnlyWhenRamCoversItWhole)
{
    std::vector<boot_e820_entry> reversed;  // 100 pieces of 1 MiB, top first
    for (u64 i = 100; i > 0; i--)
        reversed.push_back({(15 + i) * MiB, MiB, RAM});
    struct {
        const char* name;
        std::vector<boot_e820_entry> map;
        u32 init_size;
        bool held;
    } cases[] = {
        {"16 MiB machine", pc_map(16), 24 * MiB, false},
        {"40 MiB machine: its top 128 KiB are the BIOS's", pc_map(40), 24 * MiB, false},
        {"64 MiB machine", pc_map(64), 24 * MiB, true},
        {"RAM ends exactly at the area's end", {{MiB, 39 * MiB, RAM}}, 24 * MiB, true},
        {"RAM ends one byte short", {{MiB, 39 * MiB - 1, RAM}}, 24 * MiB, false},
        {"pieces out of order, overlapping and adjacent",
         {{30 * MiB, 20 * MiB, RAM}, {MiB, 20 * MiB, RAM}, {20 * MiB, 10 * MiB, RAM}}, 24 * MiB, true},
        {"every pass finds one more piece", reversed, 100 * MiB, true},
        {"a 4 KiB hole", {{MiB, 20 * MiB, RAM}, {21 * MiB + 0x1000, 40 * MiB, RAM}}, 24 * MiB, false},
        {"reserved over the area", {{MiB, 15 * MiB, RAM}, {16 * MiB, 64 * MiB, RESERVED}}, 24 * MiB, false},
        {"a size that wraps past 2^64", {{MiB, 15 * MiB, RAM}, {16 * MiB, ~0ull, RAM}}, 24 * MiB, false},
        {"RAM only below the area", {{0, 16 * MiB, RAM}}, 24 * MiB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        header(MiB, 2 * MiB, c.init_size);
        pc.memory_map = c.map;
        EXPECT_EQ(held(), c.held);
        EXPECT_EQ(setup_boot_params.e820_entries, c.map.size());
    }
}

// The area starts where the 32-bit entry puts its output: code32_start
// rounded up to kernel_alignment in 32 bits, at least 16 MiB.
TEST_F(SetupWorkingArea, StartsWhereTheEntryPutsItsOutput)
{
    struct {
        u32 code32_start, alignment;
        u64 start;
    } cases[] = {
        {0x100000, 0x200000, 0x1000000},
        {0x1000000, 0x200000, 0x1000000},
        {0x1200001, 0x200000, 0x1400000},
        {0x3000000, 0x1000000, 0x3000000},
        {0x3000001, 0x1000000, 0x4000000},
        {0x1200001, 0, 0x1000000},  // no alignment: the mask clears everything
    };
    constexpr u32 INIT = 8 * MiB;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code32_start << " " << c.alignment);
        for (auto [map, fits] : {std::pair<boot_e820_entry, bool>{{c.start, INIT, RAM}, true},
                                 {{c.start + 1, INIT, RAM}, false},
                                 {{c.start, INIT - 1, RAM}, false}}) {
            SetUp();
            header(c.code32_start, c.alignment, INIT);
            pc.memory_map = {map};
            EXPECT_EQ(held(), fits) << std::hex << map.addr << "+" << map.size;
        }
    }
}

// Without an E820 map E801's size above 1 MiB decides; AH=88h's does not,
// for its AX is stored even when the BIOS refused the call (here: AH=86h,
// as if 34 MiB).  With no answer at all nothing is known or refused.
TEST_F(SetupWorkingArea, WithoutAnE820MapTheOlderSizesDecide)
{
    struct {
        u32 extended_k;
        bool held;
    } cases[] = {{63 * 1024, true}, {39 * 1024, true}, {39 * 1024 - 1, false}, {15 * 1024, false}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extended_k);
        SetUp();
        header();
        pc.extended_k = c.extended_k;
        EXPECT_EQ(held(), c.held);
        EXPECT_EQ(setup_boot_params.e820_entries, 0);
    }
}

}  // namespace
