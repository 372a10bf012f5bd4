// The fake firmware's view of the boot device: the loaded-image record of
// the image under test (its load options and the image bytes it was loaded
// from) and a simple-file-system volume on its device handle, with files,
// directories and FILE_INFO records.  Records are laid out from the
// firmware's own field order in either width, independently of the stub's
// slot tables.  Faults are switched on through `faults`; every handle is
// tracked, so a test can tell that all of them were closed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "uefi_stub/fake/fake_firmware.h"

constexpr u64 FAKE_DEVICE_HANDLE = 0x7e5d0000;

struct fake_volume_file {
    std::vector<u8> data;
    bool directory = false;
};

enum class fake_read_fault : u8 {
    none,
    zero_bytes,       // success with 0 bytes, before the end
    more_than_asked,  // success, reporting one byte more than asked
};

struct fake_volume_faults {
    efi_status_t open_volume = EFI_SUCCESS;  // a failure status makes OpenVolume fail
    efi_status_t info_size_answer = EFI_BUFFER_TOO_SMALL;  // answer to the size question
    u64 info_size_asked = 0;        // size the question asks for; 0: the record's true size
    efi_status_t info_answer = EFI_SUCCESS;  // answer of the call with a buffer
    unsigned info_too_small = 0;    // that call first answers BUFFER_TOO_SMALL this often,
    u64 info_growth = 0;            //   asking for this many bytes more each time
    u64 info_written = 0;           // bytes it reports written; 0: the record's size
    u64 info_file_size = 0;         // FileSize every record claims; 0: the true size
    unsigned read_fail_nth = 0;     // 1 = the first Read of the volume fails
    efi_status_t read_fail_status = EFI_DEVICE_ERROR;
    fake_read_fault read_fault = fake_read_fault::none;
    unsigned read_fault_nth = 1;
};

struct fake_volume {
    // Paths as the firmware takes them, without a leading '\': "EFI\a.img".
    std::map<std::u16string, fake_volume_file> files;
    fake_volume_faults faults;

    // ---- what the stub asked ----
    u64 loaded_image = 0;
    u64 file_system = 0;
    u64 open_volume_calls = 0;
    std::vector<std::u16string> opened;  // every name given to Open
    std::vector<u64> read_sizes;         // bytes asked by each Read
    unsigned reads = 0;
    unsigned get_info_calls = 0;
    std::map<u64, std::u16string> open_handles;  // handle -> path ("" for the root)
};

fake_volume& fake_volume_state();

// On a freshly reset fake firmware: installs the loaded-image protocol on
// the image handle, with `options` (raw bytes, so odd sizes can be given)
// as the load options and `image` as the bytes at ImageBase, and the
// volume on its device handle.  Empty `options` leave LoadOptions absent.
void fake_volume_install(const std::vector<u8>& options, const std::vector<u8>& image);

// UTF-16 load options, without a terminating NUL unless the text has one.
std::vector<u8> fake_load_options(const std::u16string& text);

void fake_volume_add_file(const std::u16string& path, std::vector<u8> data);
void fake_volume_add_directory(const std::u16string& path);
