#include "decompressor/cmdline_window.h"

namespace {

enum class scan_state : u8 { word_start, word_compare, word_skip, value_copy };

inline bool separates_words(u8 c) { return c <= ' '; }

}  // namespace

int cmdline_scan_value(u64 address, const char* option, char* buffer, int bufsize)
{
    cmdline_window w;
    if (!cmdline_window_open(address, &w))
        return -1;

    scan_state state = scan_state::word_start;
    const char* o = option;
    char* out = buffer;
    int len = -1;
    for (u32 off = w.first; off < CMDLINE_WINDOW_END; off++) {
        u8 c = cmdline_window_byte(w, (u16)off);
        if (c == 0)
            break;
        switch (state) {
        case scan_state::word_start:
            if (separates_words(c))
                break;
            o = option;
            state = scan_state::word_compare;
            [[fallthrough]];
        case scan_state::word_compare:
            if (c == '=' && *o == 0) {
                // Every match starts over: the last one wins.
                len = 0;
                out = buffer;
                state = scan_state::value_copy;
            } else if (separates_words(c)) {
                state = scan_state::word_start;
            } else if (c == (u8)*o) {
                o++;
            } else {
                state = scan_state::word_skip;
            }
            break;
        case scan_state::word_skip:
            if (separates_words(c))
                state = scan_state::word_start;
            break;
        case scan_state::value_copy:
            if (separates_words(c)) {
                state = scan_state::word_start;
                break;
            }
            // The whole length is counted even when the buffer is full.
            if (len + 1 < bufsize)
                *out++ = (char)c;
            len++;
            break;
        }
    }
    if (bufsize > 0)
        *out = 0;
    return len;
}

int cmdline_scan_flag(u64 address, const char* option)
{
    cmdline_window w;
    if (!cmdline_window_open(address, &w))
        return -1;

    scan_state state = scan_state::word_start;
    const char* o = option;
    int word_pos = 0;
    for (u32 off = w.first; off < CMDLINE_WINDOW_END; off++) {
        u8 c = cmdline_window_byte(w, (u16)off);
        int pos = (int)(off - w.first) + 1;
        switch (state) {
        case scan_state::word_start:
            if (c == 0)
                return 0;
            if (separates_words(c))
                break;
            word_pos = pos;
            o = option;
            state = scan_state::word_compare;
            [[fallthrough]];
        case scan_state::word_compare:
            if (*o == 0) {
                // The whole option matched: only a word that ends here counts.
                if (separates_words(c))
                    return word_pos;
                state = scan_state::word_skip;
            } else if (c == 0) {
                return 0;
            } else if (separates_words(c)) {
                // The word ended before the option did.  Its separator must
                // not be swallowed by word skip, or the next word would be
                // skipped unread: "no nokaslr" would miss "nokaslr".
                state = scan_state::word_start;
            } else if (c == (u8)*o) {
                o++;
            } else {
                state = scan_state::word_skip;
            }
            break;
        case scan_state::word_skip:
        case scan_state::value_copy:
            if (c == 0)
                return 0;
            if (separates_words(c))
                state = scan_state::word_start;
            break;
        }
    }
    // The window ended inside the text; a word running up to its last byte
    // is not known to end there.
    return 0;
}
