// The in-guest unit runner: runs the shared case tables on the emulated
// processor and reports each case on COM1 through the real console, then
// leaves QEMU through isa-debug-exit (status 0 = every case passed).
#include "decompressor/active_boot_params.h"
#include "decompressor/console.h"
#include "decompressor/early_console.h"
#include "decompressor/port_io.h"
#include "decompressor/string.h"
#include "hw/hw.h"
#include "tests/cases/case_report_text.h"

extern "C" u32 multiboot_info;  // saved by the entry code

namespace {

constexpr u16 COM1 = 0x3f8;
constexpr u16 DEBUG_EXIT_PORT = 0xf4;
constexpr char SERIAL_END_OF_TRANSCRIPT = 0x04;

// The text screen as SeaBIOS leaves it: colour text, 80 x 25, the cursor
// where the BIOS left it (read back from the CRT controller, as a loader
// would report it in screen_info).
boot_params guest_boot_params;

void screen_setup()
{
    screen_info& si = guest_boot_params.screen_info;
    si.orig_video_mode = 3;
    si.orig_video_cols = 80;
    si.orig_video_lines = 25;
    port_io_table.outb(0x0e, CRTC_PORT_COLOUR);
    u32 pos = port_io_table.inb(CRTC_PORT_COLOUR + 1) << 8;
    port_io_table.outb(0x0f, CRTC_PORT_COLOUR);
    pos |= port_io_table.inb(CRTC_PORT_COLOUR + 1);
    si.orig_x = (u8)(pos % 80);
    si.orig_y = (u8)(pos / 80);
    active_boot_params = &guest_boot_params;
    console_use_screen(&si);
}

// Address of the multiboot command line (QEMU's -append), 0 when none.
u32 multiboot_command_line()
{
    constexpr u32 MULTIBOOT_INFO_CMDLINE = 1u << 2;
    auto* info = reinterpret_cast<const u32*>((uintptr_t)multiboot_info);
    return info && (info[0] & MULTIBOOT_INFO_CMDLINE) ? info[4] : 0;
}

bool command_line_has(const char* word)
{
    u32 line = multiboot_command_line();
    return line && strstr(reinterpret_cast<const char*>((uintptr_t)line), word) != nullptr;
}

}  // namespace

extern "C" void guest_main()
{
    port_io_use_defaults();
    screen_setup();
    // The serial console comes from "earlyprintk" or "console" on the
    // command line, as in the decompressor; runs without either report on COM1.
    guest_boot_params.hdr.cmd_line_ptr = multiboot_command_line();
    early_console_init();
    if (!serial_console_base)
        serial_console_base = COM1;
    console_write("guest runner: start\n");

    case_text_tally t{console_write, 0, 0};
    case_sink sink{case_report_text, &t};
    string_cases_run(&sink);
    cpu_feature_cases_run(&sink);
    verify_processor_cases_run(&sink);
    early_console_cases_run(&sink);
    number_cases_run(&sink);
    cmdline_cases_run(&sink);
    args_cases_run(&sink);
    format_cases_run(&sink);

    case_write_summary(&t, "guest runner");
    // "hold": stay up so that the test can read the screen from outside;
    // the end-of-transmission byte on serial says the last write is done.
    if (command_line_has("hold")) {
        serial_write_char(SERIAL_END_OF_TRANSCRIPT);
        hw_halt_forever();
    }
    port_io_table.outb(t.failed ? 1 : 0, DEBUG_EXIT_PORT);
}
