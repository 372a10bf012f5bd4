// Set-up, validation and life of one dummy device.
#include "modules/dummy/dummy.h"

extern "C" {

const net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = dummy_dev_uninit,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

void dummy_setup(net_device *dev) {
    // Runs first so the settings below override its Ethernet defaults.
    ether_setup(dev);

    dev->netdev_ops = &dummy_netdev_ops;
    dev->ethtool_ops = &dummy_ethtool_ops;
    dev->needs_free_netdev = true;  // the host frees it after unregistration

    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    dev->features |= DUMMY_FEATURES;
    // Every claimed feature is also marked as changeable and as usable for encapsulated traffic.
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;

    dev->addr_assign_type = ADDR_ASSIGN_RANDOM;
    // With a random first byte 0x35, clearing bit 0 gives 0x34 and setting bit 1 gives 0x36.
    get_random_bytes(dev->dev_addr, ETHERNET_ADDRESS_LEN);
    dev->dev_addr[0] &= static_cast<unsigned char>(~0x01);  // unicast
    dev->dev_addr[0] |= 0x02;                               // locally administered

    dev->min_mtu = 0;
    dev->max_mtu = 0;
}

int dummy_validate(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack) {
    (void)data;
    (void)extack;
    const nlattr *address = tb[IFLA_ADDRESS];
    if (!address) return 0;
    // The attribute must hold exactly one Ethernet address after its header. Any other length
    // gives -EINVAL.
    if (address->nla_len != ATTRIBUTE_HEADER_SIZE + ETHERNET_ADDRESS_LEN) return -EINVAL;

    const u8 *bytes = reinterpret_cast<const u8 *>(address) + ATTRIBUTE_HEADER_SIZE;
    if (bytes[0] & 0x01) return -EADDRNOTAVAIL;  // multicast
    u8 any = 0;
    // The OR of every byte is zero only for the all-zero address, which is rejected like a
    // multicast one.
    for (unsigned i = 0; i < ETHERNET_ADDRESS_LEN; ++i) any |= bytes[i];
    return any ? 0 : -EADDRNOTAVAIL;
}

int dummy_dev_init(net_device *dev) {
    // These are the per-CPU counters that dummy_xmit adds to and dummy_get_stats64 sums. A failed
    // allocation returns -ENOMEM.
    dev->lstats = static_cast<pcpu_lstats *>(
        __alloc_percpu_gfp(sizeof(pcpu_lstats), alignof(pcpu_lstats), ALLOC_FLAGS_SLEEPING));
    return dev->lstats ? 0 : -ENOMEM;
}

void dummy_dev_uninit(net_device *dev) {
    free_percpu(dev->lstats);
}

void set_multicast_list(net_device *dev) {
    (void)dev;
}

// Always returns 0; only the carrier state changes.
int dummy_change_carrier(net_device *dev, bool new_carrier) {
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

}  // extern "C"
