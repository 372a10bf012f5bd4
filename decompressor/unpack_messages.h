// The unpacker's messages, shared with the tests that expect them.
#pragma once

#define UNPACK_MSG_NO_OUTPUT "Out of memory while allocating output buffer"
#define UNPACK_MSG_NO_STREAM "Out of memory while allocating z_stream"
#define UNPACK_MSG_NO_WORKSPACE "Out of memory while allocating workspace"
#define UNPACK_MSG_NOT_GZIP "Not a gzip file"
#define UNPACK_MSG_HEADER "header error"
#define UNPACK_MSG_READ "read error"
#define UNPACK_MSG_INFLATE "uncompression error"
#define UNPACK_MSG_NOT_ELF "Kernel is not a valid ELF file"
#define UNPACK_MSG_NO_PHDRS "Failed to allocate space for phdrs"
#define UNPACK_MSG_ALIGN "Alignment of LOAD segment isn't multiple of 2MB"
#define UNPACK_MSG_RELOC32 "32-bit relocation outside of kernel!\n"
#define UNPACK_MSG_RELOC_INV32 "inverse 32-bit relocation outside of kernel!\n"
#define UNPACK_MSG_RELOC64 "64-bit relocation outside of kernel!\n"
// Payload faults that would make the unpacker read or write outside its
// buffers; the build never produces them.
#define UNPACK_MSG_PHDRS_OUTSIDE "Kernel program headers lie outside the payload"
#define UNPACK_MSG_SEGMENT_OUTSIDE "LOAD segment lies outside the kernel buffer"
#define UNPACK_MSG_ENTRY_OUTSIDE "Kernel entry point lies outside the kernel"
#define UNPACK_MSG_RELOC_TABLE "Relocation table runs into the kernel"
