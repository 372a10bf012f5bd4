// Where the initrd lies against the memory the protocol entries work in.
//
// The entries copy the image to the top of the window [output, output +
// init_size) and the kernel proper is unpacked from its bottom; before that
// the image runs where the loader put it, on its own stack, bss and
// page-table area.  A loader may still put the initrd anywhere in RAM
// without regard to either (QEMU's own loader puts it at the top of RAM).
// An initrd over either would be written over while the kernel still got
// its address, so the 64-bit entry asks both questions and stops the boot
// when either answer is yes.  Before it asks, the entries write the
// running image's own stack and entry_gdt, and the 32-bit entry its first
// map: into the running image's page-table area when the initrd lies in
// the window, else, the initrd known clear of it, into the copy's at the
// window's top.  Where the image runs at its preferred address the window
// starts at the image itself, so those first writes do lie in the window;
// an initrd under them lies over the running image and stops the boot.
#pragma once

#include "records/boot_params.h"

// Whether the initrd that `bp` names overlaps [output, output +
// hdr.init_size).  The initrd is taken as the decompressor will take it: a
// block whose sentinel is set loses its ext_ fields to the scrub, so only
// the header's 32-bit fields count then.  A size of 0 is no initrd; an
// initrd whose end would pass 2^64 reaches to the top.
extern "C" bool initrd_overlaps_window(const boot_params* bp, u64 output);

// Whether that initrd overlaps the running image's memory [image, image +
// image_size): from its load address to the end of its page-table area,
// its stack, boot_params_temp and heap included.  Read as above.
extern "C" bool initrd_overlaps_image(const boot_params* bp, u64 image, u64 image_size);
