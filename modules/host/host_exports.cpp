// The export table.  Modules are built for the small code model, so every
// address they reach must lie in the low 2 GiB: exported functions get a jump
// slot there, and exported data lives there.  `this_cpu_off` is the one
// per-CPU export; its value is its offset inside each per-CPU area.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <new>

#include "modules/host/host_internal.h"
#include "modules/host/host_percpu_layout.h"

namespace {

// Each exported function gets one 16-byte slot, and write_jump_slot fills exactly that many bytes,
// so slot i starts at low_arena + i * 16.
constexpr size_t JUMP_SLOT_SIZE = 16;
constexpr size_t PAGE = 4096;

// movabs $target, %r11; jmp *%r11 (r11 carries no argument in the ABI)
void write_jump_slot(unsigned char *slot, const void *target) {
    // The full 64-bit target is stored in the slot, so only the slot has to lie in low memory; the
    // host function it reaches need not.
    const unsigned long address = reinterpret_cast<unsigned long>(target);
    slot[0] = 0x49;
    slot[1] = 0xbb;
    memcpy(slot + 2, &address, 8);
    slot[10] = 0x41;
    slot[11] = 0xff;
    slot[12] = 0xe3;
    slot[13] = slot[14] = slot[15] = 0xcc;
}

// Rounds cursor up to a multiple of align, which must be a power of two, returns that address and
// moves cursor past size bytes; e.g. a cursor ending in 0x1003 with align 8 yields the address
// ending in 0x1008. No bound is checked here.
void *place_bytes(unsigned char *&cursor, size_t size, size_t align) {
    cursor = reinterpret_cast<unsigned char *>(
        (reinterpret_cast<unsigned long>(cursor) + align - 1) & ~(align - 1));
    void *object = cursor;
    cursor += size;
    return object;
}

template <typename T>
T *place(unsigned char *&cursor) {
    // Placement new with value-initialisation: the object is properly constructed, which
    // rw_semaphore's shared_mutex needs, and plain types start at zero.
    return new (place_bytes(cursor, sizeof(T), alignof(T))) T();
}

int param_set_int(const char *val, const kernel_param *kp);
int param_get_int(char *buffer, const kernel_param *kp);

}  // namespace

