// Where the initrd lies against the protocol entries' working window.
//
// The entries copy the image to the top of [output, output + init_size) and
// the kernel proper is unpacked from its bottom; a loader may still put the
// initrd anywhere in RAM without regard to init_size (QEMU's own loader
// puts it at the top of RAM).  An initrd inside the window would be
// overwritten while the kernel still got its address, so the image stops
// before it writes anything there.
#pragma once

#include "records/boot_params.h"

// Whether the initrd that `bp` names overlaps [output, output +
// hdr.init_size).  The initrd is taken as the decompressor will take it: a
// block whose sentinel is set loses its ext_ fields to the scrub, so only
// the header's 32-bit fields count then.  A size of 0 is no initrd; an
// initrd whose end would pass 2^64 reaches to the top.
extern "C" bool initrd_overlaps_window(const boot_params* bp, u64 output);
