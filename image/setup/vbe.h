// The two records of the VESA BIOS Extensions that the setup reads.
#pragma once

#include "records/types.h"

struct BOOT_PACKED vbe_info_block {
    u32 VbeSignature;
    u16 VbeVersion;
    u32 OemStringPtr;
    u32 Capabilities;
    u16 VideoModePtr[2];  // offset, segment
    u16 TotalMemory;      // 64 KiB units
    u8 rest[236];
};
static_assert(sizeof(vbe_info_block) == 256);
static_assert(__builtin_offsetof(vbe_info_block, Capabilities) == 0x0a);
static_assert(__builtin_offsetof(vbe_info_block, VideoModePtr) == 0x0e);
static_assert(__builtin_offsetof(vbe_info_block, TotalMemory) == 0x12);

struct BOOT_PACKED vbe_mode_info_block {
    u16 ModeAttributes;
    u8 window[14];
    u16 BytesPerScanLine;
    u16 XResolution;
    u16 YResolution;
    u8 XCharSize;
    u8 YCharSize;
    u8 NumberOfPlanes;
    u8 BitsPerPixel;
    u8 NumberOfBanks;
    u8 MemoryModel;
    u8 BankSize;
    u8 NumberOfImagePages;
    u8 Reserved0;
    u8 RedMaskSize, RedFieldPosition;
    u8 GreenMaskSize, GreenFieldPosition;
    u8 BlueMaskSize, BlueFieldPosition;
    u8 RsvdMaskSize, RsvdFieldPosition;
    u8 DirectColorModeInfo;
    u32 PhysBasePtr;
    u8 rest[212];
};
static_assert(sizeof(vbe_mode_info_block) == 256);
static_assert(__builtin_offsetof(vbe_mode_info_block, BytesPerScanLine) == 0x10);
static_assert(__builtin_offsetof(vbe_mode_info_block, XResolution) == 0x12);
static_assert(__builtin_offsetof(vbe_mode_info_block, YResolution) == 0x14);
static_assert(__builtin_offsetof(vbe_mode_info_block, NumberOfPlanes) == 0x18);
static_assert(__builtin_offsetof(vbe_mode_info_block, BitsPerPixel) == 0x19);
static_assert(__builtin_offsetof(vbe_mode_info_block, MemoryModel) == 0x1b);
static_assert(__builtin_offsetof(vbe_mode_info_block, NumberOfImagePages) == 0x1d);
static_assert(__builtin_offsetof(vbe_mode_info_block, RedMaskSize) == 0x1f);
static_assert(__builtin_offsetof(vbe_mode_info_block, RsvdFieldPosition) == 0x26);
static_assert(__builtin_offsetof(vbe_mode_info_block, PhysBasePtr) == 0x28);

constexpr u32 VBE_SIGNATURE = 0x41534556;  // "VESA"
constexpr u16 VBE_OK = 0x004f;
constexpr u16 VBE_LIST_END = 0xffff;

// ModeAttributes classes: a text mode the BIOS writes to, and a colour
// graphics mode with a linear framebuffer.
constexpr u16 VBE_TEXT_MASK = 0x15, VBE_TEXT_BITS = 0x05;
constexpr u16 VBE_LFB_GRAPHICS = 0x99;
constexpr u8 VBE_MODEL_PACKED = 4, VBE_MODEL_DIRECT = 6;
constexpr u16 VBE_USE_LFB = 0x4000;
constexpr u32 VBE_CAP_DAC_8BIT = 0x01;

// Filled by the BIOS at ES:DI; the controller block's signature still reads
// zero when the BIOS is asked.
extern vbe_info_block vbe_controller_info;
extern vbe_mode_info_block vbe_mode_info;
