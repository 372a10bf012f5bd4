/*
 * Tests boot_params_scrub. With a nonzero sentinel, every byte outside the kept list (built here
 * from offsetof and field sizes) must become zero while kept bytes stay unchanged. With a zero
 * sentinel the whole block must stay as it was. fill gives every byte a nonzero value, so a
 * cleared byte can always be told apart from a kept one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decompressor/boot_params_scrub.h"

namespace {

// Every kept byte, worked out from the record layout rather than the table.
std::vector<bool> kept_bytes()
{
    // Holds one flag per byte of boot_params; mark sets the flags for a field's byte range.
    std::vector<bool> keep(sizeof(boot_params));
    auto mark = [&](size_t off, size_t len) {
        for (size_t i = off; i < off + len; i++)
            keep[i] = true;
    };
    mark(offsetof(boot_params, screen_info), sizeof(screen_info));
    mark(offsetof(boot_params, apm_bios_info), sizeof(apm_bios_info));
    mark(offsetof(boot_params, tboot_addr), 8);
    mark(offsetof(boot_params, ist_info), sizeof(ist_info));
    mark(offsetof(boot_params, hd0_info), 16);
    mark(offsetof(boot_params, hd1_info), 16);
    mark(offsetof(boot_params, sys_desc_table), sizeof(sys_desc_table));
    mark(offsetof(boot_params, olpc_ofw_header), sizeof(olpc_ofw_header));
    mark(offsetof(boot_params, efi_info), sizeof(efi_info));
    mark(offsetof(boot_params, alt_mem_k), 4);
    mark(offsetof(boot_params, scratch), 4);
    mark(offsetof(boot_params, e820_entries), 1);
    mark(offsetof(boot_params, eddbuf_entries), 1);
    mark(offsetof(boot_params, edd_mbr_sig_buf_entries), 1);
    mark(offsetof(boot_params, edd_mbr_sig_buffer), 64);
    mark(offsetof(boot_params, secure_boot), 1);
    mark(offsetof(boot_params, hdr), sizeof(setup_header));
    mark(offsetof(boot_params, e820_table), sizeof(boot_e820_entry) * 128);
    mark(offsetof(boot_params, eddbuf), sizeof(edd_info) * 6);
    mark(offsetof(boot_params, cc_blob_address), 4);
    return keep;
}

void fill(boot_params* bp)
{
    auto* b = reinterpret_cast<u8*>(bp);
    // OR-ing in 1 makes every byte odd and so nonzero, for example offset 0 gives 7 and offset 1
    // gives 20 | 1 = 21.
    for (size_t i = 0; i < sizeof *bp; i++)
        b[i] = (u8)(i * 13 + 7) | 1;  // never 0
}

TEST(BootParamsScrub, StaleBlockKeepsExactlyTheKnownFields)
{
    boot_params bp, before;
    fill(&bp);
    // A nonzero sentinel is the case in which the block is treated as stale and scrubbed.
    bp.sentinel = 0xff;
    std::memcpy(&before, &bp, sizeof bp);
    alignas(8) u8 temp[4096];
    // The scratch buffer starts as 0xa5 rather than zero, so the result cannot depend on scratch
    // memory being clear.
    std::memset(temp, 0xa5, sizeof temp);

    boot_params_scrub(&bp, temp);

    auto keep = kept_bytes();
    auto* after = reinterpret_cast<const u8*>(&bp);
    auto* orig = reinterpret_cast<const u8*>(&before);
    for (size_t i = 0; i < sizeof bp; i++)
        ASSERT_EQ(after[i], keep[i] ? orig[i] : 0) << "offset " << std::hex << i;
    // The sentinel is not on the kept list, so it must read 0 after the scrub.
    EXPECT_EQ(bp.sentinel, 0);
    EXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
    EXPECT_EQ(bp.ext_ramdisk_image, 0u);
    EXPECT_EQ(bp.acpi_rsdp_addr, 0u);
    EXPECT_EQ(bp.kbd_status, 0);
}

TEST(BootParamsScrub, CleanBlockIsUntouched)
{
    boot_params bp, before;
    fill(&bp);
    bp.sentinel = 0;
    std::memcpy(&before, &bp, sizeof bp);
    // With a zero sentinel the scratch contents do not matter to the expected result, so it is
    // simply zeroed here.
    alignas(8) u8 temp[4096] = {};
    boot_params_scrub(&bp, temp);
    EXPECT_EQ(std::memcmp(&bp, &before, sizeof bp), 0);
}

}  // namespace
