// Host memory for the page-table builder: table pages from an aligned host
// arena, an independent software walker that indexes the way the processor
// does, the paging depth as a test parameter, and the serial console
// captured for the stop messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "hw/fake/fake_hw.h"
#include "pagetables/ident_map.h"
#include "pagetables/ident_maps.h"
#include "tests/unit/fake_pc_devices.h"

// Zeroed 4 KiB-aligned host pages handed out through a page_buffer.
struct host_pages {
    explicit host_pages(unsigned pages, u64 align = 0x1000)
        : size(pages * 0x1000ull),
          mem(static_cast<u8*>(std::aligned_alloc(align, (size + align - 1) / align * align)))
    {
        std::memset(mem, 0, size);
        buf = {addr(), size, 0};
    }
    ~host_pages() { std::free(mem); }
    host_pages(const host_pages&) = delete;
    host_pages& operator=(const host_pages&) = delete;

    u64 addr(u64 offset = 0) const { return (u64)(uintptr_t)mem + offset; }
    u64* page(unsigned i) const { return reinterpret_cast<u64*>(mem + i * 0x1000ull); }
    unsigned pages_used() const { return (unsigned)(buf.used / 0x1000); }

    u64 size;
    u8* mem;
    page_buffer buf;
};

struct walk_result {
    bool mapped;
    unsigned level;  // of the leaf: 1 (4 KiB), 2 (2 MiB), 3 (1 GiB)
    u64 entry;
    u64 phys;
};

// The processor's walk: 5-level indexes bits 48-56 first, then 39-47,
// 30-38, 21-29, 12-20, whatever the builder's globals say.
inline walk_result walk(u64 top, u64 va, bool five_level)
{
    constexpr u64 ADDR = 0x000ffffffffff000ull;
    auto table = [](u64 e) { return reinterpret_cast<const u64*>((uintptr_t)(e & ADDR)); };
    const u64* t = reinterpret_cast<const u64*>((uintptr_t)top);
    u64 e;
    if (five_level) {
        e = t[(va >> 48) & 511];
        if (!(e & 1))
            return {};
        t = table(e);
    }
    e = t[(va >> 39) & 511];
    if (!(e & 1))
        return {};
    e = table(e)[(va >> 30) & 511];
    if (!(e & 1))
        return {};
    if (e & 0x80)
        return {true, 3, e, (e & ADDR & ~((1ull << 30) - 1)) + (va & ((1ull << 30) - 1))};
    e = table(e)[(va >> 21) & 511];
    if (!(e & 1))
        return {};
    if (e & 0x80)
        return {true, 2, e, (e & ADDR & ~((1ull << 21) - 1)) + (va & ((1ull << 21) - 1))};
    e = table(e)[(va >> 12) & 511];
    if (!(e & 1))
        return {};
    return {true, 1, e, (e & ADDR) + (va & 0xfff)};
}

inline void set_paging_depth(bool five_level)
{
    paging_l5_enabled = five_level ? 1 : 0;
    top_level_shift = five_level ? 48 : 39;
    p4d_entries = five_level ? 512 : 1;
}

// Puts the builder's globals back to the image's first values.
inline void reset_page_table_globals()
{
    set_paging_depth(false);
    phys_addr_mask = 0x000fffffffffffffull;
    ident_map_info = {};
    pgt_buffer = {};
    top_level_table = 0;
    address_limit_at_entry = 0;
}

// Serial output of the decompressor console, and the fake machine reset.
struct console_capture {
    fake_pc pc;
    console_capture()
    {
        fake_hw_reset();
        port_io_use_defaults();
        serial_console_base = 0x3f8;
        screen_cols = screen_lines = 0;
        pc.attach();
    }
    ~console_capture() { serial_console_base = 0; }
    const std::string& text() const { return pc.com1.sent; }
};

inline x86_mapping_info request_over(page_buffer* buf)
{
    x86_mapping_info info{};
    info.alloc_pgt_page = pgt_page_alloc;
    info.context = buf;
    info.page_flag = LEAF_ENTRY_FLAGS;
    info.kernpg_flag = TABLE_ENTRY_FLAGS;
    return info;
}
