// Both command-line scanners against a model that splits the window's text
// into words.  The window is 64 KiB of host memory followed by a page that
// faults on any access; some inputs leave no terminator in the whole window,
// so a read past its end crashes the run.  The value buffer is exactly
// bufsize bytes long, so ASan reports a write past it.
//
// The window stays mapped and holds spaces between runs: each input writes
// only its own bytes and puts the spaces back afterwards, so an input costs
// what it writes, not 64 KiB.  A window without terminator holds the line at
// its start and again ending on its last byte, spaces between: the last
// match wins across the whole window, and the words at the very end (a
// match cut off by the window's end, a value running into it) meet the
// guard page.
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
        std::memset(p, ' ', WINDOW);
        return static_cast<u8*>(p);
    }();
    return window;
}

struct word {
    size_t start;  // offset from the address
    size_t len;
    bool ended;  // a byte after it (separator or terminator) lies in the window
};

u32 input_hash(const u8* data, size_t size)
{
    u32 h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 16777619u;
    return h;
}

// The byte ranges the current input wrote; everything else holds spaces.
struct written {
    size_t start, len;
};
written dirty[3];
size_t dirty_count;

void write_bytes(u8* window, size_t start, const void* bytes, size_t len)
{
    std::memcpy(window + start, bytes, len);
    dirty[dirty_count++] = {start, len};
}

void restore_spaces(u8* window)
{
    for (size_t i = 0; i < dirty_count; i++)
        std::memset(window + dirty[i].start, ' ', dirty[i].len);
    dirty_count = 0;
}

// Words of text[0, limit); the bytes of [gap, gap_end) are known to be
// spaces and are stepped over.
void split_words(const u8* text, size_t limit, size_t gap, size_t gap_end, std::vector<word>* words)
{
    words->clear();
    size_t i = 0;
    while (i < limit && text[i]) {
        if (text[i] <= ' ') {
            i = i == gap ? gap_end : i + 1;
            continue;
        }
        size_t start = i;
        while (i < limit && text[i] > ' ')
            i++;
        words->push_back({start, i - start, i < limit});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 3)
        return 0;
    const unsigned lead = data[0] & 0xf;
    // One input in 64 leaves no terminator, and each such run scans 64 KiB
    // twice.  The choice hangs on a hash of the whole input, so the same
    // input always takes the same form, while mutation cannot steer most of
    // the runs into the slow form (a header bit could, since those runs
    // reach more loop counts).
    const bool fill = (input_hash(data, size) & 63) == 0;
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
    restore_spaces(window);
    const size_t room = WINDOW - lead;
    size_t gap = room, gap_end = room;  // no gap
    if (fill) {
        // No terminator anywhere: the line at the start and ending on the
        // window's last byte ('a' for an empty line).
        static const u8 a = 'a';
        const u8* body = line_len ? line : &a;
        size_t len = line_len ? (line_len < room ? line_len : room) : 1;
        size_t tail = room - len;
        size_t head = len < tail ? len : tail;
        write_bytes(window, lead + tail, body, len);
        if (head)
            write_bytes(window, lead, body, head);
        gap = head;
        gap_end = tail;
    } else {
        size_t n = line_len < room ? line_len : room;
        write_bytes(window, lead, line, n);
        if (n < room) {
            static const u8 nul = 0;
            write_bytes(window, lead + n, &nul, 1);
        }
    }
    const u64 address = reinterpret_cast<uintptr_t>(window) + lead;
    static std::vector<word> words;
    split_words(window + lead, room, gap, gap_end, &words);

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
