/*
 * Simulates the boot device for the stub: a loaded-image record describing the image and its load
 * options, and a simple-file-system volume served from an in-memory path map. fake_volume_install
 * registers the handlers, lays out both records at the firmware's word width and installs them on
 * their handles. OpenVolume then yields a root handle, and Open walks from any open handle to
 * others. The handlers share g_vol, which holds the files, fault switches and counters of what was
 * asked. They also share g_open, which maps each handle record to its path and read position.
 * Members that are not handled answer EFI_UNSUPPORTED.
 */
#include "uefi_stub/fake/fake_volume.h"

#include <cstring>

#include "hw/hw.h"

namespace {

fake_volume g_vol;

// The GUIDs the firmware knows these by, written out here rather than
// taken from the stub.
const efi_guid_t LOADED_IMAGE = {{0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11, 0x8e, 0x3f, 0x00, 0xa0, 0xc9,
                                  0x69, 0x72, 0x3b}};
const efi_guid_t SIMPLE_FILE_SYSTEM = {{0x22, 0x5b, 0x4e, 0x96, 0x59, 0x64, 0xd2, 0x11, 0x8e, 0x39, 0x00, 0xa0,
                                        0xc9, 0x69, 0x72, 0x3b}};
const efi_guid_t FILE_INFO = {{0x92, 0x6e, 0x57, 0x09, 0x3f, 0x6d, 0xd2, 0x11, 0x8e, 0x39, 0x00, 0xa0, 0xc9,
                               0x69, 0x72, 0x3b}};

constexpr u64 EFI_NOT_FOUND_STATUS = EFI_NOT_FOUND;
// Size of FILE_INFO's fixed fields; FileName starts at this offset.
constexpr u64 FILE_INFO_FIXED = 0x50;
constexpr u64 ATTRIBUTE_DIRECTORY = 0x10;

bool is64() { return fake_firmware_state().is64; }
u64 word() { return is64() ? 8 : 4; }

// Drops const from the hardware lookup so records and caller buffers can be written.
void* mem(u64 phys, u64 len) { return const_cast<void*>(hw_phys_ptr(phys, len)); }
void put_u32(u64 phys, u32 v) { std::memcpy(mem(phys, 4), &v, 4); }
void put_u64(u64 phys, u64 v) { std::memcpy(mem(phys, 8), &v, 8); }
// UINTN-wide store: 4 bytes on 32-bit firmware, 8 on 64-bit.
void put_word(u64 phys, u64 v) { is64() ? put_u64(phys, v) : put_u32(phys, (u32)v); }
u64 get_word(u64 phys)
{
    u64 v = 0;
    std::memcpy(&v, mem(phys, word()), word());
    return v;
}

// Per open handle: where it reads from.
struct open_file {
    std::u16string path;
    u64 position = 0;
};
// Keyed by the handle record's address; g_vol.open_handles mirrors the paths so tests can see what
// stays open.
std::map<u64, open_file> g_open;

// EFI_FILE_PROTOCOL members, in the firmware's order after the u64
// revision: Open, Close, Delete, Read, Write, GetPosition, SetPosition,
// GetInfo, SetInfo, Flush.
enum file_member : unsigned { F_Open, F_Close, F_Delete, F_Read, F_Write, F_GetPosition, F_SetPosition,
                              F_GetInfo, F_SetInfo, F_Flush, F_count };
// Function addresses set by fake_volume_install and copied into every new handle record.
u64 g_file_functions[F_count];

// An unknown handle is added to the firmware's misuse list, and the caller then fails with
// EFI_INVALID_PARAMETER.
bool known_handle(u64 h, const char* what)
{
    if (g_open.count(h))
        return true;
    fake_firmware_state().misuse.push_back(std::string(what) + " on a file handle that is not open");
    return false;
}

u64 new_handle(const std::u16string& path)
{
    // Room for a u64 revision and ten 8-byte slots, which fits either width; the slots are written
    // UINTN-wide from offset 8.
    u64 rec = fake_firmware_alloc_record(8 + F_count * 8);
    put_u64(rec, 0x00010000);
    for (unsigned i = 0; i < F_count; i++)
        put_word(rec + 8 + i * word(), g_file_functions[i]);
    // New handles start at position 0; the empty path denotes the root directory.
    g_open[rec] = {path, 0};
    g_vol.open_handles[rec] = path;
    return rec;
}

// Reads until a NUL unit, with no length cap.
std::u16string read_name(u64 p)
{
    std::u16string s;
    for (;; p += 2) {
        u16 u;
        std::memcpy(&u, mem(p, 2), 2);
        if (!u)
            break;
        s.push_back((char16_t)u);
    }
    return s;
}

// The FILE_INFO record of an open handle.
std::vector<u8> info_record(const open_file& f)
{
    const fake_volume_file* file = nullptr;
    bool root = f.path.empty();
    if (!root)
        file = &g_vol.files.at(f.path);
    // For a path without '\\', rfind returns npos and npos + 1 wraps to 0, so the whole path
    // becomes the name; "EFI\a.img" gives "a.img".
    std::u16string name = root ? u"" : f.path.substr(f.path.rfind(u'\\') + 1);
    // The fixed part plus the UTF-16 name and its NUL: "a.img" needs 0x50 + 12 = 92 bytes. The
    // vector's zero fill supplies the terminator.
    std::vector<u8> rec(FILE_INFO_FIXED + 2 * (name.size() + 1), 0);
    u64 size = rec.size();
    // Directories claim 4096 bytes and the root 0; a nonzero fault value overrides the size in
    // every record.
    u64 file_size = root ? 0 : file->directory ? 4096 : file->data.size();
    if (g_vol.faults.info_file_size)
        file_size = g_vol.faults.info_file_size;
    u64 attribute = root || file->directory ? ATTRIBUTE_DIRECTORY : 0;
    // Size, FileSize, PhysicalSize and Attribute go at their FILE_INFO offsets; the time fields
    // between them stay zero.
    std::memcpy(&rec[0], &size, 8);
    std::memcpy(&rec[8], &file_size, 8);
    std::memcpy(&rec[16], &file_size, 8);
    std::memcpy(&rec[0x48], &attribute, 8);
    std::memcpy(&rec[FILE_INFO_FIXED], name.data(), 2 * name.size());
    return rec;
}

efi_status_t file_open(const u64* a)
{
    u64 self = a[0], out = a[1], name = a[2], mode = a[3];
    if (!known_handle(self, "Open"))
        return EFI_INVALID_PARAMETER;
    std::u16string path = read_name(name);
    // Every name is recorded before the mode and path checks, so rejected opens appear in `opened`
    // too.
    g_vol.opened.push_back(path);
    // Only mode 1 is accepted; any other mode fails with EFI_INVALID_PARAMETER.
    if (mode != 1)
        return EFI_INVALID_PARAMETER;
    // OVMF's FAT driver refuses the empty path.
    if (path.empty())
        return EFI_INVALID_PARAMETER;
    // Opened relative to a directory; a leading '\' starts at the root.
    std::u16string full = g_open[self].path;
    // From a handle on "EFI", "BOOT\x" becomes "EFI\BOOT\x" while "\EFI" becomes "EFI". A lone "\"
    // leaves full empty and opens the root again.
    if (!path.empty() && path[0] == u'\\')
        full.clear(), path.erase(0, 1);
    if (!path.empty())
        full = full.empty() ? path : full + u"\\" + path;
    // The root needs no map entry; any other path must have been added as a file or directory.
    if (!full.empty() && !g_vol.files.count(full))
        return EFI_NOT_FOUND_STATUS;
    put_word(out, new_handle(full));
    return EFI_SUCCESS;
}

efi_status_t file_close(const u64* a)
{
    if (!known_handle(a[0], "Close"))
        return EFI_INVALID_PARAMETER;
    // Both maps drop the handle, so a second Close of it is reported as misuse.
    g_open.erase(a[0]);
    g_vol.open_handles.erase(a[0]);
    return EFI_SUCCESS;
}

efi_status_t file_read(const u64* a)
{
    u64 self = a[0], size_ptr = a[1], buffer = a[2];
    if (!known_handle(self, "Read"))
        return EFI_INVALID_PARAMETER;
    const fake_volume_faults& faults = g_vol.faults;
    // The count covers all handles and includes failing reads; read_fail_nth and read_fault_nth
    // are compared against it.
    unsigned n = ++g_vol.reads;
    u64 asked = get_word(size_ptr);
    g_vol.read_sizes.push_back(asked);
    if (faults.read_fail_nth == n)
        return faults.read_fail_status;
    open_file& f = g_open[self];
    if (f.path.empty() || g_vol.files.at(f.path).directory) {
        // Directory reads hand out one entry after another; this one never
        // runs out, as some firmware's never do.
        u64 give = std::min<u64>(asked, FILE_INFO_FIXED + 4);
        if (give)
            std::memset(mem(buffer, give), 0x44, give);
        put_word(size_ptr, give);
        return EFI_SUCCESS;
    }
    const std::vector<u8>& data = g_vol.files.at(f.path).data;
    // The position is clamped to the size before subtracting, so the remainder cannot underflow:
    // with 10 bytes, position 8 and 5 asked, 2 bytes are given.
    u64 give = std::min<u64>(asked, data.size() - std::min<u64>(f.position, data.size()));
    if (faults.read_fault != fake_read_fault::none && faults.read_fault_nth == n) {
        // The zero_bytes fault reports 0 and leaves the position unchanged, so the next read
        // resumes at the same place.
        if (faults.read_fault == fake_read_fault::zero_bytes)
            give = 0;
        else {
            // Writes what was asked but reports more, so that nothing past
            // the buffer is touched here.
            if (give)
                std::memcpy(mem(buffer, give), data.data() + f.position, give);
            // The position is not advanced on this path.
            put_word(size_ptr, asked + 1);
            return EFI_SUCCESS;
        }
    }
    if (give)
        std::memcpy(mem(buffer, give), data.data() + f.position, give);
    f.position += give;
    put_word(size_ptr, give);
    return EFI_SUCCESS;
}

efi_status_t file_get_info(const u64* a)
{
    u64 self = a[0], type = a[1], size_ptr = a[2], buffer = a[3];
    if (!known_handle(self, "GetInfo"))
        return EFI_INVALID_PARAMETER;
    // Counted before the type check, so calls for other info types count too.
    g_vol.get_info_calls++;
    if (std::memcmp(mem(type, 16), &FILE_INFO, 16) != 0)
        return EFI_UNSUPPORTED;
    fake_volume_faults& faults = g_vol.faults;
    std::vector<u8> rec = info_record(g_open[self]);
    u64 offered = get_word(size_ptr);
    // A null buffer is the size question. It reports the needed size (or the fault's size) and
    // answers info_size_answer, which by default is EFI_BUFFER_TOO_SMALL.
    if (!buffer) {
        put_word(size_ptr, faults.info_size_asked ? faults.info_size_asked : rec.size());
        return faults.info_size_answer;
    }
    if (faults.info_too_small) {
        faults.info_too_small--;
        // Each forced refusal asks for the offered size plus info_growth: offering 92 with growth
        // 8 asks for 100.
        put_word(size_ptr, offered + faults.info_growth);
        return EFI_BUFFER_TOO_SMALL;
    }
    if (faults.info_answer != EFI_SUCCESS)
        return faults.info_answer;
    // If info_written exceeds the record, the larger size is reported but the copy stops at the
    // record's bytes.
    u64 written = faults.info_written ? faults.info_written : rec.size();
    if (offered < written) {
        put_word(size_ptr, written);
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(mem(buffer, written), rec.data(), std::min<u64>(written, rec.size()));
    put_word(size_ptr, written);
    return EFI_SUCCESS;
}

efi_status_t unsupported(const u64*) { return EFI_UNSUPPORTED; }

efi_status_t open_volume(const u64* a)
{
    g_vol.open_volume_calls++;
    // A wrong instance is logged as misuse, yet the call still goes on to open the root.
    if (a[0] != g_vol.file_system)
        fake_firmware_state().misuse.push_back("OpenVolume on something other than the volume");
    if (g_vol.faults.open_volume != EFI_SUCCESS)
        return g_vol.faults.open_volume;
    put_word(a[1], new_handle(u""));
    return EFI_SUCCESS;
}

}  // namespace

fake_volume& fake_volume_state() { return g_vol; }

// Each unit is split low byte first: u"ab" gives 61 00 62 00.
std::vector<u8> fake_load_options(const std::u16string& text)
{
    std::vector<u8> bytes;
    for (char16_t u : text) {
        bytes.push_back((u8)u);
        bytes.push_back((u8)(u >> 8));
    }
    return bytes;
}

void fake_volume_install(const std::vector<u8>& options, const std::vector<u8>& image)
{
    // Clears the volume state and open handles; each install registers a new set of functions.
    g_vol = fake_volume{};
    g_open.clear();
    g_file_functions[F_Open] = fake_firmware_add_function(file_open);
    g_file_functions[F_Close] = fake_firmware_add_function(file_close);
    g_file_functions[F_Read] = fake_firmware_add_function(file_read);
    g_file_functions[F_GetInfo] = fake_firmware_add_function(file_get_info);
    for (unsigned m : {F_Delete, F_Write, F_GetPosition, F_SetPosition, F_SetInfo, F_Flush})
        g_file_functions[m] = fake_firmware_add_function(unsupported);

    // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: u64 revision, OpenVolume.
    g_vol.file_system = fake_firmware_alloc_record(16);
    put_u64(g_vol.file_system, 0x00010000);
    put_word(g_vol.file_system + 8, fake_firmware_add_function(open_volume));
    fake_firmware_install_protocol(FAKE_DEVICE_HANDLE, SIMPLE_FILE_SYSTEM, g_vol.file_system);

    u64 options_at = 0;
    if (!options.empty()) {
        // At an odd address: nothing may assume the text is aligned.
        options_at = fake_firmware_alloc_record(options.size() + 1) + 1;
        std::memcpy(mem(options_at, options.size()), options.data(), options.size());
    }
    // At least one byte is allocated, so ImageBase is a real address even for an empty image.
    u64 image_at = fake_firmware_alloc_record(image.size() ? image.size() : 1);
    if (!image.empty())
        std::memcpy(mem(image_at, image.size()), image.data(), image.size());

    // EFI_LOADED_IMAGE_PROTOCOL: Revision (u32, a word), ParentHandle,
    // SystemTable, DeviceHandle, FilePath, Reserved, LoadOptionsSize (u32,
    // a word), LoadOptions, ImageBase, ImageSize (u64), types, Unload.
    u64 rec = fake_firmware_alloc_record(16 * 8);
    // Field offsets are counted in words, so each field moves with the firmware width;
    // ParentHandle, FilePath and Reserved are not written here.
    u64 w = word();
    put_u32(rec, 0x1000);
    put_word(rec + 2 * w, fake_firmware_state().system_table);
    put_word(rec + 3 * w, FAKE_DEVICE_HANDLE);
    // LoadOptionsSize counts bytes, so odd sizes from raw option bytes pass through unchanged.
    put_u32(rec + 6 * w, (u32)options.size());
    put_word(rec + 7 * w, options_at);
    put_word(rec + 8 * w, image_at);
    // ImageSize is written as a u64 in both widths.
    put_u64(rec + 9 * w, image.size());
    g_vol.loaded_image = rec;
    fake_firmware_install_protocol(FAKE_FIRMWARE_IMAGE_HANDLE, LOADED_IMAGE, rec);
}

void fake_volume_add_file(const std::u16string& path, std::vector<u8> data)
{
    // Adding an existing path replaces its data and makes it a file.
    g_vol.files[path] = fake_volume_file{std::move(data), false};
}

// Replaces any entry of the same path with an empty directory.
void fake_volume_add_directory(const std::u16string& path) { g_vol.files[path] = fake_volume_file{{}, true}; }
