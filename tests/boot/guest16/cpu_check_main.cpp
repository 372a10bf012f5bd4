// The real-mode setup's processor check, run in real mode on the processor
// QEMU emulates: what it prints goes to COM1, then a line with its result
// and the level it found; QEMU is left through isa-debug-exit (0 = usable,
// 2 = refused).
#include "hw/hw.h"
#include "image/setup/cpu_check.h"
#include "image/setup/format.h"

namespace {

constexpr u16 COM1 = 0x3f8;
constexpr u16 DEBUG_EXIT_PORT = 0xf4;

void put(char c)
{
    for (unsigned polls = 0; polls < 0xffff; polls++)
        if (hw_inb(COM1 + 5) & 0x20)
            break;
    hw_outb((u8)c, COM1);
}

}  // namespace

// The setup's console is not part of this program: text goes to COM1.
void puts(const char* s)
{
    for (; *s; s++) {
        if (*s == '\n')
            put('\r');
        put(*s);
    }
}

extern "C" void guest16_main()
{
    puts("cpu check: start\n");
    int result = check_cpu_support();
    printf("cpu check: result %d level %d\n", result, cpu_feature_record.level);
    hw_outb(result == 0 ? 0 : 2, DEBUG_EXIT_PORT);
}
