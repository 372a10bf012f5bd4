// Cost of loading the dummy module with many devices, and of the load that
// fails at the per-CPU limit and takes every device back: naming and the
// per-CPU allocations must stay cheap per device, so thousands of devices
// load in a blink rather than in minutes.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>

#include "modules/host/host.h"
#include "modules/host/host_percpu_layout.h"

namespace {

// Devices whose counters fill the per-CPU area exactly (16 bytes each).
constexpr long PERCPU_CAPACITY = (PERCPU_AREA_SIZE - PERCPU_DYNAMIC_START) / 16;

void BM_load_numdummies(benchmark::State &state) {
    const std::string args = "numdummies=" + std::to_string(state.range(0));
    const int expected = state.range(0) > PERCPU_CAPACITY ? -ENOMEM : 0;
    for (auto _ : state) {
        const int result = host_load_module_file(DUMMY_MODULE_PATH, args.c_str(), nullptr);
        if (result == 0) host_unload_module("dummy");
        if (result != expected) {
            state.SkipWithError(("load answered " + std::to_string(result)).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));  // devices per second
}
BENCHMARK(BM_load_numdummies)->Arg(1)->Arg(2000)->Arg(PERCPU_CAPACITY)->Arg(PERCPU_CAPACITY + 1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    host_config config;
    config.possible_mask = 0xff;
    if (host_boot(config) || host_cpu_enter(0)) {
        fprintf(stderr, "dummy_load_benchmark: the host did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const host_outstanding left = host_outstanding_resources();
    host_cpu_leave();
    host_shutdown();
    if (left.modules || left.devices || left.link_kinds || left.percpu_bytes) {
        fprintf(stderr, "dummy_load_benchmark: left behind %u modules, %u devices, %zu per-CPU bytes\n",
                left.modules, left.devices, left.percpu_bytes);
        return 1;
    }
    return 0;
}
