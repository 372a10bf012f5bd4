// The video BIOS is outside input.  Whatever the VBE controller and mode
// answers, the text-screen words of the BIOS data area, the heap the loader
// allows and the keys typed at the menu, mode selection keeps its mode
// lists and screen copy inside the heap and writes no text cell outside
// the text window (the fake's window ends there and aborts on a stray
// access), and it ends.
#include <cstdlib>
#include <cstring>

#include "decompressor/port_io.h"
#include "hw/fake/fake_hw.h"
#include "image/setup/heap.h"
#include "image/setup/host/fake_pc_bios.h"
#include "image/setup/setup.h"
#include "image/setup/vbe.h"
#include "image/setup/video.h"

namespace {

struct reader {
    const u8* p;
    size_t left;
    u8 byte() { return left ? (left--, *p++) : 0; }
    u16 word() { return (u16)(byte() | byte() << 8); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    static const video_driver initial[VIDEO_DRIVER_COUNT] = {video_drivers[0], video_drivers[1], video_drivers[2]};
    reader in{data, size};

    fake_hw_reset();
    fake_bios_reset();
    port_io_use_defaults();
    std::memcpy(video_drivers, initial, sizeof video_drivers);
    setup_boot_params = boot_params{};
    screen_save_area = {};
    cards_probed[0] = cards_probed[1] = 0;
    screen_dirty = adapter_type = forced_cols = forced_rows = graphics_mode_set = 0;
    vbe_controller_info = {};
    vbe_mode_info = {};

    // Copied over, not rebuilt: its memory vectors keep their allocations.
    static const fake_pc_bios pristine;
    static fake_pc_bios pc;
    pc = pristine;
    pc.adapter = (fake_adapter)(in.byte() % 3);
    u8 text_mode = in.byte();
    pc.bios_modes[3] = {false, (u16)(in.byte() + 1), (u8)(in.byte() | 1)};
    pc.mode = text_mode & 1 ? 7 : 3;
    pc.bios_modes[7] = pc.bios_modes[3];
    pc.vbe = true;
    pc.vbe_info.VbeSignature = VBE_SIGNATURE;
    pc.vbe_info.VbeVersion = in.word();
    pc.vbe_info.Capabilities = in.byte();
    pc.vbe_info.VideoModePtr[0] = in.word();
    pc.vbe_info.VideoModePtr[1] = fake_pc_bios::VBE_LIST_SEGMENT;
    pc.vbe_info.TotalMemory = in.word();
    unsigned list_length = in.byte();
    for (unsigned i = 0; i < list_length; i++)
        pc.vbe_list.push_back(in.word());
    // A list without its end mark runs to the end of its segment, a BIOS
    // call for each of up to 32,768 numbers: right, but slow enough to
    // starve the rest of the search.  One input in sixteen leaves it out
    // (not a short one: a missing byte reads 0).
    if (in.byte() % 16 != 15)
        pc.vbe_list.push_back(VBE_LIST_END);
    unsigned modes = in.byte() % 8;
    for (unsigned i = 0; i < modes; i++) {
        vbe_mode_info_block m{};
        u16 number = in.word() & 0x1ff;
        m.ModeAttributes = in.word();
        m.XResolution = in.word();
        m.YResolution = in.word();
        m.BitsPerPixel = in.byte();
        m.MemoryModel = in.byte();
        m.NumberOfPlanes = in.byte();
        pc.vbe_modes[number] = m;
    }
    for (u16 m = 0x14; m < 0x80; m += 1 + in.byte() % 32)
        pc.bios_modes[(u8)m] = {(in.byte() & 1) != 0, (u16)(in.byte() + 1), (u8)(in.byte() | 1)};

    setup_heap_end = (u16)(setup_end_offset() + in.word() % 0x8000);
    setup_boot_params.hdr.vid_mode = in.word();
    while (in.left && pc.keys.size() < 64)
        pc.keys.push_back(in.byte());
    pc.clock_step = 1;
    pc.install();
    // The list may start anywhere in its segment and runs to its end.
    for (size_t i = 0; i < pc.vbe_list.size(); i++) {
        size_t at = pc.vbe_info.VideoModePtr[0] + 2 * i;
        if (at + 1 < pc.list_memory.size())
            pc.list_memory[at] = (u8)pc.vbe_list[i], pc.list_memory[at + 1] = (u8)(pc.vbe_list[i] >> 8);
    }

    select_video_mode();

    if (setup_heap_next > setup_heap_end)
        std::abort();
    for (const video_driver& d : video_drivers) {
        if (d.mode_count < 0)
            std::abort();
    }
    return 0;
}
