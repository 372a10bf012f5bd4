// The transmit path and the statistics reader.  Transmit may run on every
// processor at once: each call touches only its own processor's counters,
// with plain additions, so it needs neither a lock nor an atomic.
#include "modules/dummy/dummy.h"
#include "modules/host/api/percpu.h"

extern "C" netdev_tx_t dummy_xmit(sk_buff *skb, net_device *dev) {
    pcpu_lstats *counters = this_cpu_ptr(dev->lstats);
    counters->packets += 1;
    counters->bytes += skb->len;

    skb_clone_tx_timestamp(skb);
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP) skb_tstamp_tx(skb, nullptr);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

// Adds every possible processor's counters to what the caller's record holds.
// No retry loop: each 64-bit counter is read whole, and a transmit under way
// elsewhere may show up in the next reading instead.
extern "C" void dummy_get_stats64(net_device *dev, rtnl_link_stats64 *stats) {
    for (int cpu = -1; (cpu = static_cast<int>(cpumask_next(cpu, &__cpu_possible_mask))) >= 0 &&
                       static_cast<unsigned>(cpu) < nr_cpu_ids;) {
        const pcpu_lstats *counters = per_cpu_ptr(dev->lstats, static_cast<unsigned>(cpu));
        stats->tx_packets += counters->packets;
        stats->tx_bytes += counters->bytes;
    }
}
