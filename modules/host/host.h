// The host stand-in: the part of a host kernel that loadable network modules
// rely on, run in one user-space process.  Each simulated processor is a
// thread that has entered it with host_cpu_enter; the host's configuration
// services run under its own locks as the module interface requires.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "modules/host/api/exports.h"

struct host_config {
    // Possible processors, one bit each; processor 0 must be among them.
    // Holes are allowed: nr_cpu_ids is one past the highest possible one.
    unsigned long possible_mask = 0xff;
    // Mirror every log line on stderr.
    bool echo_log = false;
};

// Starts the host; 0 or a negative errno (a host is already running).
int host_boot(const host_config &config);
// Stops it: unloads remaining modules and releases everything it holds.
void host_shutdown();

// What the host still holds for someone; all zero after a clean unload.
struct host_outstanding {
    unsigned devices;
    unsigned link_kinds;
    unsigned modules;
    size_t percpu_bytes;
    unsigned long packets;
};
host_outstanding host_outstanding_resources();

// The host's log (like a kernel ring buffer) and its count of broken rules
// (a service called without the lock it needs, a bad pointer handed back).
std::vector<std::string> host_log();
bool host_log_contains(const std::string &text);
unsigned host_rule_violations();

// The names of the services modules called, in order, while tracing is on.
void host_trace(bool on);
std::vector<std::string> host_traced_calls();

// --- fault injection: the nth call from now of a point fails, once ---
enum class host_fault : unsigned {
    module_memory,
    link_register,
    netdev_alloc,
    netdev_register,
    percpu_alloc,
    skb_alloc,
    count_
};
void host_fail_nth(host_fault point, unsigned nth, int error = -ENOMEM);
void host_clear_faults();

// --- modules ---
struct host_module;
int host_load_module(const void *image, size_t size, const char *args, host_module **out);
int host_load_module_file(const char *path, const char *args, host_module **out);
int host_unload_module(const char *name);
host_module *host_find_module(const char *name);
// The module information values of a key, in the object's order.
std::vector<std::string> host_module_info(const host_module *m, const char *key);
// Resolves a symbol the module defines (0 if none).
void *host_module_symbol(const host_module *m, const char *name);
// Module files the host may load on demand for their "alias" information.
void host_add_module_path(const std::string &path);

// --- processors ---
// Makes the calling thread processor `cpu` until host_cpu_leave; a processor
// has at most one thread.  0 or a negative errno.
int host_cpu_enter(unsigned cpu);
void host_cpu_leave();
int host_current_cpu();  // -1 outside every processor
std::vector<unsigned> host_possible_cpus();

// --- devices, as user space reaches them (each takes the configuration lock) ---
struct host_link_request {
    const char *kind = nullptr;
    const char *ifname = nullptr;      // default: the kind's name and "%d"
    const u8 *address = nullptr;       // hardware-address attribute
    size_t address_len = 0;
    bool has_mtu = false;
    u32 mtu = 0;
};
int host_link_create(const host_link_request &request, net_device **created);
int host_link_delete(const char *name);
net_device *host_dev_get_by_name(const char *name);
std::vector<std::string> host_device_names();
std::vector<std::string> host_link_kinds();
int host_dev_open(net_device *dev);
int host_dev_close(net_device *dev);
int host_dev_set_mtu(net_device *dev, int mtu);
int host_dev_set_mac_address(net_device *dev, const u8 *address);
int host_dev_change_carrier(net_device *dev, bool on);
bool host_carrier_ok(const net_device *dev);
unsigned long host_carrier_changes(const net_device *dev);
int host_dev_get_stats(net_device *dev, rtnl_link_stats64 *stats);
int host_ethtool_get_drvinfo(net_device *dev, ethtool_drvinfo *info);
int host_ethtool_get_ts_info(net_device *dev, ethtool_ts_info *info);

// --- packets ---
// A sending socket: counts the software transmit timestamps it receives.
struct sock {
    unsigned long sw_timestamps;  // written only by the socket's own processor
};
// A packet of `len` bytes from socket `sk` (may be null) asking for `tx_flags`.
sk_buff *host_skb_alloc(u32 len, sock *sk, u8 tx_flags);
void host_skb_free(sk_buff *skb);  // a packet that never reached a device
// The host's transmit path from the calling processor: NETDEV_TX_OK, another
// driver answer, or -ENETDOWN when the device is down (the packet is dropped).
int host_dev_queue_xmit(net_device *dev, sk_buff *skb);

struct host_packet_counts {
    unsigned long allocated;
    unsigned long consumed;
    unsigned long dropped;
    unsigned long clone_tstamp_calls;
    unsigned long sw_tstamps;
};
host_packet_counts host_packet_totals();
