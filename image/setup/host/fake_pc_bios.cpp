/*
 * A scripted PC stands behind the setup's BIOS and VGA code in host tests. install maps the
 * vectors for low memory, text memory and the VBE mode list into the fake hardware's physical
 * address space, hooks the VGA ports and puts one handler on fake_bios_state that dispatches on
 * the interrupt number. The handler and the port hooks read the public fields as the script and
 * append to the log fields (mode_sets, vbe_sets, sector_reads, faults and others). They capture
 * this, so the object must stay where it is while they are installed.
 */
#include "image/setup/host/fake_pc_bios.h"

#include <algorithm>
#include <cstring>

#include "hw/fake/fake_hw.h"
#include "image/setup/edd.h"
#include "image/setup/heap.h"
#include "image/setup/memory.h"

namespace {

// Little-endian, as the BIOS data area holds its words.
void put16(std::vector<u8>& m, unsigned at, u16 v)
{
    m[at] = (u8)v;
    m[at + 1] = (u8)(v >> 8);
}

// AH=01h of int 16h clears it when a key is waiting and sets it when none is.
constexpr u32 EFLAGS_ZF = 0x40;

}  // namespace

// The colour text buffer at 0xb8000 lies 0x8000 into text, which starts at 0xb0000; the character
// is the low byte, the attribute the high one.
u16 fake_pc_bios::text_cell(unsigned offset) const { return (u16)(text[0x8000 + offset] | text[0x8000 + offset + 1] << 8); }

void fake_pc_bios::set_text_mode(u8 number)
{
    mode = number;
    const fake_bios_mode& m = bios_modes[number];
    // A BL=30h request takes effect here, at the next mode set, unless the BIOS is set to ignore
    // it.
    scan_lines = ignores_scan_line_request ? 400 : requested_scan_lines;
    put16(low, 0x44a, m.cols);
    low[0x484] = (u8)(m.rows - 1);
    put16(low, 0x485, 16);
    crtc[0x0f] = m.cursor_low;
    // Graphics forms set bit 0 (0x01, 0x05), text forms clear it (0x0c, 0x0e); either mode flag
    // alone makes that one register look like graphics.
    attr[0x10] = m.graphics || m.attribute_graphics ? 0x01 : 0x0c;
    gfx[0x06] = m.graphics || m.controller_graphics ? 0x05 : 0x0e;
    // Blank the 32 KiB window of the mode with grey spaces, by doubling
    // copies: a mode set is frequent under the fuzzer, a cell loop is not cheap.
    u8* window = text.data() + (number == 7 ? 0 : 0x8000);
    constexpr size_t WINDOW = 0x8000;
    window[0] = 0x20, window[1] = 0x07;
    // The loop copies 2, 4, 8 … 0x4000 bytes, 14 copies in all, to fill 0x8000 bytes.
    for (size_t filled = 2; filled < WINDOW; filled *= 2)
        std::memcpy(window + filled, window, std::min(filled, WINDOW - filled));
}

void fake_pc_bios::system_services(const bios_regs& in, bios_regs& out)
{
    constexpr u32 SMAP = 0x534d4150;
    constexpr u32 BELOW_16_MIB_K = 0x3c00;
    // The usual answer to a service the BIOS lacks: AH=86h and carry set.
    auto unsupported = [&] {
        out.ah = 0x86;
        out.eflags |= BIOS_EFLAGS_CF;
    };
    auto ok = [&] { out.eflags &= ~BIOS_EFLAGS_CF; };
    if (in.ax == 0xe820) {
        // EBX is the index into memory_map, so an empty map fails every call.
        if (in.edx != SMAP || in.cx < sizeof(boot_e820_entry) || in.ebx >= memory_map.size())
            return unsupported();
        void* buffer = in.di == setup_offset(&e820_entry_buffer) ? &e820_entry_buffer : setup_pointer(in.di);
        std::memcpy(buffer, &memory_map[in.ebx], sizeof(boot_e820_entry));
        out.eax = SMAP;
        out.ecx = sizeof(boot_e820_entry);
        // With three entries, calls with EBX 0, 1 and 2 answer 1, 2 and 0; the 0 ends the caller's
        // walk.
        out.ebx = in.ebx + 1 < memory_map.size() ? in.ebx + 1 : 0;
        return ok();
    }
    if (in.ax == 0xe801 && extended_k) {
        // Example: extended_k 0x8000 gives 0x3c00 in AX and CX and (0x8000 - 0x3c00) / 64 = 272
        // blocks in BX and DX.
        u32 low_k = extended_k < BELOW_16_MIB_K ? extended_k : BELOW_16_MIB_K;
        u32 blocks = extended_k > BELOW_16_MIB_K ? (extended_k - BELOW_16_MIB_K) / 64 : 0;
        out.ax = out.cx = (u16)low_k;
        out.bx = out.dx = (u16)(blocks > 0xffff ? 0xffff : blocks);
        return ok();
    }
    if (in.ah == 0x88 && extended_k) {
        out.ax = (u16)(extended_k < 0xfc00 ? extended_k : 0xfc00);
        return ok();
    }
    if (in.ax == 0xec00) {
        // The mode is logged, and the call is then answered as unsupported.
        operating_modes.push_back(in.bx);
        return unsupported();
    }
    if (in.ax == 0xe980 && in.edx == 0x47534943 && ist) {
        out.eax = ist_signature;
        out.ebx = ist_command;
        out.ecx = ist_event;
        out.edx = ist_perf_level;
        return ok();
    }
    unsupported();
}

