// The host's state, shared by its service files.  One host runs at a time.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "modules/host/host.h"

struct rw_semaphore {
    std::shared_mutex lock;
};

struct host_export {
    const char *name;
    unsigned long crc;
    unsigned long value;  // address, or offset in the per-CPU area
};

// Counters the host keeps per processor, each written only by its owner.
struct alignas(64) host_cpu_counters {
    unsigned long allocated;
    unsigned long consumed;
    unsigned long dropped;
    unsigned long clone_tstamp_calls;
    unsigned long sw_tstamps;
};

struct host_fault_plan {
    unsigned countdown;  // 0: off
    int error;
};

struct host_module_record;

// The numbers that registered names use under one "%d" template, so that
// naming a device costs a lookup, not a pass over every name.
struct template_units {
    std::string prefix, suffix;
    std::set<long> used;
    long lowest_free = 0;  // every number below it is used
};

struct host_state {
    host_config config;

    std::mutex log_lock;
    std::vector<std::string> log;
    std::atomic<unsigned> violations{0};
    std::atomic<bool> tracing{false};
    std::vector<std::string> trace;

    std::mutex fault_lock;
    std::atomic<bool> faults_planned{false};
    host_fault_plan faults[static_cast<unsigned>(host_fault::count_)] = {};

    // Low memory: jump slots for exported functions, then exported data.
    unsigned char *low_arena = nullptr;
    size_t low_arena_size = 0;
    std::vector<host_export> exports;
    rw_semaphore *pernet_ops_rwsem = nullptr;
    unsigned long *per_cpu_offset = nullptr;
    cpumask *cpu_possible_mask = nullptr;
    unsigned *nr_cpu_ids = nullptr;
    kernel_param_ops *param_ops_int = nullptr;

    // Per-CPU areas, one per processor number below nr_cpu_ids.
    unsigned char *percpu_areas = nullptr;
    size_t percpu_mapping_size = 0;
    std::mutex percpu_lock;
    std::vector<unsigned char> percpu_used;  // one entry per allocation unit
    size_t percpu_first_free = 0;            // every unit below it is used
    std::map<size_t, size_t> percpu_allocations;  // first unit -> units
    std::atomic<bool> cpu_taken[HOST_CPU_LIMIT] = {};
    host_cpu_counters counters[HOST_CPU_LIMIT + 1] = {};  // the last slot: outside every processor
    std::mutex outside_counters_lock;

    // Networking, under rtnl.
    std::mutex rtnl;
    list_head link_kinds;
    std::vector<net_device *> devices;
    std::map<std::string, template_units> units_by_template;  // templates named so far
    int next_ifindex = 1;

    std::vector<host_module_record *> modules;
    std::vector<std::string> module_paths;
};

extern host_state *host;

// Per-thread facts: the processor the thread is, and the locks it holds.
extern thread_local int host_this_cpu;
extern thread_local bool host_holds_rtnl;

void host_printk(const std::string &line);
void host_violation(const std::string &what);
void host_traced(const char *service);
// True when a planned fault of this point fires now; *error gets its value.
bool host_should_fail(host_fault point, int *error);

int host_exports_init();
void host_exports_fini();
const host_export *host_find_export(const char *name);

int host_percpu_init();
void host_percpu_fini();
size_t host_percpu_bytes_in_use();
host_cpu_counters &host_my_counters();
void host_counters_done(host_cpu_counters &c);

// Networking internals (rtnl held).
bool host_rtnl_is_held();
void host_unregister_netdevice(net_device *dev);
bool host_link_kind_registered(const rtnl_link_ops *ops);
const rtnl_link_ops *host_find_link_kind(const char *kind);
void host_netdev_fini();

// Modules.
void host_modules_fini();
bool host_address_in_modules(const void *p);
