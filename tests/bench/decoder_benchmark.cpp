// Decode speed of the instruction decoder against LLVM's x86 disassembler
// on the same generated corpus (64-bit code), in instructions per second.
// Run by hand:  build/tests/bench/decoder_benchmark
#include <benchmark/benchmark.h>

#include "confidential/decoder/insn.h"
#include "tests/decoder/corpus.h"
#include "tests/decoder/llvm_oracle.h"

namespace {

const std::vector<decoder_corpus::window>& corpus()
{
    static const auto c = decoder_corpus::build(true);
    return c;
}

void BM_decoder(benchmark::State& state)
{
    insn_attr_fill_index_arrays();
    const auto& c = corpus();
    long lengths = 0;
    for (auto _ : state)
        for (const auto& w : c) {
            insn in;
            if (insn_decode(&in, w.data(), (int)w.size(), INSN_MODE_64) == 0)
                lengths += in.length;
        }
    benchmark::DoNotOptimize(lengths);
    state.SetItemsProcessed(state.iterations() * (int64_t)c.size());
}
BENCHMARK(BM_decoder)->Unit(benchmark::kMillisecond);

void BM_llvm_disassembler(benchmark::State& state)
{
    llvm_oracle llvm(64);
    const auto& c = corpus();
    long lengths = 0;
    for (auto _ : state)
        for (const auto& w : c)
            lengths += llvm.length(w.data(), w.size());
    benchmark::DoNotOptimize(lengths);
    state.SetItemsProcessed(state.iterations() * (int64_t)c.size());
}
BENCHMARK(BM_llvm_disassembler)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
