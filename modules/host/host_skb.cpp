// Packets: allocation, the transmit path into a driver, the timestamp hooks
// and freeing.  A packet is one allocation: the record, its data area and
// the shared information behind the data.
#include <stdlib.h>
#include <string.h>

#include "modules/host/host_internal.h"

namespace {

// Counters of the calling processor, released at the end of the scope.
struct my_counters {
    host_cpu_counters &c = host_my_counters();
    ~my_counters() { host_counters_done(c); }
};

void free_packet(sk_buff *skb) {
    free(skb);
}

}  // namespace

sk_buff *host_skb_alloc(u32 len, sock *sk, u8 tx_flags) {
    int error;
    if (host_should_fail(host_fault::skb_alloc, &error)) return nullptr;
    const size_t data = (len + 63) & ~size_t{63};
    if (data < len) return nullptr;
    auto *skb = static_cast<sk_buff *>(malloc(sizeof(sk_buff) + data + sizeof(skb_shared_info)));
    if (!skb) return nullptr;
    memset(skb, 0, sizeof *skb);
    skb->sk = sk;
    skb->len = len;
    skb->head = skb->data = reinterpret_cast<unsigned char *>(skb + 1);
    skb->tail = len;
    skb->end = static_cast<u32>(data);
    skb_shared_info *shinfo = skb_shinfo(skb);
    memset(shinfo, 0, sizeof *shinfo);
    shinfo->tx_flags = tx_flags;
    shinfo->dataref = 1;
    my_counters().c.allocated++;
    return skb;
}

void host_skb_free(sk_buff *skb) {
    if (!skb) return;
    my_counters().c.dropped++;
    free_packet(skb);
}

int host_dev_queue_xmit(net_device *dev, sk_buff *skb) {
    if (!(dev->flags & IFF_UP) || dev->reg_state != REG_STATE_REGISTERED) {
        host_skb_free(skb);
        return -ENETDOWN;
    }
    skb->dev = dev;
    // IFF_NO_QUEUE: straight to the driver; NETIF_F_LLTX: without the
    // transmit lock, which this host's devices would otherwise need.
    if (!(dev->features & NETIF_F_LLTX)) {
        host_printk(std::string("transmit on ") + dev->name + ": devices with a transmit lock are not supported");
        host_skb_free(skb);
        return -EOPNOTSUPP;
    }
    return dev->netdev_ops->ndo_start_xmit(skb, dev);
}

extern "C" void skb_clone_tx_timestamp(sk_buff *skb) {
    (void)skb;
    host_traced("skb_clone_tx_timestamp");
    // This host has no hardware-timestamping listeners, so no clone is due;
    // the hook only counts its calls.
    my_counters().c.clone_tstamp_calls++;
}

extern "C" void skb_tstamp_tx(sk_buff *orig_skb, skb_shared_hwtstamps *hwtstamps) {
    host_traced("skb_tstamp_tx");
    my_counters().c.sw_tstamps++;
    if (!hwtstamps && orig_skb->sk) orig_skb->sk->sw_timestamps++;
}

extern "C" void consume_skb(sk_buff *skb) {
    host_traced("consume_skb");
    if (!skb) return;
    my_counters().c.consumed++;
    free_packet(skb);
}
