// The in-guest unit runner: runs the shared case tables on the emulated
// processor and reports each case on COM1 through the real console, then
// leaves QEMU through isa-debug-exit (status 0 = every case passed).
#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "tests/cases/case_sink.h"

namespace {

constexpr u16 COM1 = 0x3f8;
constexpr u16 DEBUG_EXIT_PORT = 0xf4;

struct tally {
    unsigned passed, failed;
};

void write_decimal(unsigned v)
{
    char buf[12];
    int i = sizeof buf - 1;
    buf[i] = 0;
    do {
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    console_write(buf + i);
}

void report(void* ctx, const char* suite, const char* name, bool ok)
{
    auto* t = static_cast<tally*>(ctx);
    (ok ? t->passed : t->failed)++;
    console_write("case ");
    console_write(suite);
    console_write(": ");
    console_write(name);
    console_write(ok ? ": ok\n" : ": FAIL\n");
}

}  // namespace

extern "C" void guest_main()
{
    port_io_use_defaults();
    serial_console_base = COM1;
    console_write("guest runner: start\n");

    tally t{0, 0};
    case_sink sink{report, &t};
    string_cases_run(&sink);

    console_write("guest runner: ");
    write_decimal(t.passed);
    console_write(" passed, ");
    write_decimal(t.failed);
    console_write(" failed\n");
    port_io_table.outb(t.failed ? 1 : 0, DEBUG_EXIT_PORT);
}
