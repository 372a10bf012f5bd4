// The dummy device's operations and static records, shared between its files.
#pragma once

#include "modules/host/api/exports.h"

#define DRV_NAME "dummy"
#define DRV_VERSION "1.0"

// Every feature the device claims: scatter-gather, checksums, high DMA,
// fragment lists, lockless transmit and the segmentation offloads, so the
// host never splits or checksums a packet on its behalf.
constexpr netdev_features_t DUMMY_FEATURES = 0x0fdd1069;

extern "C" {
void dummy_setup(net_device *dev);
int dummy_validate(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
int dummy_dev_init(net_device *dev);
void dummy_dev_uninit(net_device *dev);
netdev_tx_t dummy_xmit(sk_buff *skb, net_device *dev);
void set_multicast_list(net_device *dev);
void dummy_get_stats64(net_device *dev, rtnl_link_stats64 *stats);
int dummy_change_carrier(net_device *dev, bool new_carrier);
void dummy_get_drvinfo(net_device *dev, ethtool_drvinfo *info);
int dummy_get_ts_info(net_device *dev, ethtool_ts_info *info);

extern const net_device_ops dummy_netdev_ops;
extern const ethtool_ops dummy_ethtool_ops;
extern rtnl_link_ops dummy_link_ops;
extern int numdummies;
}