void fake_pc_bios::install()
{
    fake_hw& hw = fake_hw_state();
    // The windows take physical addresses 0, 0xb0000 and VBE_LIST_SEGMENT:0 to these vectors, so
    // far_copy_from and far_copy_to reach them.
    hw.phys_identity = false;
    hw.phys_windows.push_back({0x0, low.data(), low.size()});
    hw.phys_windows.push_back({0xb0000, text.data(), text.size()});
    hw.phys_windows.push_back({(u64)VBE_LIST_SEGMENT << 4, list_memory.data(), list_memory.size()});
    // The list is copied only here: vbe_list must be set before install is called.
    for (size_t i = 0; i < vbe_list.size(); i++)
        put16(list_memory, (unsigned)(2 * i), vbe_list[i]);
    put16(low, 0x44a, 80);
    low[0x484] = 24;
    put16(low, 0x485, 16);
    set_text_mode(mode);

    // Data ports: CRTC at 0x3d5 (colour) and 0x3b5 (mono), attribute at 0x3c1, graphics at 0x3cf;
    // any other port reads as 0xff.
    hw.port_in = [this](u16 port, unsigned) -> u32 {
        switch (port) {
        case 0x3cc: return misc_output;
        case 0x3d5: case 0x3b5: return crtc[crtc_index];
        case 0x3c1: return attr[attr_index & 0x1f];
        case 0x3cf: return gfx[gfx_index & 0x0f];
        default: return 0xff;
        }
    };
    hw.port_out = [this](u16 port, unsigned width, u32 v) {
        // A byte write sets only the index; a word write also stores the high byte in the indexed
        // register. Only CRTC writes are logged.
        auto index_data = [&](u8& index, u8* regs, unsigned mask, bool log) {
            index = (u8)v;
            if (width == 2) {
                regs[index & mask] = (u8)(v >> 8);
                if (log)
                    register_writes.push_back({port, index, (u8)(v >> 8)});
            }
        };
        switch (port) {
        case 0x3d4: case 0x3b4: index_data(crtc_index, crtc, 0xff, true); break;
        case 0x3c0: index_data(attr_index, attr, 0x1f, false); break;
        case 0x3ce: index_data(gfx_index, gfx, 0x0f, false); break;
        case 0x3c2:
            misc_output = (u8)v;
            // The misc output register has no index, so its log entry carries 0xff.
            register_writes.push_back({port, 0xff, (u8)v});
            break;
        default: break;
        }
    };

    fake_bios_state().handler = [this](u8 n, const bios_regs& in, bios_regs& out) {
        auto ok = [&] { out.eflags &= ~BIOS_EFLAGS_CF; };
        if (n == 0x13) {
            // Drives are 0x80 + index. Unknown drives and unanswered functions return with out
            // still a copy of in, so the carry flag is whatever the caller passed.
            unsigned index = (unsigned)in.dl - 0x80;
            if (in.dl < 0x80 || index >= disks.size())
                return;
            fake_disk& d = disks[index];
            switch (in.ah) {
            case 0x41:
                if (!d.edd)
                    return;
                out.bx = 0xaa55;
                out.ah = d.version;
                out.cx = d.interface_support;
                ok();
                return;
            case 0x48: {
                // The same choice as for E820h: the global record when SI is its offset, else heap
                // memory.
                auto* p = in.si == setup_offset(&edd_probe_record.params) ? &edd_probe_record.params
                                                                          : (edd_device_params*)setup_pointer(in.si);
                if (p->length != sizeof *p)
                    faults.push_back("AH=48h without the block's length");
                // The caller's length is kept so that a scripted params record with length 0
                // leaves it in place.
                u16 length = p->length;
                *p = d.params;
                if (!d.params.length)
                    p->length = length;
                ok();
                return;
            }
            case 0x08:
                if (!d.geometry)
                    return;
                out.ch = d.ch, out.cl = d.cl, out.dh = d.dh;
                ok();
                return;
            case 0x02:
                // Every read is logged, including the ones that then fail.
                sector_reads.push_back(in.dl);
                if (d.read_fails)
                    return;
                std::memcpy(setup_pointer(in.bx), d.sector.data(), d.sector.size());
                ok();
                return;
            }
            return;
        }
        if (n == 0x15) {
            system_services(in, out);
            return;
        }
        if (n == 0x16) {
            if (in.ah == 0x02) {
                out.al = low[0x417];
            } else if (in.ax == 0x0305) {
                typematic_sets.push_back({in.bh, in.bl});
            } else if (in.ah == 0x01) {
                // A key shows as waiting only after a clock read since the last key was taken; see
                // keys.
                bool typed = !keys.empty() && clock_reads > clock_reads_at_take;
                out.eflags = typed ? (out.eflags & ~EFLAGS_ZF) : (out.eflags | EFLAGS_ZF);
            } else if (in.ah == 0x00) {
                // A real BIOS waits for a key: running out of script is a
                // test fault, answered with Enter so that the menu ends.
                if (keys.empty()) {
                    faults.push_back("read_key with no key scripted");
                    out.al = 0x0d;
                } else {
                    out.al = keys.front();
                    keys.pop_front();
                    clock_reads_at_take = clock_reads;
                }
            }
            return;
        }
        if (n == 0x1a && in.ah == 0x02) {
            // With clock_step 3 and seconds 58, reads 1 and 2 answer 58, read 3 answers 59 and
            // read 6 answers 0; DH carries 59 as 0x59.
            if (++clock_reads % clock_step == 0)
                seconds = (u8)((seconds + 1) % 60);
            out.dh = (u8)(((seconds / 10) << 4) | (seconds % 10));
            ok();
            return;
        }
        if (n != 0x10)
            return;
        switch (in.ah) {
        case 0x00: {
            // The mode number is AL without bit 7; the number asked for is logged before any
            // mode_lands_in remapping, and a mode not in bios_modes changes nothing.
            u8 m = in.al & 0x7f;
            mode_sets.push_back(m);
            if (mode_lands_in.count(m))
                m = mode_lands_in[m];
            if (bios_modes.count(m))
                set_text_mode(m);
            return;
        }
        case 0x01: cursor_start = in.ch, cursor_end = in.cl; return;
        case 0x02: cursor_x = in.dl, cursor_y = in.dh; return;
        case 0x03:
            out.dl = cursor_x, out.dh = cursor_y, out.ch = cursor_start, out.cl = cursor_end;
            return;
        case 0x0e: screen += (char)in.al; return;
        // AH gets the low byte of the column count at 0x44a.
        case 0x0f: out.al = mode, out.bh = page, out.ah = (u8)low[0x44a]; return;
        case 0x11:
            font_loads.push_back(in.ax);
            if (in.al == 0x12 || in.al == 0x11) {
                // AL=12h loads an 8-line font, AL=11h a 14-line one; rows from 400 scan lines with
                // 8 lines are 400 / 8 = 50, stored as 49.
                u8 height = in.al == 0x12 ? 8 : 14;
                put16(low, 0x485, height);
                low[0x484] = (u8)(scan_lines / height - 1);
            }
            return;
        case 0x12:
            if (in.bl == 0x10) {
                // A CGA leaves BX as passed in, so BL still reads 10h.
                if (adapter != fake_adapter::cga)
                    out.bx = 0x0003;  // colour, 256 KiB
            } else if (in.bl == 0x30) {
                // AL=1 asks for 350 lines, anything else for 400.
                requested_scan_lines = in.al == 1 ? 350 : 400;
            }
            return;
        case 0x1a:
            // AL=1Ah back tells the caller the display-combination call is supported.
            if (adapter == fake_adapter::vga)
                out.al = 0x1a, out.bx = 0x0008;
            return;
        case 0x4f:
            if (!vbe)
                return;
            switch (in.al) {
            case 0x00: {
                // The fault is logged, but the block is still written to the global.
                if (in.di != setup_offset(&vbe_controller_info))
                    faults.push_back("AX=4F00h with DI not at vbe_controller_info");
                vbe_controller_info = vbe_info;
                out.ax = VBE_OK;
                return;
            }
            case 0x01: {
                if (in.di != setup_offset(&vbe_mode_info))
                    faults.push_back("AX=4F01h with DI not at vbe_mode_info");
                // Only the low 9 bits of CX name the mode; an unknown one fails with AX=014Fh.
                auto it = vbe_modes.find(in.cx & 0x1ff);
                if (it == vbe_modes.end()) {
                    out.ax = 0x014f;
                    return;
                }
                vbe_mode_info = it->second;
                out.ax = VBE_OK;
                return;
            }
            case 0x02:
                vbe_sets.push_back(in.bx);
                // BX is masked the same way, so flag bits above the mode number do not change the
                // answer.
                out.ax = vbe_modes.count(in.bx & 0x1ff) ? VBE_OK : 0x014f;
                return;
            case 0x08:
                if (dac_switches) {
                    out.ax = VBE_OK;
                    // BH is the DAC width in bits.
                    out.bh = 8;
                } else {
                    out.ax = 0x014f;
                }
                return;
            case 0x0a:
                if (pm_interface) {
                    out.ax = VBE_OK;
                    out.es = pm_es;
                    out.di = pm_di;
                } else {
                    out.ax = 0x014f;
                }
                return;
            }
            return;
        }
    };
}