int host_exports_init() {
    // Both arrays expand the same HOST_FUNCTION_EXPORTS list, so functions[i] and
    // function_names[i] always describe the same export.
    const void *functions[] = {
#define HOST_FUNCTION_ADDRESS(ret, name, params) reinterpret_cast<const void *>(&name),
        HOST_FUNCTION_EXPORTS(HOST_FUNCTION_ADDRESS)
#undef HOST_FUNCTION_ADDRESS
    };
    const char *function_names[] = {
#define HOST_FUNCTION_NAME(ret, name, params) #name,
        HOST_FUNCTION_EXPORTS(HOST_FUNCTION_NAME)
#undef HOST_FUNCTION_NAME
    };
    constexpr size_t function_count = sizeof(functions) / sizeof(functions[0]);
    // Slots are rounded up to whole pages so that the mprotect below covers slots only; e.g. 300
    // functions take 4800 bytes, rounded to 8192. One more page follows for the exported data.
    const size_t slots_size = (function_count * JUMP_SLOT_SIZE + PAGE - 1) & ~(PAGE - 1);
    host->low_arena_size = slots_size + PAGE;
    // MAP_32BIT keeps the arena in the low 2 GiB. On failure nothing is recorded, so fini returns
    // at once.
    void *arena = mmap(nullptr, host->low_arena_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (arena == MAP_FAILED) return -ENOMEM;
    host->low_arena = static_cast<unsigned char *>(arena);

    for (size_t i = 0; i < function_count; ++i) {
        unsigned char *slot = host->low_arena + i * JUMP_SLOT_SIZE;
        write_jump_slot(slot, functions[i]);
        // The export's value is the slot address, not the host function's own address, so a
        // module's 32-bit reference can reach it.
        host->exports.push_back({function_names[i], host_symbol_crc(function_names[i]),
                                 reinterpret_cast<unsigned long>(slot)});
    }
    // Slots are written while the arena is writable and only then made read-and-execute; the data
    // page after them stays writable. On failure the arena stays recorded, so host_exports_fini
    // still unmaps it.
    if (mprotect(host->low_arena, slots_size, PROT_READ | PROT_EXEC)) return -ENOMEM;

    unsigned char *cursor = host->low_arena + slots_size;
    host->pernet_ops_rwsem = place<rw_semaphore>(cursor);
    host->per_cpu_offset = static_cast<unsigned long *>(
        place_bytes(cursor, sizeof(per_cpu_offset_table), alignof(per_cpu_offset_table)));
    host->cpu_possible_mask = place<cpumask>(cursor);
    host->nr_cpu_ids = place<unsigned>(cursor);
    host->param_ops_int = place<kernel_param_ops>(cursor);
    // Modules' integer parameters must name this ops record, because set_parameters in the loader
    // rejects any other ops.
    host->param_ops_int->set = param_set_int;
    host->param_ops_int->get = param_get_int;

    const auto data = [](const char *name, unsigned long value) {
        host->exports.push_back({name, host_symbol_crc(name), value});
    };
    data("pernet_ops_rwsem", reinterpret_cast<unsigned long>(host->pernet_ops_rwsem));
    data("this_cpu_off", PERCPU_THIS_CPU_OFF);
    data("__per_cpu_offset", reinterpret_cast<unsigned long>(host->per_cpu_offset));
    data("__cpu_possible_mask", reinterpret_cast<unsigned long>(host->cpu_possible_mask));
    data("nr_cpu_ids", reinterpret_cast<unsigned long>(host->nr_cpu_ids));
    data("param_ops_int", reinterpret_cast<unsigned long>(host->param_ops_int));
    return 0;
}

void host_exports_fini() {
    if (!host->low_arena) return;
    // The rwsem was built with placement new, so its destructor runs by hand before the memory
    // under it is unmapped.
    if (host->pernet_ops_rwsem) host->pernet_ops_rwsem->~rw_semaphore();
    munmap(host->low_arena, host->low_arena_size);
    host->low_arena = nullptr;
    host->exports.clear();
}

const host_export *host_find_export(const char *name) {
    // Linear search that returns the first match. Function exports are pushed before data exports.
    for (const host_export &e : host->exports)
        if (strcmp(e.name, name) == 0) return &e;
    return nullptr;
}

// Exported so that the module-interface version check has one to compare;
// nothing calls it.
extern "C" void module_layout(void) {}

namespace {

// The host's integer parser: optional sign, then a number in base 16 ("0x"),
// 8 (leading "0") or 10, with at most one trailing newline.
int kstrtoint(const char *s, int *result) {
    // Worked cases: "-0x80000000" reaches value 0x80000000, passes both range checks and yields
    // INT_MIN; "0x80000000" without a sign fails the last check with -ERANGE; "08" picks base 8
    // and fails with -EINVAL at the digit 8; a lone "0" stays in base 10 because s[1] is the
    // terminator.
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    unsigned base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (s[0] == '0' && s[1]) {
        base = 8;
    }
    unsigned long long value = 0;
    const char *digits = s;
    for (;; ++s) {
        unsigned digit;
        if (*s >= '0' && *s <= '9') digit = *s - '0';
        else if (*s >= 'a' && *s <= 'f') digit = *s - 'a' + 10;
        else if (*s >= 'A' && *s <= 'F') digit = *s - 'A' + 10;
        else break;
        // A letter beyond the base, such as 'a' in a decimal number, is rejected instead of ending
        // the number.
        if (digit >= base) return -EINVAL;
        value = value * base + digit;
        // The check runs after each digit, so value cannot wrap on a long input. 0x80000000 itself
        // still passes, for the negative minimum.
        if (value > 0x80000000ull) return -ERANGE;
    }
    // An empty run of digits, as in "", "-" or "0x", is rejected.
    if (s == digits) return -EINVAL;
    if (*s == '\n') ++s;
    if (*s) return -EINVAL;
    if (!negative && value > 0x7fffffffull) return -ERANGE;
    *result = negative ? static_cast<int>(-static_cast<long long>(value)) : static_cast<int>(value);
    return 0;
}

int param_set_int(const char *val, const kernel_param *kp) {
    // A parameter word without '=' arrives here as null.
    if (!val) return -EINVAL;
    int value;
    const int error = kstrtoint(val, &value);
    if (error) return error;
    *static_cast<int *>(kp->arg) = value;
    return 0;
}

int param_get_int(char *buffer, const kernel_param *kp) {
    // The buffer is assumed to hold 4096 bytes. The return value is snprintf's length, newline
    // included.
    return snprintf(buffer, 4096, "%d\n", *static_cast<int *>(kp->arg));
}

}  // namespace
