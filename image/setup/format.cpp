#include "image/setup/format.h"

#include "decompressor/string.h"

const char number_digits[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

namespace {

// Widths and precisions are held below this, whatever the format or a '*'
// argument asks: the field arithmetic below then never overflows an int.
// Nothing the setup prints comes near it.
constexpr int FORMAT_FIELD_MAX = 0x3fffffff;

// printf hands the console pieces of this size (with the NUL).  An old
// loader leaves the setup only 1 KiB of stack.
constexpr int PRINTF_CHUNK = 32;

// Digits of a 32-bit value in base 8, the longest form.
constexpr int NUMBER_DIGITS_MAX = 11;

// Where formatted bytes go: straight into the caller's buffer (sprintf), or
// into a small chunk that goes to puts whenever it fills (printf).
struct format_out {
    char* pos;
    char* chunk;      // printf: the chunk
    char* chunk_end;  // printf: its last byte, kept for the NUL; sprintf: null
    u32 count;        // bytes formatted so far
    bool ended;       // printf: a NUL was formatted
};

void flush(format_out* o)
{
    if (o->pos != o->chunk) {
        *o->pos = 0;
        puts(o->chunk);
        o->pos = o->chunk;
    }
}

void emit(format_out* o, char c)
{
    o->count++;
    if (!o->chunk_end) {
        *o->pos++ = c;
        return;
    }
    // Formatting the whole message and then printing it would stop the
    // output at a formatted NUL (a "%c" of 0); so does the piecewise form.
    if (o->ended)
        return;
    if (c == 0) {
        flush(o);
        o->ended = true;
        return;
    }
    *o->pos++ = c;
    if (o->pos == o->chunk_end)
        flush(o);
}

void emit_repeated(format_out* o, char c, int n)
{
    for (; n > 0; n--)
        emit(o, c);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits, held at FORMAT_FIELD_MAX.
int read_field(const char** s)
{
    int v = 0;
    for (; is_digit(**s); (*s)++) {
        int d = **s - '0';
        v = v > (FORMAT_FIELD_MAX - d) / 10 ? FORMAT_FIELD_MAX : v * 10 + d;
    }
    return v;
}

// Any negative field means none, like -1.
int held_field(int v) { return v > FORMAT_FIELD_MAX ? FORMAT_FIELD_MAX : v < -1 ? -1 : v; }

void put_number(format_out* o, u32 num, int base, int size, int precision, u32 type)
{
    // Only the three bases exist; anything else would divide by 0 or index
    // past the digits.
    if (base != 8 && base != 16)
        base = 10;
    const char locase = (char)(type & FORMAT_SMALL);
    if (type & FORMAT_LEFT)
        type &= ~FORMAT_ZEROPAD;
    const char pad = (type & FORMAT_ZEROPAD) ? '0' : ' ';

    char sign = 0;
    if (type & FORMAT_SIGN) {
        if ((s32)num < 0) {
            sign = '-';
            num = 0u - num;  // also right for -2^31
        } else if (type & FORMAT_PLUS) {
            sign = '+';
        } else if (type & FORMAT_SPACE) {
            sign = ' ';
        }
        if (sign)
            size--;
    }
    if (type & FORMAT_SPECIAL)
        size -= base == 16 ? 2 : base == 8 ? 1 : 0;

    char digits[NUMBER_DIGITS_MAX];
    int n = 0;
    if (num == 0)
        digits[n++] = '0';
    while (num != 0) {
        digits[n++] = (char)(number_digits[num % (u32)base] | locase);
        num /= (u32)base;
    }

    if (precision < n)
        precision = n;
    size -= precision;
    if (!(type & (FORMAT_ZEROPAD | FORMAT_LEFT))) {
        emit_repeated(o, ' ', size);
        size = 0;
    }
    if (sign)
        emit(o, sign);
    if (type & FORMAT_SPECIAL) {
        if (base == 8) {
            emit(o, '0');
        } else if (base == 16) {
            emit(o, '0');
            emit(o, (char)('X' | locase));
        }
    }
    if (!(type & FORMAT_LEFT)) {
        emit_repeated(o, pad, size);
        size = 0;
    }
    emit_repeated(o, '0', precision - n);
    while (n > 0)
        emit(o, digits[--n]);
    emit_repeated(o, ' ', size);
}

void format_to(format_out* o, const char* fmt, __builtin_va_list args)
{
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            emit(o, *fmt);
            continue;
        }

        u32 flags = 0;
        for (bool more = true; more;) {
            switch (*++fmt) {
            case '-': flags |= FORMAT_LEFT; break;
            case '+': flags |= FORMAT_PLUS; break;
            case ' ': flags |= FORMAT_SPACE; break;
            case '#': flags |= FORMAT_SPECIAL; break;
            case '0': flags |= FORMAT_ZEROPAD; break;
            default: more = false; break;
            }
        }

        int width = -1;
        if (is_digit(*fmt)) {
            width = read_field(&fmt);
        } else if (*fmt == '*') {
            fmt++;
            int w = __builtin_va_arg(args, int);
            if (w < 0) {
                // The magnitude, without negating INT_MIN.
                u32 magnitude = 0u - (u32)w;
                w = magnitude > (u32)FORMAT_FIELD_MAX ? FORMAT_FIELD_MAX : (int)magnitude;
                flags |= FORMAT_LEFT;
            }
            width = held_field(w);
        }

        int precision = -1;
        if (*fmt == '.') {
            fmt++;
            precision = 0;
            if (is_digit(*fmt)) {
                precision = read_field(&fmt);
            } else if (*fmt == '*') {
                fmt++;
                precision = held_field(__builtin_va_arg(args, int));
            }
            if (precision < 0)
                precision = 0;
        }

        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L')
            qualifier = *fmt++;

        int base = 10;
        switch (*fmt) {
        case 'c': {
            if (!(flags & FORMAT_LEFT))
                emit_repeated(o, ' ', width - 1);
            emit(o, (char)(u8)__builtin_va_arg(args, int));
            if (flags & FORMAT_LEFT)
                emit_repeated(o, ' ', width - 1);
            continue;
        }
        case 's': {
            const char* s = __builtin_va_arg(args, const char*);
            int len = (int)strnlen(s, precision < 0 ? (size_t)-1 : (size_t)precision);
            if (!(flags & FORMAT_LEFT))
                emit_repeated(o, ' ', width - len);
            for (int i = 0; i < len; i++)
                emit(o, s[i]);
            if (flags & FORMAT_LEFT)
                emit_repeated(o, ' ', width - len);
            continue;
        }
        case 'p':
            if (width == -1) {
                width = 8;
                flags |= FORMAT_ZEROPAD;
            }
            put_number(o, (u32)(uintptr_t)__builtin_va_arg(args, void*), 16, width, precision, flags);
            continue;
        case 'n':
            *__builtin_va_arg(args, int*) = (int)o->count;
            continue;
        case '%':
            emit(o, '%');
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= FORMAT_SMALL;
            [[fallthrough]];
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= FORMAT_SIGN;
            break;
        case 'u':
            break;
        default:
            emit(o, '%');
            if (*fmt)
                emit(o, *fmt);
            else
                fmt--;  // the format ends here
            continue;
        }

        u32 num = __builtin_va_arg(args, u32);
        if (qualifier == 'h')
            num = (flags & FORMAT_SIGN) ? (u32)(s32)(s16)num : (u32)(u16)num;
        put_number(o, num, base, width, precision, flags);
    }
}

}  // namespace

char* format_number(char* out, u32 value, int base, int width, int precision, u32 flags)
{
    format_out o{out, nullptr, nullptr, 0, false};
    put_number(&o, value, base, held_field(width), held_field(precision), flags);
    return o.pos;
}

int vsprintf(char* buffer, const char* format, __builtin_va_list args)
{
    format_out o{buffer, nullptr, nullptr, 0, false};
    format_to(&o, format, args);
    *o.pos = 0;
    return (int)o.count;
}

int sprintf(char* buffer, const char* format, ...)
{
    __builtin_va_list args;
    __builtin_va_start(args, format);
    int n = vsprintf(buffer, format, args);
    __builtin_va_end(args);
    return n;
}

int printf(const char* format, ...)
{
    char chunk[PRINTF_CHUNK];
    format_out o{chunk, chunk, chunk + PRINTF_CHUNK - 1, 0, false};
    __builtin_va_list args;
    __builtin_va_start(args, format);
    format_to(&o, format, args);
    __builtin_va_end(args);
    flush(&o);
    return (int)o.count;
}
