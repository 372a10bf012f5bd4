// Network-device records of the host: the device, its operation tables, the
// link kinds, statistics and ethtool answers.  Layouts are the host's; the
// asserts pin them so a module built against another copy fails to build
// rather than reading the wrong member.
#pragma once

#include "modules/host/api/host_types.h"

struct net_device;
struct sk_buff;

constexpr unsigned DEVICE_NAME_SIZE = 16;
constexpr unsigned DEVICE_ADDRESS_MAX = 32;
constexpr unsigned ETHERNET_ADDRESS_LEN = 6;

// net_device.flags
constexpr u32 IFF_UP = 0x1;
constexpr u32 IFF_BROADCAST = 0x2;
constexpr u32 IFF_NOARP = 0x80;
constexpr u32 IFF_MULTICAST = 0x1000;
// net_device.priv_flags
constexpr u32 IFF_LIVE_ADDR_CHANGE = 0x8000;
constexpr u32 IFF_NO_QUEUE = 0x80000;

// net_device.addr_assign_type
constexpr u8 ADDR_ASSIGN_PERMANENT = 0;
constexpr u8 ADDR_ASSIGN_RANDOM = 1;
constexpr u8 ADDR_ASSIGN_SET = 3;

// name-assignment types handed to alloc_netdev_mqs
constexpr unsigned char NAME_ASSIGN_ENUMERATED = 1;
constexpr unsigned char NAME_ASSIGN_USER = 3;

typedef u64 netdev_features_t;
constexpr netdev_features_t NETIF_F_LLTX = 1ull << 12;

enum netdev_tx_t : int {
    NETDEV_TX_OK = 0,
    NETDEV_TX_BUSY = 0x10,
};

// One processor's transmit counters of a software device.
struct pcpu_lstats {
    u64 packets;
    u64 bytes;
    // the update-sequence member is empty on 64-bit hosts
};
static_assert(sizeof(pcpu_lstats) == 16 && alignof(pcpu_lstats) == 8);

struct rtnl_link_stats64 {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 rx_errors;
    u64 tx_errors;
    u64 rx_dropped;
    u64 tx_dropped;
    u64 multicast;
    u64 collisions;
};
static_assert(sizeof(rtnl_link_stats64) == 80);

struct ethtool_drvinfo {
    u32 cmd;
    char driver[32];
    char version[32];
    char fw_version[32];
    char bus_info[32];
    u32 n_stats;
    u32 testinfo_len;
    u32 eedump_len;
    u32 regdump_len;
};
static_assert(sizeof(ethtool_drvinfo) == 148 && offsetof(ethtool_drvinfo, version) == 36);

constexpr u32 SOF_TIMESTAMPING_TX_SOFTWARE = 0x2;
constexpr u32 SOF_TIMESTAMPING_RX_SOFTWARE = 0x8;
constexpr u32 SOF_TIMESTAMPING_SOFTWARE = 0x10;

struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 tx_reserved[3];
    u32 rx_filters;
    u32 rx_reserved[3];
};
static_assert(sizeof(ethtool_ts_info) == 44 && offsetof(ethtool_ts_info, phc_index) == 8);

// Generic link attribute header; the payload follows the 4-byte header.
struct nlattr {
    u16 nla_len;
    u16 nla_type;
};
static_assert(sizeof(nlattr) == 4);
constexpr unsigned ATTRIBUTE_HEADER_SIZE = 4;

// Link attributes of a link-creation request (index into its table).
enum : unsigned {
    IFLA_UNSPEC = 0,
    IFLA_ADDRESS = 1,
    IFLA_BROADCAST = 2,
    IFLA_IFNAME = 3,
    IFLA_MTU = 4,
    IFLA_MAX = 4,
};

struct netlink_ext_ack {
    const char *msg;
    const nlattr *bad_attr;
};

struct sockaddr {
    u16 sa_family;
    char sa_data[14];
};

struct net_device_ops {
    int (*ndo_init)(net_device *dev);
    void (*ndo_uninit)(net_device *dev);
    int (*ndo_open)(net_device *dev);
    int (*ndo_stop)(net_device *dev);
    netdev_tx_t (*ndo_start_xmit)(sk_buff *skb, net_device *dev);
    void (*ndo_set_rx_mode)(net_device *dev);
    int (*ndo_set_mac_address)(net_device *dev, void *addr);
    int (*ndo_validate_addr)(net_device *dev);
    int (*ndo_change_mtu)(net_device *dev, int new_mtu);
    void (*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *stats);
    int (*ndo_change_carrier)(net_device *dev, bool new_carrier);
};
static_assert(sizeof(net_device_ops) == 11 * 8);

struct ethtool_ops {
    void (*get_drvinfo)(net_device *dev, ethtool_drvinfo *info);
    u32 (*get_link)(net_device *dev);
    int (*get_ts_info)(net_device *dev, ethtool_ts_info *info);
};
static_assert(sizeof(ethtool_ops) == 3 * 8);

struct rtnl_link_ops {
    list_head list;  // the host's list of registered kinds
    const char *kind;
    size_t priv_size;
    void (*setup)(net_device *dev);
    unsigned maxtype;
    const void *policy;
    int (*validate)(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    int (*newlink)(net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    void (*dellink)(net_device *dev, list_head *head);
};
static_assert(sizeof(rtnl_link_ops) == 80 && offsetof(rtnl_link_ops, validate) == 56);

// Registration states of a device.
enum : u8 {
    REG_STATE_UNINITIALIZED = 0,
    REG_STATE_REGISTERED = 1,
    REG_STATE_UNREGISTERED = 2,
};

struct net_device {
    char name[DEVICE_NAME_SIZE];
    list_head dev_list;
    unsigned long state;  // carrier and queue state bits
    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t hw_enc_features;
    const net_device_ops *netdev_ops;
    const struct ethtool_ops *ethtool_ops;
    const struct rtnl_link_ops *rtnl_link_ops;
    u32 flags;
    u32 priv_flags;
    u32 mtu;
    u32 min_mtu;
    u32 max_mtu;
    u16 type;
    u16 hard_header_len;
    u8 addr_len;
    u8 addr_assign_type;
    u8 name_assign_type;
    u8 reg_state;
    bool needs_free_netdev;
    u32 tx_queue_len;
    u32 num_tx_queues;
    u32 num_rx_queues;
    int ifindex;
    unsigned char *dev_addr;
    unsigned char broadcast[DEVICE_ADDRESS_MAX];
    pcpu_lstats *lstats;  // per-CPU pointer
    void *priv;
};
static_assert(offsetof(net_device, features) == 40 && offsetof(net_device, lstats) == 176);
static_assert(sizeof(net_device) == 192);

// net_device.state bit: the carrier is off.
constexpr unsigned __LINK_STATE_NOCARRIER = 1;
