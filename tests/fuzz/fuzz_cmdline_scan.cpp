// Both command-line scanners against a model that splits the window's text
// into words.  The window is 64 KiB of host memory followed by a page that
// faults on any access; some inputs fill the whole window without a
// terminator, so a read past its end crashes the run.  The value buffer is
// exactly bufsize bytes long, so ASan reports a write past it.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decompressor/cmdline.h"
#include "hw/fake/fake_hw.h"

namespace {

constexpr size_t WINDOW = 0x10000;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

u8* guarded_window()
{
    static u8* window = [] {
        void* p = mmap(nullptr, WINDOW + 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED || mprotect(static_cast<u8*>(p) + WINDOW, 0x1000, PROT_NONE) != 0)
            std::abort();
        return static_cast<u8*>(p);
    }();
    return window;
}

struct word {
    size_t start;  // offset from the address
    size_t len;
    bool ended;  // a byte after it (separator or terminator) lies in the window
};

std::vector<word> split_words(const u8* text, size_t limit)
{
    std::vector<word> words;
    size_t i = 0;
    while (i < limit && text[i]) {
        if (text[i] <= ' ') {
            i++;
            continue;
        }
        size_t start = i;
        while (i < limit && text[i] > ' ')
            i++;
        words.push_back({start, i - start, i < limit});
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 3)
        return 0;
    const unsigned lead = data[0] & 0xf;
    // One input in 64 fills the whole window: each such run scans 64 KiB.
    const bool fill = (data[0] & 0xf0) == 0xf0 && (data[1] & 0xc0) == 0xc0;
    const int bufsize = (data[1] & 0x3f) % 24;
    const size_t optlen = data[2] % 12;
    data += 3;
    size -= 3;
    if (optlen > size)
        return 0;
    std::string option((const char*)data, optlen);
    option = option.c_str();  // an option is a C string: it ends at a zero byte
    const u8* line = data + optlen;
    const size_t line_len = size - optlen;

    u8* window = guarded_window();
    const size_t room = WINDOW - lead;
    if (fill) {
        // The line over and over up to the window's last byte.
        for (size_t i = 0; i < room; i++)
            window[lead + i] = line_len ? line[i % line_len] : 'a';
    } else {
        size_t n = line_len < room ? line_len : room;
        std::memcpy(window + lead, line, n);
        if (n < room)
            window[lead + n] = 0;
    }
    const u64 address = reinterpret_cast<uintptr_t>(window) + lead;
    const std::vector<word> words = split_words(window + lead, room);

    const u8* text = window + lead;
    auto word_is = [&](const word& w, const std::string& s) {
        return w.len == s.size() && std::memcmp(text + w.start, s.data(), s.size()) == 0;
    };
    auto word_begins = [&](const word& w, const std::string& s) {
        return w.len >= s.size() && std::memcmp(text + w.start, s.data(), s.size()) == 0;
    };

    // Flag: the first word equal to the option that is known to end.
    int want_flag = 0;
    for (const auto& w : words)
        if (!option.empty() && word_is(w, option) && w.ended) {
            want_flag = (int)w.start + 1;
            break;
        }
    check(cmdline_scan_flag(address, option.c_str()) == want_flag);

    // Value: the last word that begins with option and "=".
    const std::string key = option + "=";
    int want_len = -1;
    const u8* value = nullptr;
    for (const auto& w : words)
        if (word_begins(w, key)) {
            value = text + w.start + key.size();
            want_len = (int)(w.len - key.size());
        }
    std::vector<char> buffer(bufsize ? bufsize : 1, '#');
    char* buf = bufsize ? buffer.data() : nullptr;
    check(cmdline_scan_value(address, option.c_str(), buf, bufsize) == want_len);
    if (bufsize) {
        size_t kept = want_len < 0 ? 0 : (size_t)want_len < (size_t)bufsize - 1 ? (size_t)want_len : (size_t)bufsize - 1;
        check((kept == 0 || std::memcmp(buf, value, kept) == 0) && buf[kept] == 0);
    }
    return 0;
}
