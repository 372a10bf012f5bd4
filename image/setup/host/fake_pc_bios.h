// A scripted PC for the setup's BIOS-calling code: int 13h disks, the
// int 10h video BIOS (with VBE), the int 15h system services (memory map,
// operating mode, IST), the int 16h keyboard and the int 1Ah clock, a BIOS
// data area and text memory in low memory, and the VGA registers on the
// port bus with a log of every register write.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "image/setup/host/fake_bios.h"
#include "image/setup/vbe.h"
#include "records/boot_params.h"

struct fake_disk {
    bool edd = true;
    u8 version = 0x30;
    u16 interface_support = 0x0007;
    edd_device_params params{};  // what AH=48h writes (its length is the caller's)
    bool geometry = true;        // AH=08h answers
    u8 ch = 0, cl = 0, dh = 0;
    bool read_fails = false;
    std::vector<u8> sector = std::vector<u8>(512);  // the first sector, as many bytes as the BIOS writes
};

enum class fake_adapter { cga, ega, vga };

// A BIOS video mode the fake can set: text (with its size) or graphics.
// The registers a mode probe reads follow `graphics`, unless a mode is made
// to show one sign of graphics alone.
struct fake_bios_mode {
    bool graphics = false;
    u16 cols = 80;
    u8 rows = 25;
    bool attribute_graphics = false;  // attribute controller, mode control bit 0
    bool controller_graphics = false;  // graphics controller, miscellaneous bit 0
    u8 cursor_low = 0;                // CRTC register 0x0f after the set
};

struct vga_register_write {
    u16 port;
    u8 index;
    u8 value;
};

struct fake_pc_bios {
    // ---- disks: drive 0x80 + index
    std::vector<fake_disk> disks;
    std::vector<u8> sector_reads;  // drive numbers of AX=0201h calls

    // ---- video
    fake_adapter adapter = fake_adapter::vga;
    u8 mode = 3;
    u8 page = 0;
    u8 cursor_x = 0, cursor_y = 0;
    u8 cursor_start = 6, cursor_end = 7;
    u16 scan_lines = 400;
    // AX=1201h/1202h BL=30h chooses the scan lines of the next text mode
    // set; a BIOS such as QEMU's standard VGA one ignores the request.
    u16 requested_scan_lines = 400;
    bool ignores_scan_line_request = false;
    std::map<u8, fake_bios_mode> bios_modes{{3, {}}, {7, {}}};
    std::map<u8, u8> mode_lands_in;  // a number the BIOS answers with another mode
    std::vector<u8> mode_sets;  // AH=00h values
    std::vector<u16> font_loads;  // AX of the 11xxh calls
    bool vbe = false;
    vbe_info_block vbe_info{};
    std::vector<u16> vbe_list;  // placed at VBE_LIST_SEGMENT:0 (no end mark is added)
    std::map<u16, vbe_mode_info_block> vbe_modes;
    std::vector<u16> vbe_sets;  // BX of AX=4F02h
    bool dac_switches = true;  // AX=4F08h answers with an 8-bit DAC
    bool pm_interface = true;
    u16 pm_es = 0xc000, pm_di = 0x1234;

    // ---- VGA registers
    u8 misc_output = 0x67;  // colour addressing
    u8 crtc[256] = {};
    u8 attr[32] = {};
    u8 gfx[16] = {};
    u8 crtc_index = 0, attr_index = 0, gfx_index = 0;
    std::vector<vga_register_write> register_writes;  // CRTC and misc output (index 0xff)

    // ---- system services (int 15h)
    // The E820 map, one entry per call; an empty map answers E820h as
    // unsupported.  Memory above 1 MiB in KiB for E801h and AH=88h (0: both
    // unsupported), answered the way a PC BIOS does: E801h up to 15 MiB in
    // AX and CX, 64 KiB blocks above 16 MiB in BX and DX; AH=88h capped at
    // 0xfc00.
    std::vector<boot_e820_entry> memory_map;
    u32 extended_k = 0;
    // BX of every AX=EC00h call (the operating mode announced).
    std::vector<u16> operating_modes;
    // What AX=E980h answers (with EDX "GSIC"); without it the call is
    // unsupported, as on a BIOS that has no IST: AH=86h and carry.
    bool ist = false;
    u32 ist_signature = 0, ist_command = 0, ist_event = 0, ist_perf_level = 0;

    // ---- keyboard and clock
    // The shift flags are the BIOS data area's byte 0x417 (low[0x417]);
    // each AX=0305h call leaves its delay (BH) and rate (BL) here.
    struct typematic {
        u8 delay, rate;
    };
    std::vector<typematic> typematic_sets;
    // Keys the user types: the next one shows as waiting only once the
    // clock has been read since the last was taken, so that a menu's flush
    // of earlier keys does not eat what the user types at its prompt.
    std::deque<u8> keys;
    unsigned clock_reads_at_take = 0;
    // The clock's seconds advance by one every `clock_step` reads.
    unsigned clock_step = 3;
    unsigned clock_reads = 0;
    u8 seconds = 58;  // decimal here; the register carries BCD
    std::string screen;  // what the teletype printed
    std::vector<std::string> faults;  // calls a real BIOS would not have answered so

    // Low memory: the BIOS data area and the text buffers.
    std::vector<u8> low = std::vector<u8>(0x1000);
    std::vector<u8> text = std::vector<u8>(0x10000);  // 0xb0000-0xbffff
    std::vector<u8> list_memory = std::vector<u8>(0x10000);
    static constexpr u16 VBE_LIST_SEGMENT = 0xc000;

    // Registers the handler, the port hooks and the memory windows.
    void install();
    void set_text_mode(u8 number);
    u16 text_cell(unsigned segment_offset) const;

private:
    void system_services(const bios_regs& in, bios_regs& out);
};
