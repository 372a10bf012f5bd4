// The two texts the stub takes from the firmware before anything else:
// the UTF-16 load options and the "initrd=" names in the converted line.
//
// Conversion: the measured size bounds what is written (into a buffer of
// exactly that size, so ASan sees any overrun), the output is well-formed
// UTF-8 without encoded surrogates, and decoding it gives back the units
// taken, with U+FFFD for each unpaired surrogate.
// Names: the count equals the names the walk finds, every name lies inside
// the line and ends at a NUL, space or line feed, the walk always moves on,
// and the UTF-16 copy is the name's first 256 bytes widened.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "uefi_stub/text/option_files.h"
#include "uefi_stub/text/utf16_to_utf8.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Decodes well-formed UTF-8 into code points; aborts on anything else.
std::vector<u32> decode_utf8(const u8* p, size_t n)
{
    std::vector<u32> out;
    size_t i = 0;
    while (i < n) {
        u8 b = p[i];
        u32 cp;
        size_t len;
        if (b < 0x80) { cp = b; len = 1; }
        else if ((b & 0xe0) == 0xc0) { cp = b & 0x1f; len = 2; }
        else if ((b & 0xf0) == 0xe0) { cp = b & 0x0f; len = 3; }
        else if ((b & 0xf8) == 0xf0) { cp = b & 0x07; len = 4; }
        else { std::abort(); }
        check(i + len <= n);
        for (size_t k = 1; k < len; k++) {
            check((p[i + k] & 0xc0) == 0x80);
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // Shortest form only, no surrogates, nothing past U+10FFFF.
        static const u32 min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
        check(cp >= min_for_len[len]);
        check(cp < 0xd800 || cp > 0xdfff);
        check(cp <= 0x10ffff);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// What the units should decode to.
std::vector<u32> expected_points(const std::vector<u16>& units)
{
    std::vector<u32> out;
    for (size_t i = 0; i < units.size(); i++) {
        u16 u = units[i];
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
            out.push_back(0x10000 + ((u32)(u - 0xd800) << 10) + (units[i + 1] - 0xdc00));
            i++;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            out.push_back(0xfffd);
        } else {
            out.push_back(u);
        }
    }
    return out;
}

void fuzz_conversion(const u8* data, size_t size)
{
    u64 units = size / 2;
    utf16_measure_result m = utf16_measure(data, units);
    check(m.taken <= units);
    std::vector<u16> taken(m.taken);
    for (u64 i = 0; i < m.taken; i++) {
        taken[i] = (u16)(data[2 * i] | (data[2 * i + 1] << 8));
        check(taken[i] != 0 && taken[i] != '\n');
    }
    if (m.taken < units) {
        u16 stop = (u16)(data[2 * m.taken] | (data[2 * m.taken + 1] << 8));
        check(stop == 0 || stop == '\n');
    }
    std::vector<u8> out(m.size);
    u64 written = utf16_to_utf8(data, m.taken, out.data());
    check(written + 1 <= m.size);
    check(out[written] == 0);
    check(std::memchr(out.data(), 0, written) == nullptr);
    check(decode_utf8(out.data(), written) == expected_points(taken));
}

void fuzz_names(const u8* data, size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size);  // NUL-terminated by the string
    const char* begin = line.c_str();
    const char* end = begin + std::strlen(begin);
    u64 found = 0;
    option_file_name f;
    for (const char* p = begin; option_file_next(p, "initrd=", &f); p = f.next) {
        check(f.next > p);
        check(f.name >= begin && f.name + f.length <= end);
        check(f.next == f.name + f.length);
        char stop = *f.next;
        check(stop == 0 || stop == ' ' || stop == '\n');
        for (u64 i = 0; i < f.length; i++)
            check(f.name[i] != ' ' && f.name[i] != '\n');
        u16 name[OPTION_FILE_NAME_MAX + 1];
        u64 n = option_file_name_utf16(f, name);
        check(n == (f.length < OPTION_FILE_NAME_MAX ? f.length : OPTION_FILE_NAME_MAX));
        check(name[n] == 0);
        for (u64 i = 0; i < n; i++) {
            char c = f.name[i] == '/' ? '\\' : f.name[i];
            check(name[i] == (u16)(s16)(s8)c);
        }
        found++;
        check(found <= size);
    }
    check(option_files_count(begin, "initrd=") == found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the routine; the rest is its input.
    if (data[0] & 1)
        fuzz_conversion(data + 1, size - 1);
    else
        fuzz_names(data + 1, size - 1);
    return 0;
}
