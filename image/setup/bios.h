// BIOS calls of the real-mode setup.  Every call goes through one routine
// with one register record: the caller fills an input record, the routine
// loads every register from it, runs the INT and stores what the handler
// left in an output record.
#pragma once

#include "records/types.h"

// The order of the general registers is the order POPAD loads them, so the
// call routine can load and store the record with POPAD/PUSHAD.
struct bios_regs {
    union {
        u32 edi;
        u16 di;
    };
    union {
        u32 esi;
        u16 si;
    };
    u32 ebp;
    u32 esp;  // ignored on input, meaningless on output
    union {
        u32 ebx;
        u16 bx;
        struct {
            u8 bl, bh;
        };
    };
    union {
        u32 edx;
        u16 dx;
        struct {
            u8 dl, dh;
        };
    };
    union {
        u32 ecx;
        u16 cx;
        struct {
            u8 cl, ch;
        };
    };
    union {
        u32 eax;
        u16 ax;
        struct {
            u8 al, ah;
        };
    };
    u16 gs, fs, es, ds;
    u32 eflags;
};
static_assert(sizeof(bios_regs) == 44);
static_assert(__builtin_offsetof(bios_regs, esi) == 0x04);
static_assert(__builtin_offsetof(bios_regs, ebx) == 0x10);
static_assert(__builtin_offsetof(bios_regs, bh) == 0x11);
static_assert(__builtin_offsetof(bios_regs, edx) == 0x14);
static_assert(__builtin_offsetof(bios_regs, ecx) == 0x18);
static_assert(__builtin_offsetof(bios_regs, eax) == 0x1c);
static_assert(__builtin_offsetof(bios_regs, ah) == 0x1d);
static_assert(__builtin_offsetof(bios_regs, gs) == 0x20);
static_assert(__builtin_offsetof(bios_regs, ds) == 0x26);
static_assert(__builtin_offsetof(bios_regs, eflags) == 0x28);

constexpr u32 BIOS_EFLAGS_CF = 0x1;

// Zero, carry set (a BIOS that does nothing reads as a failure), DS and ES
// the setup segment, FS and GS as they are now.  Interrupts are off during
// the INT because the flags come from here.
void bios_regs_init(bios_regs* regs);

// Runs INT `number` with the registers of `in`; `out` (or null) receives
// what the handler left.  Every register of the caller survives; DS and ES
// are the setup segment again afterwards.
extern "C" void bios_int_call(u8 number, const bios_regs* in, bios_regs* out);
