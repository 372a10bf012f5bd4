// The unpacker's cost next to inflate alone, on the large test kernel: the
// whole unpack (inflate, segment moves, relocation for a kernel moved by
// 2 MiB) against zlib's plain raw inflate of the same stream into a buffer
// of the same size.  Both run in this process, one after the other; the
// ratio of their times is printed at the end.  Placing and relocating
// should cost almost nothing next to inflate: the goal is at most 1.10.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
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

void BM_unpack_kernel(benchmark::State& state)
{
    const payload_files& p = large();
    kernel_payload d = p.descriptor();
    std::vector<u8> out(p.needed_size());
    fake_hw_reset();
    heap_setup();
    for (auto _ : state) {
        s64 entry = unpack_payload(&d, (u64)(uintptr_t)out.data(), KERNEL_PHYS_START + 0x200000, report_failure);
        if (entry < 0)
            state.SkipWithError("unpack failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * d.unpacked_size);
}

void BM_zlib_inflate(benchmark::State& state)
{
    const payload_files& p = large();
    std::vector<u8> out(p.needed_size());
    for (auto _ : state) {
        z_stream s{};
        inflateInit2(&s, -MAX_WBITS);
        s.next_in = const_cast<Bytef*>(p.gz.data() + 10);
        s.avail_in = (uInt)(p.gz.size() - 10);
        s.next_out = out.data();
        s.avail_out = (uInt)out.size();
        if (inflate(&s, Z_FINISH) != Z_STREAM_END)
            state.SkipWithError("inflate failed");
        inflateEnd(&s);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)p.unpacked.size());
}

BENCHMARK(BM_unpack_kernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_inflate)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration, so main can print the ratio.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> per_iteration;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.iterations)
                per_iteration[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.per_iteration;
    if (t.count("BM_unpack_kernel") && t.count("BM_zlib_inflate") && t["BM_zlib_inflate"] > 0)
        printf("unpack / inflate = %.3f (goal: at most 1.10)\n", t["BM_unpack_kernel"] / t["BM_zlib_inflate"]);
    benchmark::Shutdown();
    return 0;
}
