// The unpacker's cost next to inflate alone, on the large test kernel: the
// whole unpack (inflate, segment moves, relocation for a kernel moved by
// 2 MiB) against a plain raw inflate of the same stream into a buffer of the
// same size, both through the zlib the image carries.  Every repeat runs
// both, taking turns at going first, and times each on this thread's
// processor clock, so that a busy machine slows them alike and cannot tilt
// the ratio printed at the end.  Placing and relocating should cost almost
// nothing next to inflate: the goal is at most 1.10.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "decompressor/heap.h"
#include "decompressor/unpack.h"
#include "hw/fake/fake_hw.h"
#include "tests/unit/payload_files.h"

namespace {

const payload_files& large()
{
    static payload_files p = load_payload("test_kernel_large");
    return p;
}

void report_failure(const char* message) { fprintf(stderr, "unpack failed: %s\n", message); }

double thread_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

voidpf heap_zalloc(voidpf, uInt items, uInt size) { return calloc(items, size); }
void heap_zfree(voidpf, voidpf p) { free(p); }

bool unpack_once(const payload_files& p, std::vector<u8>& out)
{
    kernel_payload d = p.descriptor();
    return unpack_payload(&d, (u64)(uintptr_t)out.data(), KERNEL_PHYS_START + 0x200000, report_failure) >= 0;
}

bool inflate_once(const payload_files& p, std::vector<u8>& out)
{
    z_stream s{};
    s.zalloc = heap_zalloc;
    s.zfree = heap_zfree;
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK)
        return false;
    s.next_in = const_cast<Bytef*>(p.gz.data() + 10);
    s.avail_in = (uInt)(p.gz.size() - 10);
    s.next_out = out.data();
    s.avail_out = (uInt)out.size();
    bool ok = inflate(&s, Z_FINISH) == Z_STREAM_END;
    inflateEnd(&s);
    return ok;
}

// Processor seconds of each variant over the whole run, for main's ratio.
double unpack_total, inflate_total;

void BM_unpack_kernel_vs_inflate(benchmark::State& state)
{
    const payload_files& p = large();
    std::vector<u8> out(p.needed_size());
    fake_hw_reset();
    heap_setup();
    double unpack = 0, inflate_only = 0;
    bool unpack_first = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; turn++) {
            bool is_unpack = (turn == 0) == unpack_first;
            double t0 = thread_seconds();
            bool ok = is_unpack ? unpack_once(p, out) : inflate_once(p, out);
            (is_unpack ? unpack : inflate_only) += thread_seconds() - t0;
            if (!ok)
                state.SkipWithError(is_unpack ? "unpack failed" : "inflate failed");
            benchmark::DoNotOptimize(out.data());
        }
        unpack_first = !unpack_first;
    }
    double n = (double)state.iterations();
    state.counters["unpack_ms"] = 1e3 * unpack / n;
    state.counters["inflate_ms"] = 1e3 * inflate_only / n;
    state.counters["ratio"] = inflate_only > 0 ? unpack / inflate_only : 0;
    unpack_total += unpack;
    inflate_total += inflate_only;
}

BENCHMARK(BM_unpack_kernel_vs_inflate)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (inflate_total > 0)
        printf("unpack / inflate = %.3f (goal: at most 1.10)\n", unpack_total / inflate_total);
    benchmark::Shutdown();
    return 0;
}
