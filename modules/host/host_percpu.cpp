// Per-CPU memory and simulated processors.  Every processor number below
// nr_cpu_ids has an area; an allocation takes the same offset in each area,
// and the per-CPU pointer handed out is that offset in processor 0's area,
// so processor n's copy is the pointer plus __per_cpu_offset[n].  A thread
// becomes processor n by pointing its %gs base at area n.
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "modules/host/host_internal.h"
#include "modules/host/host_percpu_layout.h"

namespace {

// The arch_prctl code that set_gs_base passes to set the thread's %gs base.
constexpr int SET_GS_BASE = 0x1001;
// Units of PERCPU_UNIT bytes after the fixed header: (262144 - 64) / 8 = 32760 units in each area.
constexpr size_t DYNAMIC_UNITS = (PERCPU_AREA_SIZE - PERCPU_DYNAMIC_START) / PERCPU_UNIT;

unsigned char *area_of(unsigned cpu) {
    return host->percpu_areas + cpu * PERCPU_AREA_SIZE;
}

bool cpu_possible(unsigned cpu) {
    // Only the first word of the mask is read; the HOST_CPU_LIMIT test runs first.
    return cpu < HOST_CPU_LIMIT && (host->cpu_possible_mask->bits[0] >> cpu & 1);
}

int set_gs_base(unsigned long base) {
    return syscall(SYS_arch_prctl, SET_GS_BASE, base) == 0 ? 0 : -EINVAL;
}

}  // namespace

