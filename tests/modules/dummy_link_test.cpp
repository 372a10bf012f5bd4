// Devices of the kind "dummy" as user space sees them: link requests and
// their addresses, flags, features, MTU, carrier, ethtool answers.
#include <string.h>

#include "tests/modules/dummy_fixture.h"

namespace {

// Requires an address the driver chose at random, with bit 0 of the first byte clear (not a group
// address) and bit 1 set (locally administered). For example, a first byte of 0x02 passes, while
// 0x01 and 0x00 both fail.
bool is_random_local_unicast(const net_device *d) {
    return d->addr_assign_type == ADDR_ASSIGN_RANDOM && !(d->dev_addr[0] & 0x01) && (d->dev_addr[0] & 0x02);
}

}  // namespace

// `name` becomes the suffix of the generated test name, and `result` is what host_link_create must
// return for `address`.
struct address_case {
    const char *name;
    std::vector<u8> address;
    int result;
};

class DummyAddress : public DummyHost, public ::testing::WithParamInterface<address_case> {};

TEST_P(DummyAddress, LinkRequestAddressIsValidated) {
    const address_case &c = GetParam();
    // With numdummies=0 the load makes no device, so any device present after the request came
    // from the request itself.
    ASSERT_EQ(load("numdummies=0"), 0);
    host_link_request r;
    r.kind = "dummy";
    // The empty case still passes a non-null pointer, with a length of 0. The request is refused
    // for its length, not for a missing pointer.
    r.address = c.address.empty() ? reinterpret_cast<const u8 *>("") : c.address.data();
    r.address_len = c.address.size();
    net_device *d = nullptr;
    EXPECT_EQ(host_link_create(r, &d), c.result);
    // A refused request must leave no device behind.
    if (c.result) {
        EXPECT_EQ(host_device_names(), std::vector<std::string>{});
        return;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(memcmp(d->dev_addr, c.address.data(), ETHERNET_ADDRESS_LEN), 0);
    EXPECT_EQ(d->addr_assign_type, ADDR_ASSIGN_SET);
}

// Five and seven bytes are the wrong length and give -EINVAL. Multicast and broadcast have the
// group bit set, and all-zero is refused too, each with -EADDRNOTAVAIL. zero_but_last is accepted:
// a user-given address needs neither a nonzero first byte nor the locally administered bit.
INSTANTIATE_TEST_SUITE_P(
    Addresses, DummyAddress,
    ::testing::Values(address_case{"five_bytes", {0x02, 0, 0, 0, 1}, -EINVAL},
                      address_case{"seven_bytes", {0x02, 0, 0, 0, 0, 1, 2}, -EINVAL},
                      address_case{"empty", {}, -EINVAL},
                      address_case{"multicast", {0x01, 0x00, 0x5e, 0, 0, 1}, -EADDRNOTAVAIL},
                      address_case{"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -EADDRNOTAVAIL},
                      address_case{"all_zero", {0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
                      address_case{"local_unicast", {0x02, 0, 0, 0, 0, 1}, 0},
                      address_case{"zero_but_last", {0, 0, 0, 0, 0, 1}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DummyHost, LinkWithoutAddressGetsARandomLocalUnicastOne) {
    ASSERT_EQ(load("numdummies=0"), 0);
    // 64 devices: the chance that the two address bits were right by luck
    // every time is 4^-64, so a driver that forgot to set them fails here.
    std::vector<std::vector<u8>> seen;
    for (int i = 0; i < 64; ++i) {
        net_device *d = create_dummy();
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(is_random_local_unicast(d)) << d->name;
        seen.emplace_back(d->dev_addr, d->dev_addr + ETHERNET_ADDRESS_LEN);
    }
    // After sorting, std::unique returns end() only when no two neighbours are equal, so all 64
    // addresses differ.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "addresses repeat: not random";
}

TEST_F(DummyHost, ModuleDevicesGetRandomAddressesToo) {
    // The four devices made during the load must follow the same random-address rule as devices
    // made by link requests.
    ASSERT_EQ(load("numdummies=4"), 0);
    for (const char *name : {"dummy0", "dummy1", "dummy2", "dummy3"}) EXPECT_TRUE(is_random_local_unicast(dev(name)));
}

// No module is loaded here and no module path was added, so the host has no "dummy" kind and
// answers -EOPNOTSUPP. The null out-pointer is never written.
TEST_F(DummyHost, UnknownKindIsNotSupported) {
    host_link_request r;
    r.kind = "dummy";
    EXPECT_EQ(host_link_create(r, nullptr), -EOPNOTSUPP);
}

// Once the module's path is known, the link request alone makes the host load the module. The
// device made by the request comes after the load's own device and is named dummy1.
TEST_F(DummyHost, LinkRequestLoadsTheModuleByItsAlias) {
    host_add_module_path(DUMMY_MODULE_PATH);
    ASSERT_NE(create_dummy(), nullptr);
    // the load created its default device first
    EXPECT_EQ(host_device_names(), (std::vector<std::string>{"dummy0", "dummy1"}));
    // The module stays loaded after the request that pulled it in.
    EXPECT_NE(host_find_module("dummy"), nullptr);
}

TEST_F(DummyHost, DeviceFlagsFeaturesAndMtu) {
    // With no arguments the load makes exactly one device, dummy0.
    ASSERT_EQ(load(nullptr), 0);
    net_device *d = dev("dummy0");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->flags & IFF_NOARP);
    EXPECT_FALSE(d->flags & IFF_MULTICAST);
    EXPECT_TRUE(d->flags & IFF_BROADCAST);  // from the Ethernet defaults
    EXPECT_EQ(d->priv_flags & (IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE), IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE);
    // The three feature masks must be equal to each other and to this fixed value.
    EXPECT_EQ(d->features, 0x0fdd1069u);
    EXPECT_EQ(d->hw_features, 0x0fdd1069u);
    EXPECT_EQ(d->hw_enc_features, 0x0fdd1069u);
    EXPECT_TRUE(d->needs_free_netdev);
    EXPECT_EQ(d->min_mtu, 0u);
    EXPECT_EQ(d->max_mtu, 0u);
    EXPECT_EQ(d->mtu, 1500u);
    EXPECT_EQ(d->addr_len, ETHERNET_ADDRESS_LEN);
    EXPECT_EQ(d->num_tx_queues, 1u);
    EXPECT_EQ(d->num_rx_queues, 1u);
    EXPECT_EQ(d->name_assign_type, NAME_ASSIGN_ENUMERATED);
    // The values run from 0 up to the largest int. Each one is accepted and stored unchanged as a
    // u32, for example 0x7fffffff stays 2147483647.
    for (int mtu : {0, 1, 67, 68, 1500, 9000, 65535, 0x7fffffff}) {
        EXPECT_EQ(host_dev_set_mtu(d, mtu), 0) << mtu;
        EXPECT_EQ(d->mtu, static_cast<u32>(mtu));
    }
}

// Each operation pointer on the device must be the very symbol the loaded module exports under
// that name, looked up through the host.
TEST_F(DummyHost, OperationTables) {
    host_module *m;
    ASSERT_EQ(load(nullptr, &m), 0);
    const net_device *d = dev("dummy0");
    const net_device_ops *ops = d->netdev_ops;
    EXPECT_EQ(ops, host_module_symbol(m, "dummy_netdev_ops"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->ndo_init), host_module_symbol(m, "dummy_dev_init"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->ndo_uninit), host_module_symbol(m, "dummy_dev_uninit"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->ndo_start_xmit), host_module_symbol(m, "dummy_xmit"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->ndo_set_rx_mode), host_module_symbol(m, "set_multicast_list"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->ndo_get_stats64), host_module_symbol(m, "dummy_get_stats64"));
    EXPECT_EQ(reinterpret_cast<void *>(ops->ndo_change_carrier), host_module_symbol(m, "dummy_change_carrier"));
    EXPECT_NE(ops->ndo_set_mac_address, nullptr);  // the host's jump slots
    EXPECT_NE(ops->ndo_validate_addr, nullptr);
    // The table leaves open, stop and MTU change empty.
    EXPECT_EQ(ops->ndo_open, nullptr);
    EXPECT_EQ(ops->ndo_stop, nullptr);
    EXPECT_EQ(ops->ndo_change_mtu, nullptr);
    EXPECT_EQ(d->ethtool_ops, host_module_symbol(m, "dummy_ethtool_ops"));
    EXPECT_EQ(d->ethtool_ops->get_link, nullptr);
    EXPECT_EQ(d->rtnl_link_ops, host_module_symbol(m, "dummy_link_ops"));
}

// The address is changed while the device is up. The device carries IFF_LIVE_ADDR_CHANGE, which
// the flags test checks.
TEST_F(DummyHost, AddressChangesWhileUp) {
    ASSERT_EQ(load(nullptr), 0);
    net_device *d = dev("dummy0");
    ASSERT_EQ(host_dev_open(d), 0);
    const u8 address[ETHERNET_ADDRESS_LEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(host_dev_set_mac_address(d, address), 0);
    EXPECT_EQ(memcmp(d->dev_addr, address, ETHERNET_ADDRESS_LEN), 0);
    EXPECT_EQ(d->addr_assign_type, ADDR_ASSIGN_SET);
    const u8 multicast[ETHERNET_ADDRESS_LEN] = {0x01, 0, 0x5e, 0, 0, 1};
    // A refused multicast address must leave the earlier address in place.
    EXPECT_EQ(host_dev_set_mac_address(d, multicast), -EADDRNOTAVAIL);
    EXPECT_EQ(memcmp(d->dev_addr, address, ETHERNET_ADDRESS_LEN), 0);
}

TEST_F(DummyHost, CarrierFollowsRequests) {
    ASSERT_EQ(load(nullptr), 0);
    net_device *d = dev("dummy0");
    EXPECT_TRUE(host_carrier_ok(d));  // the host's initial state
    EXPECT_EQ(host_dev_change_carrier(d, false), 0);
    EXPECT_FALSE(host_carrier_ok(d));
    // Asking for the state the carrier already has is not a change: the count stays at 1 here and
    // reaches 2 only with the real switch back on.
    EXPECT_EQ(host_dev_change_carrier(d, false), 0);
    EXPECT_EQ(host_carrier_changes(d), 1u);
    EXPECT_EQ(host_dev_change_carrier(d, true), 0);
    EXPECT_TRUE(host_carrier_ok(d));
    EXPECT_EQ(host_carrier_changes(d), 2u);
}

TEST_F(DummyHost, DriverAndTimestampingInformation) {
    ASSERT_EQ(load(nullptr), 0);
    net_device *d = dev("dummy0");
    ethtool_drvinfo info;
    ASSERT_EQ(host_ethtool_get_drvinfo(d, &info), 0);
    EXPECT_STREQ(info.driver, "dummy");
    EXPECT_STREQ(info.version, "1.0");
    EXPECT_EQ(info.fw_version[0], 0);
    EXPECT_EQ(info.bus_info[0], 0);
    EXPECT_EQ(info.cmd, 3u);  // nothing else written
    ethtool_ts_info ts;
    ASSERT_EQ(host_ethtool_get_ts_info(d, &ts), 0);
    EXPECT_EQ(ts.so_timestamping, 0x1au);
    // A phc_index of -1 means the device reports no hardware clock.
    EXPECT_EQ(ts.phc_index, -1);
    EXPECT_EQ(ts.tx_types, 0u);
    EXPECT_EQ(ts.rx_filters, 0u);
}

TEST_F(DummyHost, UserDevicesGoWithTheModule) {
    // Two devices come from the load, one from an unnamed request, and one is "mine", which is
    // also brought up. That gives the 4 names counted below.
    ASSERT_EQ(load("numdummies=2"), 0);
    ASSERT_NE(create_dummy(), nullptr);
    host_link_request r;
    r.kind = "dummy";
    r.ifname = "mine";
    ASSERT_NE(create(r), nullptr);
    ASSERT_EQ(host_dev_open(dev("mine")), 0);
    EXPECT_EQ(host_device_names().size(), 4u);
    // The unload must take every device with it, including user-created and open ones, and release
    // the link kind and all per-CPU counter memory.
    ASSERT_EQ(host_unload_module("dummy"), 0);
    const host_outstanding left = host_outstanding_resources();
    EXPECT_EQ(left.devices, 0u);
    EXPECT_EQ(left.link_kinds, 0u);
    EXPECT_EQ(left.percpu_bytes, 0u);
}
