// Every service the host exports to modules, declared once.  The list makes
// the C declarations, the host's export table and the symbol versions: a
// symbol's version is the CRC-32 of its declaration text, so a module built
// against a different declaration is refused at load instead of calling a
// service with the wrong arguments.
#pragma once

#include "modules/host/api/host_types.h"
#include "modules/host/api/module.h"
#include "modules/host/api/netdevice.h"
#include "modules/host/api/skbuff.h"

#define HOST_FUNCTION_EXPORTS(X)                                                                 \
    X(void, module_layout, (void))                                                               \
    X(void, down_write, (rw_semaphore * sem))                                                    \
    X(void, up_write, (rw_semaphore * sem))                                                      \
    X(void, rtnl_lock, (void))                                                                   \
    X(void, rtnl_unlock, (void))                                                                 \
    X(int, __rtnl_link_register, (rtnl_link_ops * ops))                                          \
    X(void, __rtnl_link_unregister, (rtnl_link_ops * ops))                                       \
    X(void, rtnl_link_unregister, (rtnl_link_ops * ops))                                         \
    X(net_device *, alloc_netdev_mqs,                                                            \
      (int sizeof_priv, const char *name, unsigned char name_assign_type,                        \
       void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs))                       \
    X(int, register_netdevice, (net_device * dev))                                               \
    X(void, free_netdev, (net_device * dev))                                                     \
    X(int, _cond_resched, (void))                                                                \
    X(void, ether_setup, (net_device * dev))                                                     \
    X(void, get_random_bytes, (void *buf, size_t len))                                           \
    X(void *, __alloc_percpu_gfp, (size_t size, size_t align, u32 gfp))                          \
    X(void, free_percpu, (void *ptr))                                                            \
    X(unsigned int, cpumask_next, (int n, const cpumask *srcp))                                  \
    X(void, skb_clone_tx_timestamp, (sk_buff * skb))                                             \
    X(void, skb_tstamp_tx, (sk_buff * orig_skb, skb_shared_hwtstamps * hwtstamps))               \
    X(void, consume_skb, (sk_buff * skb))                                                        \
    X(void, netif_carrier_on, (net_device * dev))                                                \
    X(void, netif_carrier_off, (net_device * dev))                                               \
    X(int, eth_mac_addr, (net_device * dev, void *p))                                            \
    X(int, eth_validate_addr, (net_device * dev))

// Data the host exports.  `this_cpu_off` is a per-CPU variable: its symbol
// value is its offset inside each processor's per-CPU area, read through %gs.
#define HOST_DATA_EXPORTS(X)                         \
    X(rw_semaphore, pernet_ops_rwsem)                \
    X(unsigned long, this_cpu_off)                   \
    X(per_cpu_offset_table, __per_cpu_offset)        \
    X(const cpumask, __cpu_possible_mask)            \
    X(unsigned int, nr_cpu_ids)                      \
    X(const kernel_param_ops, param_ops_int)

#define HOST_DECLARE_FUNCTION(ret, name, params) extern "C" ret name params;
#define HOST_DECLARE_DATA(type, name) extern "C" type name;
HOST_FUNCTION_EXPORTS(HOST_DECLARE_FUNCTION)
HOST_DATA_EXPORTS(HOST_DECLARE_DATA)
#undef HOST_DECLARE_FUNCTION
#undef HOST_DECLARE_DATA

constexpr u32 host_crc32_update(u32 crc, const char *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<u8>(bytes[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc;
}

constexpr size_t host_strlen(const char *s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

constexpr bool host_streq(const char *a, const char *b) {
    size_t i = 0;
    for (; a[i] && a[i] == b[i]; ++i) {}
    return a[i] == b[i];
}

// The layout every module shares with the host: sizes and member offsets of
// the records crossing the boundary.  Its CRC is the version of
// `module_layout`, checked before any other symbol.
constexpr u32 host_layout_crc() {
    const u64 layout[] = {
        sizeof(module),          offsetof(module, init),      sizeof(kernel_param),
        sizeof(kernel_param_ops), sizeof(modversion_info),    sizeof(net_device),
        offsetof(net_device, lstats), sizeof(net_device_ops), sizeof(ethtool_ops),
        sizeof(rtnl_link_ops),   sizeof(sk_buff),             offsetof(sk_buff, end),
        sizeof(skb_shared_info), sizeof(pcpu_lstats),         sizeof(rtnl_link_stats64),
        sizeof(ethtool_drvinfo), sizeof(ethtool_ts_info),     HOST_CPU_LIMIT,
    };
    u32 crc = ~0u;
    for (u64 v : layout)
        for (int b = 0; b < 8; ++b) {
            const char byte = static_cast<char>(v >> (8 * b));
            crc = host_crc32_update(crc, &byte, 1);
        }
    return ~crc;
}

struct host_export_signature {
    const char *name;
    const char *declaration;
};

#define HOST_SIGNATURE_FUNCTION(ret, name, params) {#name, #ret " " #name #params},
#define HOST_SIGNATURE_DATA(type, name) {#name, #type " " #name},
inline constexpr host_export_signature host_export_signatures[] = {
    HOST_FUNCTION_EXPORTS(HOST_SIGNATURE_FUNCTION) HOST_DATA_EXPORTS(HOST_SIGNATURE_DATA)};
#undef HOST_SIGNATURE_FUNCTION
#undef HOST_SIGNATURE_DATA

constexpr bool host_exports_symbol(const char *name) {
    for (const auto &sig : host_export_signatures)
        if (host_streq(sig.name, name)) return true;
    return false;
}

// The version of an exported symbol; 0 for a name the host does not export.
constexpr unsigned long host_symbol_crc(const char *name) {
    if (host_streq(name, "module_layout")) return host_layout_crc();
    for (const auto &sig : host_export_signatures)
        if (host_streq(sig.name, name))
            return ~host_crc32_update(~0u, sig.declaration, host_strlen(sig.declaration));
    return 0;
}
