// Boot and shutdown of the host, its log, rule checks, trace and fault plans.
#include <stdio.h>

#include "modules/host/host_internal.h"

// Null until host_boot succeeds and again after host_shutdown; every service here dereferences it.
host_state *host = nullptr;
// -1 while the thread has not entered a processor.
thread_local int host_this_cpu = -1;
thread_local bool host_holds_rtnl = false;

void host_printk(const std::string &line) {
    std::lock_guard<std::mutex> guard(host->log_lock);
    host->log.push_back(line);
    if (host->config.echo_log) fprintf(stderr, "%s\n", line.c_str());
}

void host_violation(const std::string &what) {
    host->violations.fetch_add(1);
    host_printk("BUG: " + what);
}

void host_traced(const char *service) {
    // The relaxed load keeps the untraced path free of locks; trace entries are appended under
    // log_lock.
    if (!host->tracing.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> guard(host->log_lock);
    host->trace.push_back(service);
}

bool host_should_fail(host_fault point, int *error) {
    // the hot paths pass here: no lock unless some fault is planned
    if (!host->faults_planned.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> guard(host->fault_lock);
    host_fault_plan &plan = host->faults[static_cast<unsigned>(point)];
    // countdown counts calls down to the failing one: host_fail_nth(p, 3, e) lets two calls pass
    // and fails the third, just once; a countdown of 0 never fails.
    if (plan.countdown == 0 || --plan.countdown != 0) return false;
    *error = plan.error;
    return true;
}

void host_fail_nth(host_fault point, unsigned nth, int error) {
    std::lock_guard<std::mutex> guard(host->fault_lock);
    host->faults[static_cast<unsigned>(point)] = {nth, error};
    // Turns on the locked path in host_should_fail.
    host->faults_planned = true;
}

void host_clear_faults() {
    std::lock_guard<std::mutex> guard(host->fault_lock);
    for (auto &plan : host->faults) plan = {};
    host->faults_planned = false;
}

int host_boot(const host_config &config) {
    if (host) return -EBUSY;
    // Processor 0 must be possible: its area is the base of every per-CPU pointer, and
    // host_percpu_init needs a nonzero mask.
    if (!(config.possible_mask & 1)) return -EINVAL;
    host = new host_state;
    host->config = config;
    host->link_kinds.next = host->link_kinds.prev = &host->link_kinds;
    int error = host_exports_init();
    if (!error) error = host_percpu_init();
    if (error) {
        // host_percpu_fini returns at once when no areas were mapped, so this cleanup suits either
        // failure.
        host_percpu_fini();
        host_exports_fini();
        delete host;
        host = nullptr;
    }
    return error;
}

void host_shutdown() {
    if (!host) return;
    host_modules_fini();
    // Devices still registered are torn down before the per-CPU areas are unmapped.
    host_netdev_fini();
    host_percpu_fini();
    host_exports_fini();
    delete host;
    host = nullptr;
}

std::vector<std::string> host_log() {
    std::lock_guard<std::mutex> guard(host->log_lock);
    return host->log;
}

bool host_log_contains(const std::string &text) {
    std::lock_guard<std::mutex> guard(host->log_lock);
    for (const auto &line : host->log)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

unsigned host_rule_violations() {
    return host->violations.load();
}

void host_trace(bool on) {
    std::lock_guard<std::mutex> guard(host->log_lock);
    // Switching tracing on or off drops the trace gathered so far.
    host->trace.clear();
    host->tracing = on;
}

std::vector<std::string> host_traced_calls() {
    std::lock_guard<std::mutex> guard(host->log_lock);
    return host->trace;
}
