// The main sequence's own BIOS calls, between the processor check and the
// disk probe.  None of them tests the carry flag: what the BIOS leaves in
// the registers is what the kernel gets.
#pragma once

#include "records/boot_params.h"

// int 15h AX=EC00h BX=2: the system will run in long mode.  Nothing is read
// back.
void announce_long_mode();
// int 16h AH=02h: the shift flags into kbd_status; then AX=0305h with BX 0,
// the shortest typematic delay (250 ms) and fastest rate (30 per second).
void query_keyboard(boot_params* bp);
// int 15h AX=E980h, EDX "GSIC", on processors above level 5: the four
// result registers into ist_info.  At level 5 or below no call is made.
void query_ist(boot_params* bp);
