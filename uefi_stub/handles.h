// Handle buffers of LocateHandle(ByProtocol) and protocol look-ups on one
// handle, in either firmware width.
#pragma once

#include "records/types.h"
#include "records/efi.h"

constexpr u32 EFI_LOCATE_BY_PROTOCOL = 2;

// A pool buffer of handles.  `count` is what fits in the bytes allocated,
// whatever size the firmware reports on its second answer: the buffer is
// never read past its end.
struct efi_handle_buffer {
    u64 address;  // 0 = none allocated
    u64 bytes;    // allocated
    u64 count;
};

// LocateHandle with no buffer: the bytes needed land in `size`.  Answers
// EFI_BUFFER_TOO_SMALL when there are handles.
efi_status_t efi_locate_handle_size(const efi_guid_t* protocol, u64* size);

// Allocates `size` bytes of EfiLoaderData pool for the handles.
efi_status_t efi_handle_buffer_alloc(u64 size, efi_handle_buffer* out);

// Fills the buffer with LocateHandle(ByProtocol) and sets its count.
efi_status_t efi_handle_buffer_fill(const efi_guid_t* protocol, efi_handle_buffer* buf);

// Gives the buffer back (nothing when none was allocated).
void efi_handle_buffer_free(efi_handle_buffer* buf);

// Handle `i` (8 bytes each on 64-bit firmware, 4 bytes on 32-bit).
u64 efi_handle_at(const efi_handle_buffer& buf, u64 i);

// HandleProtocol into a pointer preset to 0, so that 32-bit firmware's
// 4-byte answer reads right.  Marker protocols (the console-out device)
// succeed with a null interface.
efi_status_t efi_handle_protocol(u64 handle, const efi_guid_t* protocol, u64* interface);
