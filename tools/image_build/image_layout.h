// How the build tool joins the real-mode setup and the linked protected-mode
// part into the image, and every value it computes on the way.
#pragma once

#include <string>
#include <vector>

#include "records/types.h"
#include "tools/image_build/linked_part.h"

// Offsets of the protected-mode part that loaders and firmware jump to.
constexpr u32 PART_BOOT_ENTRY_32 = 0x000;
constexpr u32 PART_FIRMWARE_HANDOVER_32 = 0x190;
constexpr u32 PART_BOOT_ENTRY_64 = 0x200;
constexpr u32 PART_PE_IMAGE_ENTRY = 0x2d0;
constexpr u32 PART_FIRMWARE_HANDOVER_64 = 0x390;

constexpr u32 PAGE_SIZE = 0x1000;
constexpr u32 SECTOR_SIZE = 512;
constexpr u32 SETUP_HEADER_OFFSET = 0x1f1;
constexpr u32 SETUP_HEADER_END = 0x268;  // first byte of the real-mode code
constexpr u16 SETUP_HEAP_END_PTR = 0x5f20;
constexpr u32 PAGE_TABLE_AREA_PAGES = 18;

struct image_layout {
    u32 setup_size;  // real-mode setup in the file, whole pages: image offset of the part
    u8 setup_sects;
    u16 kernel_version;
    u32 data_start;    // part offset of the initialised data
    u32 pm_copy_size;  // the part as stored in the file
    u32 pm_mem_size;   // the part in memory, up to the end of page_table_area
    u32 code_start;    // part offset of the first code behind the payload
    u32 payload_offset;
    u32 payload_length;
    u32 payload_unpacked_size;
    u64 kernel_mem_size;
    u32 init_size;
};

// init_size − PM_MEM_SIZE: what the unpacked payload grows beyond the
// compressed one, one byte per 256 of it and 64 KiB for inflate's look-ahead,
// in whole pages.
u64 extraction_margin(u32 unpacked_size, u32 compressed_size);

// Checks the inputs and computes the layout; false with a message when the
// inputs cannot make a valid image.
bool plan_image(const std::vector<u8>& setup, const linked_part& part, image_layout* out, std::string* error);

// The finished file: headers, setup, part, CRC.
std::vector<u8> write_image(const std::vector<u8>& setup, const linked_part& part, const image_layout& layout);
