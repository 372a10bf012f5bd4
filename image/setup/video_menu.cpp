// The mode menu and the keyboard and clock input it waits on.
#include "image/setup/bios.h"
#include "image/setup/format.h"
#include "image/setup/tty.h"
#include "image/setup/video.h"

namespace {

constexpr u32 EFLAGS_ZF = 0x40;
constexpr int KEY_BACKSPACE = 0x08, KEY_ENTER = 0x0d, KEY_SPACE = 0x20, BELL = 0x07;
constexpr int LINE_MAX = 4;
constexpr int TIMEOUT_SECONDS = 30;
// "scan" read as a number in the menu's digits (letters past 'f' go on
// counting: s = 28, c = 12, a = 10, n = 23).
constexpr u32 SCAN_WORD = 0x1ccb7;

// Press Enter, space, or nothing: true when the modes are to be listed.
bool wants_listing()
{
    puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    flush_keys();
    for (;;) {
        int key = read_key_timeout();
        // Time-out (0) and space skip the listing; any other key rings the bell and waits again.
        if (key == 0 || key == KEY_SPACE)
            return false;
        if (key == KEY_ENTER)
            return true;
        putchar(BELL);
    }
}

void list_modes()
{
    int total = 0;
    for (const video_driver& d : video_drivers)
        total += d.mode_count;
    // Twenty modes or more are shown three to a line.
    int columns = total >= 20 ? 3 : 1;
    for (int c = 0; c < columns; c++)
        puts("Mode: Resolution:  Type: ");
    putchar('\n');

    char position = '0';
    int column = 0;
    for (const video_driver& d : video_drivers) {
        for (int i = 0; i < d.mode_count; i++) {
            const video_mode_entry& e = d.modes[i];
            if (!e.x || !e.y)
                continue;
            // A mode without its own number is shown as rows*256+columns, the value set_video_mode
            // also accepts: 80 x 25 shows 1950.
            u32 id = e.mode ? e.mode : (u32)e.y * 256 + e.x;
            char tail[16];
            // Graphics modes show height and depth, as 600x16; text modes show only the rows.
            if (e.depth)
                sprintf(tail, "%dx%d", e.y, e.depth);
            else
                sprintf(tail, "%d", e.y);
            printf("%c %03X %4dx%-7s %-6s", position, id, e.x, tail, d.name);
            if (++column == columns) {
                putchar('\n');
                column = 0;
            }
            // Positions run 0-9, then a-z. Later modes get a blank and can be chosen only by
            // number.
            if (position == '9')
                position = 'a';
            else if (position == 'z' || position == ' ')
                position = ' ';
            else
                position++;
        }
    }
    if (column)
        putchar('\n');
}

bool is_line_character(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The typed word as a number: every letter counts as a digit 10 and up.
u32 read_mode_word()
{
    puts("Enter a video mode or \"scan\" to scan for additional modes: ");
    char line[LINE_MAX];
    int length = 0;
    for (;;) {
        int key = read_key();
        if (key == KEY_BACKSPACE) {
            if (length) {
                puts("\b \b");
                length--;
            }
        } else if (is_line_character(key)) {
            // At most four characters are kept; further ones are ignored without echo.
            if (length < LINE_MAX) {
                line[length++] = (char)key;
                putchar(key);
            }
        } else if (key == KEY_ENTER) {
            putchar('\n');
            break;
        }
    }
    // An empty line keeps the current mode.
    if (!length)
        return VIDEO_MODE_CURRENT;
    u32 value = 0;
    for (int i = 0; i < length; i++) {
        // OR-ing 0x20 folds capitals to lower case and leaves digits unchanged. Each character
        // then counts as a base-16 digit worth 0-35, so a lone 'b' gives 11, position b in the
        // listing, and "f00" gives 0x0f00.
        char c = (char)(line[i] | 0x20);
        value = value * 16 + (u32)(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

}  // namespace

int key_available()
{
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x01;
    bios_int_call(0x16, &in, &out);
    // INT 16h AH=01h clears ZF when a key waits.
    return !(out.eflags & EFLAGS_ZF);
}

int read_key()
{
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x00;
    bios_int_call(0x16, &in, &out);
    return out.al;
}

void flush_keys()
{
    while (key_available())
        read_key();
}

u8 rtc_seconds()
{
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x02;
    bios_int_call(0x1a, &in, &out);
    return out.dh;
}

int read_key_timeout()
{
    u8 last = rtc_seconds();
    int budget = TIMEOUT_SECONDS;
    for (;;) {
        if (key_available())
            return read_key();
        u8 s = rtc_seconds();
        // Counts changes of the clock's seconds rather than their value, so the wait lasts about
        // 30 seconds whatever the reading's format.
        if (s != last && --budget == 0)
            return 0;
        last = s;
    }
}

u16 video_mode_menu()
{
    if (!wants_listing())
        return VIDEO_MODE_CURRENT;
    for (;;) {
        list_modes();
        u32 value = read_mode_word();
        if (value != SCAN_WORD)
            return (u16)value;
        // Scan probes the unsafe drivers once and then lists again; a second scan finds them
        // already probed.
        probe_video_cards(1);
    }
}
