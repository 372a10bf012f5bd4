// Character output of the real-mode setup: the BIOS teletype, and the
// serial console as well once the early console has chosen one.
#pragma once

#if defined(BOOT_FLAVOUR_HOST)
// Host tests link the C library, whose putchar and puts keep their names.
#include <stdio.h>
#define putchar setup_putchar
#define puts setup_puts
#endif

// A line feed goes out as carriage return and line feed on both outputs.
void putchar(int c);
void puts(const char* s);
