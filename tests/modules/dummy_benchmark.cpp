// Transmit cost of the loaded dummy module, from 1, 2, 4 and 8 simulated
// processors at once.  Each thread is one processor sending packets to the
// same device; the packet is allocated and freed by the host as in real
// traffic.  "per_thread" beside "packets" shows whether each processor keeps
// its single-thread rate as others join (the counters are per processor, so
// it should).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "modules/host/host.h"

namespace {

net_device *device;

void BM_dummy_xmit(benchmark::State &state) {
    if (host_cpu_enter(static_cast<unsigned>(state.thread_index()))) {
        state.SkipWithError("no processor for this thread");
        return;
    }
    static constexpr u32 lengths[] = {60, 64, 128, 576, 1500, 1514, 9000, 42};
    unsigned i = 0;
    for (auto _ : state) {
        sk_buff *skb = host_skb_alloc(lengths[i++ & 7], nullptr, 0);
        benchmark::DoNotOptimize(host_dev_queue_xmit(device, skb));
    }
    host_cpu_leave();
    state.counters["packets"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["per_thread"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_dummy_xmit)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The module's own part alone: dummy_xmit called as the host's transmit path
// would, on a packet the host then frees; the allocation is outside the timing.
void BM_dummy_xmit_only(benchmark::State &state) {
    if (host_cpu_enter(static_cast<unsigned>(state.thread_index()))) {
        state.SkipWithError("no processor for this thread");
        return;
    }
    constexpr int BATCH = 256;
    sk_buff *batch[BATCH];
    for (auto _ : state) {
        state.PauseTiming();
        for (auto &skb : batch) skb = host_skb_alloc(60, nullptr, 0);
        state.ResumeTiming();
        for (sk_buff *skb : batch) benchmark::DoNotOptimize(device->netdev_ops->ndo_start_xmit(skb, device));
    }
    host_cpu_leave();
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_dummy_xmit_only)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Reference: the same number of threads doing work that shares nothing.  On
// a busy machine this shows how much parallelism the threads really got, so
// the transmit figures above can be read against it.
void BM_reference_no_sharing(benchmark::State &state) {
    unsigned long x = static_cast<unsigned long>(state.thread_index()) + 1;
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i) x = x * 6364136223846793005ul + 1442695040888963407ul;
        benchmark::DoNotOptimize(x);
    }
    state.counters["per_thread"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_reference_no_sharing)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    host_config config;
    config.possible_mask = 0xff;
    if (host_boot(config) || host_load_module_file(DUMMY_MODULE_PATH, nullptr, nullptr)) {
        fprintf(stderr, "dummy_benchmark: could not load %s\n", DUMMY_MODULE_PATH);
        return 1;
    }
    device = host_dev_get_by_name("dummy0");
    host_dev_open(device);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rtnl_link_stats64 stats;
    host_dev_get_stats(device, &stats);
    const host_packet_counts counts = host_packet_totals();
    host_unload_module("dummy");
    host_shutdown();
    // every packet the benchmark sent was counted once and freed
    if (stats.tx_packets != counts.consumed || counts.allocated != counts.consumed) {
        fprintf(stderr, "dummy_benchmark: %llu counted, %lu freed, %lu allocated\n",
                (unsigned long long)stats.tx_packets, counts.consumed, counts.allocated);
        return 1;
    }
    return 0;
}
