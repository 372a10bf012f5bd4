// The packet record and the shared information behind its data area.
#pragma once

#include "modules/host/api/host_types.h"

struct net_device;
struct sock;

// skb_shared_info.tx_flags
constexpr u8 SKBTX_HW_TSTAMP = 0x1;
constexpr u8 SKBTX_SW_TSTAMP = 0x2;

struct skb_shared_hwtstamps {
    u64 hwtstamp;
};

struct skb_shared_info {
    u8 flags;
    u8 meta_len;
    u8 nr_frags;
    u8 tx_flags;
    u16 gso_size;
    u16 gso_segs;
    skb_shared_hwtstamps hwtstamps;
    u32 tskey;
    u32 dataref;
};
static_assert(sizeof(skb_shared_info) == 24 && offsetof(skb_shared_info, tx_flags) == 3);

struct sk_buff {
    sk_buff *next;
    sk_buff *prev;
    sock *sk;
    net_device *dev;
    u64 tstamp;
    u32 len;
    u32 data_len;
    u16 protocol;
    u16 queue_mapping;
    // offsets from head: the shared info starts at head + end
    u32 tail;
    u32 end;
    unsigned char *head;
    unsigned char *data;
};
static_assert(sizeof(sk_buff) == 80 && offsetof(sk_buff, end) == 56 && offsetof(sk_buff, head) == 64);

inline skb_shared_info *skb_shinfo(const sk_buff *skb) {
    return reinterpret_cast<skb_shared_info *>(skb->head + skb->end);
}
