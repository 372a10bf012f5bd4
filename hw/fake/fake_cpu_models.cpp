/*
 * Loads a named processor model: the list generated from cpuid_models.inc is searched by exact
 * name, and the first match replaces the fake machine's CPUID table.
 */
#include <cstring>

#include "hw/fake/fake_hw.h"

namespace {
#include "hw/fake/cpuid_models.inc"

struct cpu_model {
    const char* name;
    const fake_cpuid_entry* entries;
    size_t count;
};
const cpu_model models[] = {FAKE_CPU_MODELS};
}  // namespace

bool fake_hw_use_cpu_model(const char* model)
{
    for (const auto& m : models) {
        if (std::strcmp(m.name, model) == 0) {
            fake_hw_set_cpuid(m.entries, m.count);
            return true;
        }
    }
    return false;
}
