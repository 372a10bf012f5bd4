/*
 * Finds each file name that follows an option text on the command line: the text is matched
 * anywhere, leading slashes are skipped, and the name runs to a NUL, space or line feed. Counting
 * restarts each search at `next`, so it ends because the option text is never empty.
 */
#include "uefi_stub/text/option_files.h"

#include "decompressor/string.h"

namespace {

bool ends_name(char c) { return c == 0 || c == ' ' || c == '\n'; }

}  // namespace

bool option_file_next(const char* from, const char* option, option_file_name* out)
{
    // An empty option text would match in place for ever.
    if (!*option)
        return false;
    const char* p = strstr(from, option);
    if (!p)
        return false;
    p += strlen(option);
    while (*p == '/' || *p == '\\')
        p++;
    const char* end = p;
    while (!ends_name(*end))
        end++;
    *out = option_file_name{p, (u64)(end - p), end};
    return true;
}

u64 option_files_count(const char* line, const char* option)
{
    u64 n = 0;
    option_file_name f;
    for (const char* p = line; option_file_next(p, option, &f); p = f.next)
        n++;
    return n;
}

u64 option_file_name_utf16(const option_file_name& f, u16 out[OPTION_FILE_NAME_MAX + 1])
{
    u64 n = f.length < OPTION_FILE_NAME_MAX ? f.length : OPTION_FILE_NAME_MAX;
    for (u64 i = 0; i < n; i++) {
        char c = f.name[i] == '/' ? '\\' : f.name[i];
        // Sign extension turns byte 0xE9 into unit 0xFFE9.
        out[i] = (u16)(s16)(s8)c;
    }
    out[n] = 0;
    return n;
}
