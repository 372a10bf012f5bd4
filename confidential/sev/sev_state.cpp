#include "confidential/sev/sev.h"

// Initialised data, not bss: on the boot-protocol path these are written
// before the image copies itself, and the copy carries only initialised data.
__attribute__((section(".data"))) u64 encryption_mask = 0;
__attribute__((section(".data"))) u64 sev_status = 0;
__attribute__((section(".data"))) u16 ghcb_protocol_version = 0;