int host_percpu_init() {
    const unsigned long mask = host->config.possible_mask;
    // Highest possible processor plus one: mask 0b1011 has 60 leading zeros, so ids is 4.
    // host_boot refuses a mask without bit 0, so the mask is never zero here, which __builtin_clzl
    // requires.
    const unsigned ids = 64 - __builtin_clzl(mask);
    host->cpu_possible_mask->bits[0] = mask;
    *host->nr_cpu_ids = ids;
    host->percpu_mapping_size = ids * PERCPU_AREA_SIZE;
    // Maps an area for every number below ids, impossible ones included, so area n always sits at
    // n * PERCPU_AREA_SIZE; MAP_NORESERVE reserves no swap up front.
    void *areas = mmap(nullptr, host->percpu_mapping_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (areas == MAP_FAILED) return -ENOMEM;
    host->percpu_areas = static_cast<unsigned char *>(areas);
    for (unsigned cpu = 0; cpu < HOST_CPU_LIMIT; ++cpu) {
        if (!cpu_possible(cpu)) {
            // An impossible processor gets the non-canonical offset instead of an area offset.
            host->per_cpu_offset[cpu] = PERCPU_IMPOSSIBLE_OFFSET;
            continue;
        }
        const unsigned long offset = area_of(cpu) - area_of(0);
        host->per_cpu_offset[cpu] = offset;
        // Each area starts with its processor number and its own offset, which are read through
        // %gs once a thread has entered that processor.
        memcpy(area_of(cpu) + PERCPU_CPU_NUMBER, &cpu, sizeof(cpu));
        memcpy(area_of(cpu) + PERCPU_THIS_CPU_OFF, &offset, sizeof(offset));
    }
    host->percpu_used.assign(DYNAMIC_UNITS, 0);
    return 0;
}

void host_percpu_fini() {
    if (!host->percpu_areas) return;
    munmap(host->percpu_areas, host->percpu_mapping_size);
    host->percpu_areas = nullptr;
}

size_t host_percpu_bytes_in_use() {
    std::lock_guard<std::mutex> guard(host->percpu_lock);
    size_t units = 0;
    for (const auto &a : host->percpu_allocations) units += a.second;
    // Reported in whole units, so a 10-byte allocation counts as 16 bytes.
    return units * PERCPU_UNIT;
}

extern "C" void *__alloc_percpu_gfp(size_t size, size_t align, u32 gfp) {
    (void)gfp;
    host_traced("__alloc_percpu_gfp");
    // align must be a power of two from 1 to 4096, and size at most one area.
    if (size == 0 || size > PERCPU_AREA_SIZE || align == 0 || (align & (align - 1)) ||
        align > 4096)
        return nullptr;
    int error;
    if (host_should_fail(host_fault::percpu_alloc, &error)) return nullptr;

    const size_t units = (size + PERCPU_UNIT - 1) / PERCPU_UNIT;
    // Candidate starts move by align / PERCPU_UNIT units: align 64 gives a step of 8, and any
    // align up to 8 gives 1.
    const size_t step = align > PERCPU_UNIT ? align / PERCPU_UNIT : 1;
    std::lock_guard<std::mutex> guard(host->percpu_lock);
    // The search starts at the first free unit: thousands of devices each
    // taking a record must not cost a pass over all earlier ones.
    const size_t start = (host->percpu_first_free + step - 1) / step * step;
    // First fit: start is first_free rounded up to the step, so first_free 5 with step 8 starts at
    // 8; a free run that is too short moves the search on one step.
    for (size_t first = start; first + units <= DYNAMIC_UNITS; first += step) {
        size_t taken = 0;
        while (taken < units && !host->percpu_used[first + taken]) ++taken;
        if (taken < units) continue;
        memset(&host->percpu_used[first], 1, units);
        // Recorded by its first unit, so free_percpu can look up the length.
        host->percpu_allocations[first] = units;
        // first_free stays at or below the lowest free unit, so it moves past the units just
        // taken.
        size_t &free = host->percpu_first_free;
        while (free < DYNAMIC_UNITS && host->percpu_used[free]) ++free;
        const size_t offset = PERCPU_DYNAMIC_START + first * PERCPU_UNIT;
        // New memory is zeroed in every possible processor's copy.
        for (unsigned cpu = 0; cpu < *host->nr_cpu_ids; ++cpu)
            if (cpu_possible(cpu)) memset(area_of(cpu) + offset, 0, units * PERCPU_UNIT);
        // Processor 0's copy is returned; adding __per_cpu_offset[n] reaches processor n's copy.
        return area_of(0) + offset;
    }
    return nullptr;
}

extern "C" void free_percpu(void *ptr) {
    host_traced("free_percpu");
    if (!ptr) return;
    const unsigned char *p = static_cast<unsigned char *>(ptr);
    std::lock_guard<std::mutex> guard(host->percpu_lock);
    if (p >= area_of(0) + PERCPU_DYNAMIC_START && p < area_of(0) + PERCPU_AREA_SIZE) {
        const size_t first = (p - area_of(0) - PERCPU_DYNAMIC_START) / PERCPU_UNIT;
        const auto it = host->percpu_allocations.find(first);
        // Only a pointer at the exact start of a recorded allocation is accepted; an interior
        // pointer falls through to the violation below.
        if (it != host->percpu_allocations.end() && (p - area_of(0) - PERCPU_DYNAMIC_START) % PERCPU_UNIT == 0) {
            memset(&host->percpu_used[first], 0, it->second);
            host->percpu_allocations.erase(it);
            // Lowering first_free lets the next search find this gap.
            host->percpu_first_free = std::min(host->percpu_first_free, first);
            return;
        }
    }
    host->violations.fetch_add(1);
    std::lock_guard<std::mutex> log_guard(host->log_lock);
    host->log.push_back("BUG: free_percpu of a pointer the per-CPU allocator never gave out");
}

extern "C" unsigned int cpumask_next(int n, const cpumask *srcp) {
    // The scan starts after n, so n = -1 begins at processor 0; a next set bit at or past
    // nr_cpu_ids, or none at all, gives nr_cpu_ids.
    for (unsigned cpu = static_cast<unsigned>(n + 1); cpu < HOST_CPU_LIMIT; ++cpu)
        if (srcp->bits[cpu / 64] >> (cpu % 64) & 1) return cpu < *host->nr_cpu_ids ? cpu : *host->nr_cpu_ids;
    return *host->nr_cpu_ids;
}

int host_cpu_enter(unsigned cpu) {
    // A thread can be only one processor at a time.
    if (host_this_cpu >= 0 || !cpu_possible(cpu)) return -EINVAL;
    bool expected = false;
    // The flag claims the processor so that two threads never share an area; the claim is dropped
    // again if setting %gs fails.
    if (!host->cpu_taken[cpu].compare_exchange_strong(expected, true)) return -EBUSY;
    if (set_gs_base(reinterpret_cast<unsigned long>(area_of(cpu)))) {
        host->cpu_taken[cpu] = false;
        return -EINVAL;
    }
    host_this_cpu = static_cast<int>(cpu);
    return 0;
}

void host_cpu_leave() {
    if (host_this_cpu < 0) return;
    set_gs_base(0);
    host->cpu_taken[host_this_cpu] = false;
    host_this_cpu = -1;
}

std::vector<unsigned> host_possible_cpus() {
    std::vector<unsigned> cpus;
    for (unsigned cpu = 0; cpu < HOST_CPU_LIMIT; ++cpu)
        if (cpu_possible(cpu)) cpus.push_back(cpu);
    return cpus;
}

int host_current_cpu() {
    return host_this_cpu;
}

host_cpu_counters &host_my_counters() {
    // A thread on a processor uses that processor's counters without a lock, since no other thread
    // can hold the same processor.
    if (host_this_cpu >= 0) return host->counters[host_this_cpu];
    // Threads outside any processor share the extra slot at HOST_CPU_LIMIT; the lock stays held
    // until host_counters_done, so every call must be paired with one.
    host->outside_counters_lock.lock();
    return host->counters[HOST_CPU_LIMIT];
}

void host_counters_done(host_cpu_counters &c) {
    if (&c == &host->counters[HOST_CPU_LIMIT]) host->outside_counters_lock.unlock();
}

host_packet_counts host_packet_totals() {
    host_packet_counts t = {};
    // Holds only the shared slot's lock while summing; the per-processor slots are read while
    // their owners may still be writing them.
    std::lock_guard<std::mutex> guard(host->outside_counters_lock);
    for (const host_cpu_counters &c : host->counters) {
        t.allocated += c.allocated;
        t.consumed += c.consumed;
        t.dropped += c.dropped;
        t.clone_tstamp_calls += c.clone_tstamp_calls;
        t.sw_tstamps += c.sw_tstamps;
    }
    return t;
}
