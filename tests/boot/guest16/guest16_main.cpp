// The 16-bit in-guest runner: the shared case tables built with the
// real-mode flavour, run in real mode on the emulated processor, each case
// reported on COM1; QEMU is left through isa-debug-exit (0 = all passed).
#include "hw/hw.h"
#include "tests/cases/case_report_text.h"

namespace {

constexpr u16 COM1 = 0x3f8;
constexpr u16 DEBUG_EXIT_PORT = 0xf4;

// The runner's own serial writer: the shared console is not part of the
// real-mode build.
void put(char c)
{
    for (unsigned polls = 0; polls < 0xffff; polls++)
        if (hw_inb(COM1 + 5) & 0x20)
            break;
    hw_outb((u8)c, COM1);
}

void write(const char* s)
{
    for (; *s; s++) {
        if (*s == '\n')
            put('\r');
        put(*s);
    }
}

}  // namespace

extern "C" void guest16_main()
{
    write("guest16 runner: start\n");
    case_text_tally t{write, 0, 0};
    case_sink sink{case_report_text, &t};
    string_cases_run(&sink);
    cpu_feature_cases_run(&sink);
    early_console_cases_run(&sink);
    number_cases_run(&sink);
    cmdline_cases_run(&sink);
    format_cases_run(&sink);

    case_write_summary(&t, "guest16 runner");
    hw_outb(t.failed ? 1 : 0, DEBUG_EXIT_PORT);
}
