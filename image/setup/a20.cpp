/*
 * Turns the A20 line on with ever stronger methods, checking after each one whether 0x100200 still
 * wraps to 0x200. The wrap test writes a counter to low memory, reads its alias and restores the
 * old value. kbc_wait_empty drains the keyboard controller and also detects that none is there;
 * the controller method runs only when that drain succeeded.
 */
#include "image/setup/a20.h"

#include "decompressor/port_io.h"
#include "hw/hw.h"
#include "image/setup/bios.h"

namespace {

constexpr u16 KBC_DATA = 0x60;
constexpr u16 KBC_STATUS = 0x64;
constexpr u8 KBC_OUTPUT_FULL = 0x01;
constexpr u8 KBC_INPUT_FULL = 0x02;
constexpr u8 KBC_WRITE_OUTPUT_PORT = 0xd1;
constexpr u8 KBC_OUTPUT_PORT_A20_ON = 0xdf;
constexpr u8 KBC_NULL_COMMAND = 0xff;
constexpr u32 KBC_POLLS = 100000;
constexpr int KBC_ABSENT_READS = 32;

constexpr u16 FAST_GATE_PORT = 0x92;
constexpr u8 FAST_GATE_RESET = 0x01;
constexpr u8 FAST_GATE_A20 = 0x02;

// The dword at 0:0x200 and its alias 0xffff:0x210 (0x100200 wraps to 0x200).
constexpr u16 LOW_SEGMENT = 0x0000, LOW_OFFSET = 0x200;
constexpr u16 HIGH_SEGMENT = 0xffff, HIGH_OFFSET = 0x210;

void a20_bios()
{
    bios_regs regs;
    bios_regs_init(&regs);
    regs.ax = 0x2401;
    bios_int_call(0x15, &regs, nullptr);
}

void a20_kbc()
{
    kbc_wait_empty();
    port_io_table.outb(KBC_WRITE_OUTPUT_PORT, KBC_STATUS);
    kbc_wait_empty();
    port_io_table.outb(KBC_OUTPUT_PORT_A20_ON, KBC_DATA);
    kbc_wait_empty();
    // Some controllers act on the output port only after the next command.
    port_io_table.outb(KBC_NULL_COMMAND, KBC_STATUS);
    kbc_wait_empty();
}

void a20_fast_gate()
{
    u8 v = port_io_table.inb(FAST_GATE_PORT);
    // Bit 0 of port 0x92 resets the machine, so it is cleared while the A20 bit is set.
    v = (u8)((v & ~FAST_GATE_RESET) | FAST_GATE_A20);
    port_io_table.outb(v, FAST_GATE_PORT);
}

}  // namespace

void port80_delay() { port_io_table.outb(0, 0x80); }

u32 a20_wrap_test(u32 tries)
{
    u32 saved = hw_far_read32(LOW_SEGMENT, LOW_OFFSET);
    u32 counter = saved;
    u32 differs = 0;
    while (tries--) {
        // A new value on each try keeps a chance match from lasting: if 0x100200 happens to hold 6
        // when 6 is written, the next try writes 7 and the unwrapped alias then differs.
        counter++;
        hw_far_write32(LOW_SEGMENT, LOW_OFFSET, counter);
        port80_delay();
        differs = hw_far_read32(HIGH_SEGMENT, HIGH_OFFSET) ^ counter;
        if (differs)
            break;
    }
    hw_far_write32(LOW_SEGMENT, LOW_OFFSET, saved);
    return differs;
}

int kbc_wait_empty()
{
    int absent_reads = KBC_ABSENT_READS;
    for (u32 polls = KBC_POLLS; polls; polls--) {
        port80_delay();
        u8 status = port_io_table.inb(KBC_STATUS);
        // Status 0xff counts as no controller; 32 such reads end the call early with -1.
        if (status == 0xff && --absent_reads == 0)
            return -1;
        // A full output buffer is read and dropped so the controller can go on; only both buffers
        // empty gives 0.
        if (status & KBC_OUTPUT_FULL) {
            port80_delay();
            (void)port_io_table.inb(KBC_DATA);
        } else if (!(status & KBC_INPUT_FULL)) {
            return 0;
        }
    }
    return -1;
}

int a20_gate_open_with(u32 slow_tries)
{
    for (int attempt = 0; attempt < A20_ATTEMPTS; attempt++) {
        if (a20_wrap_test(A20_QUICK_TRIES))
            return 0;
        a20_bios();
        if (a20_wrap_test(A20_QUICK_TRIES))
            return 0;
        // The drain's result is kept so the controller method runs only when a controller
        // answered.
        int kbc = kbc_wait_empty();
        if (a20_wrap_test(A20_QUICK_TRIES))
            return 0;
        if (kbc == 0) {
            a20_kbc();
            if (a20_wrap_test(slow_tries))
                return 0;
        }
        a20_fast_gate();
        if (a20_wrap_test(slow_tries))
            return 0;
    }
    return -1;
}

int a20_gate_open() { return a20_gate_open_with(A20_SLOW_TRIES); }
