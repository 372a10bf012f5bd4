// Network devices: allocation, naming, registration, unregistration, and the
// generic Ethernet services a driver builds on.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "modules/host/host_internal.h"

namespace {

// The host's own part of a device, in front of the record drivers see.
struct host_netdev {
    // Must stay the first member: host_part turns a net_device pointer back into its host_netdev
    // by a plain cast, and alloc_netdev_mqs hands out &h->dev.
    net_device dev;
    // Counts only real transitions; netif_carrier_on and netif_carrier_off leave it alone when the
    // carrier state does not change.
    unsigned long carrier_changes;
    // Backing store that dev_addr points at, so drivers write their address into the host's own
    // record.
    unsigned char addr[DEVICE_ADDRESS_MAX];
};

// Valid only for devices made by alloc_netdev_mqs, where dev sits at the start of a host_netdev.
host_netdev *host_part(const net_device *dev) {
    return reinterpret_cast<host_netdev *>(const_cast<net_device *>(dev));
}

bool valid_name(const char *name) {
    const size_t n = strnlen(name, DEVICE_NAME_SIZE);
    // Refuses an empty name, a name that fills the whole buffer with no room for the terminator,
    // the two dot names, and, below, any slash, colon, space, tab or newline.
    if (n == 0 || n >= DEVICE_NAME_SIZE || !strcmp(name, ".") || !strcmp(name, "..")) return false;
    for (size_t i = 0; i < n; ++i)
        if (name[i] == '/' || name[i] == ':' || name[i] == ' ' || name[i] == '\t' || name[i] == '\n')
            return false;
    return true;
}

// Searches registered devices only, so an allocated but unregistered device with the same name is
// not found.
net_device *find_by_name(const char *name) {
    for (net_device *dev : host->devices)
        if (!strncmp(dev->name, name, DEVICE_NAME_SIZE)) return dev;
    return nullptr;
}

// The number `name` carries under a template split at its "%d": the
// digits between prefix and suffix, written as "%d" writes them (no sign,
// no leading zero).  -1 when the name does not fit the template.
long unit_of(const char *name, std::string_view prefix, std::string_view suffix) {
    const std::string_view n(name, strnlen(name, DEVICE_NAME_SIZE));
    // The name must be longer than prefix plus suffix, so at least one character lies between
    // them: with prefix "eth" and empty suffix, "eth12" gives 12 and "eth" gives -1.
    if (n.size() <= prefix.size() + suffix.size() || n.substr(0, prefix.size()) != prefix ||
        n.substr(n.size() - suffix.size()) != suffix)
        return -1;
    const std::string_view digits = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
    // A lone "0" passes, but "eth07" gives -1 because "%d" never writes a leading zero, so such a
    // name never holds unit 7.
    if (digits.size() > 1 && digits[0] == '0') return -1;
    long unit = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        unit = unit * 10 + (c - '0');
    }
    return unit;
}

// Keeps every template's set of used numbers in step with the registered
// names: a name joins when its device is registered and leaves with it.
void note_name(const net_device *dev, bool registered) {
    // Every cached template is checked, so one name may update several of them.
    for (auto &entry : host->units_by_template) {
        template_units &t = entry.second;
        const long unit = unit_of(dev->name, t.prefix, t.suffix);
        if (unit < 0) continue;
        if (registered) {
            // lowest_free then skips any run of used numbers: with 0 and 2 used and lowest_free at
            // 1, registering unit 1 moves it to 3.
            t.used.insert(unit);
            while (t.used.count(t.lowest_free)) ++t.lowest_free;
        } else {
            t.used.erase(unit);
            // Removing a number below the current lowest brings it back down, so the next
            // assignment reuses the gap.
            t.lowest_free = std::min(t.lowest_free, unit);
        }
    }
}

// A template's used numbers, gathered from the names once, when it is
// first named.
template_units &units_of(const std::string &prefix, const std::string &suffix) {
    // Keyed by the full template text; the entry is filled only on first use, and note_name keeps
    // it current after that.
    const auto found = host->units_by_template.try_emplace(prefix + "%d" + suffix);
    template_units &t = found.first->second;
    if (found.second) {
        t.prefix = prefix;
        t.suffix = suffix;
        // Seeds the set from devices already registered, since their registration found no entry
        // to update.
        for (const net_device *dev : host->devices)
            if (const long unit = unit_of(dev->name, prefix, suffix); unit >= 0) t.used.insert(unit);
        while (t.used.count(t.lowest_free)) ++t.lowest_free;
    }
    return t;
}

// Turns a "%d" template into the lowest free name.
int assign_name(net_device *dev) {
    const char *percent = strchr(dev->name, '%');
    // A name with no '%' is taken as given, but it must be valid and not already registered.
    if (!percent) {
        if (!valid_name(dev->name)) return -EINVAL;
        return find_by_name(dev->name) ? -EEXIST : 0;
    }
    // Only a single "%d" is accepted: "eth%s" and "a%d%d" both give -EINVAL.
    if (percent[1] != 'd' || strchr(percent + 2, '%')) return -EINVAL;
    const std::string prefix(dev->name, percent - dev->name), suffix(percent + 2);
    // Reads the number without reserving it; note_name marks it used only once registration
    // succeeds, so a failed ndo_init leaves it free.
    const long unit = units_of(prefix, suffix).lowest_free;
    constexpr long MAX_UNITS = 32768;
    // Once units 0 through 32767 are all in use under this template, the next request fails with
    // -ENFILE.
    if (unit >= MAX_UNITS) return -ENFILE;
    const std::string name = prefix + std::to_string(unit) + suffix;
    if (name.size() >= DEVICE_NAME_SIZE) return -EINVAL;
    memcpy(dev->name, name.c_str(), name.size() + 1);
    // Prefix and suffix were never checked on their own, so the finished name goes through the
    // same checks as a fixed name.
    return valid_name(dev->name) ? 0 : -EINVAL;
}

bool valid_ether_addr(const unsigned char *a) {
    // ORing the six bytes gives zero only for the all-zero address.
    const bool zero = !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]);
    // A set low bit in the first byte marks a multicast address, which is refused as a device
    // address.
    return !(a[0] & 1) && !zero;
}

}  // namespace

extern "C" net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
                                        unsigned char name_assign_type,
                                        void (*setup)(net_device *), unsigned int txqs,
                                        unsigned int rxqs) {
    host_traced("alloc_netdev_mqs");
    if (txqs < 1 || rxqs < 1 || sizeof_priv < 0 || !name || strnlen(name, DEVICE_NAME_SIZE) >= DEVICE_NAME_SIZE) {
        host_printk("alloc_netdev_mqs: refused a device with bad queue counts, size or name");
        return nullptr;
    }
    int error;
    if (host_should_fail(host_fault::netdev_alloc, &error)) return nullptr;
    // One zeroed block: the host record, then sizeof_priv bytes of driver data right behind it,
    // which priv points at.
    auto *h = static_cast<host_netdev *>(calloc(1, sizeof(host_netdev) + sizeof_priv));
    if (!h) return nullptr;
    net_device *dev = &h->dev;
    // The length was checked to be below DEVICE_NAME_SIZE and calloc zeroed the buffer, so the
    // copied name is terminated.
    strncpy(dev->name, name, DEVICE_NAME_SIZE - 1);
    dev->name_assign_type = name_assign_type;
    dev->num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    dev->dev_addr = h->addr;
    // An empty circular list: both links point back at the node itself.
    dev->dev_list.next = dev->dev_list.prev = &dev->dev_list;
    dev->priv = sizeof_priv ? h + 1 : nullptr;
    dev->reg_state = REG_STATE_UNINITIALIZED;
    // setup runs last, so it can override any value filled in above.
    if (setup) setup(dev);
    return dev;
}

extern "C" void free_netdev(net_device *dev) {
    host_traced("free_netdev");
    if (!dev) return;
    // A registered device is still on host->devices; freeing it is logged as a violation and the
    // memory is kept.
    if (dev->reg_state == REG_STATE_REGISTERED) {
        host_violation(std::string("free_netdev of registered device ") + dev->name);
        return;
    }
    free(host_part(dev));
}

extern "C" void ether_setup(net_device *dev) {
    host_traced("ether_setup");
    dev->type = 1;  // Ethernet
    // Ethernet values: a 14-byte header (two 6-byte addresses and a 2-byte type), a 1500-byte
    // payload and an all-ones broadcast address.
    dev->hard_header_len = 14;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 1500;
    dev->addr_len = ETHERNET_ADDRESS_LEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    memset(dev->broadcast, 0xff, ETHERNET_ADDRESS_LEN);
}

extern "C" int register_netdevice(net_device *dev) {
    host_traced("register_netdevice");
    // Calling without rtnl is counted as a violation, but registration still goes on.
    if (!host_rtnl_is_held()) host_violation("register_netdevice without rtnl");
    // A device registers only once; a second call, or one after unregistration, gives -EINVAL.
    if (dev->reg_state != REG_STATE_UNINITIALIZED) return -EINVAL;
    int error;
    if (host_should_fail(host_fault::netdev_register, &error)) return error;
    // Naming comes before ndo_init, so the driver already sees its final name.
    error = assign_name(dev);
    if (error) return error;
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        error = dev->netdev_ops->ndo_init(dev);
        // A positive driver return becomes -EIO, so callers see only zero or a negative error.
        if (error) return error > 0 ? -EIO : error;
    }
    // Index and state are given only after every check has passed, so a failed registration uses
    // up no index.
    dev->ifindex = host->next_ifindex++;
    dev->reg_state = REG_STATE_REGISTERED;
    host->devices.push_back(dev);
    note_name(dev, true);
    host_printk(std::string("registered ") + dev->name);
    return 0;
}

void host_unregister_netdevice(net_device *dev) {
    // The device is stopped first, then the driver undoes its ndo_init, and only then does it
    // leave the list.
    if (dev->flags & IFF_UP) host_dev_close(dev);
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    host->devices.erase(std::find(host->devices.begin(), host->devices.end(), dev));
    note_name(dev, false);
    // Set before the free below, because free_netdev refuses a device still marked registered.
    dev->reg_state = REG_STATE_UNREGISTERED;
    host_printk(std::string("unregistered ") + dev->name);
    if (dev->needs_free_netdev) free_netdev(dev);
}

void host_netdev_fini() {
    // Takes the rtnl mutex directly and sets the thread's flag, so host_dev_close, reached through
    // host_unregister_netdevice, sees the lock as held and does not take it again.
    std::lock_guard<std::mutex> guard(host->rtnl);
    host_holds_rtnl = true;
    while (!host->devices.empty()) host_unregister_netdevice(host->devices.back());
    host_holds_rtnl = false;
}

extern "C" void netif_carrier_on(net_device *dev) {
    host_traced("netif_carrier_on");
    // Turning carrier on for a device that already has it changes nothing and is not counted.
    if (dev->state & (1ul << __LINK_STATE_NOCARRIER)) {
        dev->state &= ~(1ul << __LINK_STATE_NOCARRIER);
        ++host_part(dev)->carrier_changes;
    }
}

extern "C" void netif_carrier_off(net_device *dev) {
    host_traced("netif_carrier_off");
    if (!(dev->state & (1ul << __LINK_STATE_NOCARRIER))) {
        dev->state |= 1ul << __LINK_STATE_NOCARRIER;
        ++host_part(dev)->carrier_changes;
    }
}

extern "C" int eth_mac_addr(net_device *dev, void *p) {
    host_traced("eth_mac_addr");
    const sockaddr *addr = static_cast<const sockaddr *>(p);
    // An up device takes a new address only when its driver has set IFF_LIVE_ADDR_CHANGE.
    if ((dev->flags & IFF_UP) && !(dev->priv_flags & IFF_LIVE_ADDR_CHANGE)) return -EBUSY;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(addr->sa_data);
    if (!valid_ether_addr(bytes)) return -EADDRNOTAVAIL;
    memcpy(dev->dev_addr, bytes, ETHERNET_ADDRESS_LEN);
    return 0;
}

extern "C" int eth_validate_addr(net_device *dev) {
    host_traced("eth_validate_addr");
    return valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

// --- user-space entries ---

namespace {

// Holds rtnl for the whole scope of each user-space entry below.
struct rtnl_guard {
    rtnl_guard() { rtnl_lock(); }
    ~rtnl_guard() { rtnl_unlock(); }
};

// Checks the pointer against the registered list, so an unregistered device gets -ENODEV rather
// than a call into its driver.
bool registered(const net_device *dev) {
    return std::find(host->devices.begin(), host->devices.end(), dev) != host->devices.end();
}

}  // namespace

net_device *host_dev_get_by_name(const char *name) {
    rtnl_guard guard;
    // The pointer is returned after the guard releases rtnl, and no reference is taken on the
    // device.
    return find_by_name(name);
}

std::vector<std::string> host_device_names() {
    rtnl_guard guard;
    std::vector<std::string> names;
    for (const net_device *dev : host->devices) names.emplace_back(dev->name);
    return names;
}

int host_dev_open(net_device *dev) {
    rtnl_guard guard;
    if (!registered(dev)) return -ENODEV;
    if (dev->flags & IFF_UP) return 0;
    const net_device_ops *ops = dev->netdev_ops;
    // The address is validated before ndo_open; a failure from either call leaves the device down.
    if (ops->ndo_validate_addr) {
        const int error = ops->ndo_validate_addr(dev);
        if (error) return error;
    }
    if (ops->ndo_open) {
        const int error = ops->ndo_open(dev);
        if (error) return error;
    }
    // IFF_UP is set before ndo_set_rx_mode, so the driver sees the device as up when it programs
    // its receive filters.
    dev->flags |= IFF_UP;
    if (ops->ndo_set_rx_mode) ops->ndo_set_rx_mode(dev);
    return 0;
}

int host_dev_close(net_device *dev) {
    // Callable with or without rtnl held: when it is not held, the function re-enters under a
    // guard.
    if (!host_rtnl_is_held()) {
        rtnl_guard guard;
        return host_dev_close(dev);
    }
    if (!(dev->flags & IFF_UP)) return 0;
    // The result of ndo_stop is ignored, and the device goes down either way.
    if (dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
    dev->flags &= ~IFF_UP;
    return 0;
}

int host_dev_set_mtu(net_device *dev, int mtu) {
    rtnl_guard guard;
    if (!registered(dev)) return -ENODEV;
    // Negative values are refused before the cast; otherwise -1 would become 4294967295.
    if (mtu < 0) return -EINVAL;
    const u32 value = static_cast<u32>(mtu);
    // A zero min_mtu or max_mtu leaves that side unbounded.
    if (dev->min_mtu && value < dev->min_mtu) return -EINVAL;
    if (dev->max_mtu && value > dev->max_mtu) return -EINVAL;
    // When the driver has ndo_change_mtu, the update is left to it and dev->mtu is not written
    // here.
    if (dev->netdev_ops->ndo_change_mtu) return dev->netdev_ops->ndo_change_mtu(dev, mtu);
    dev->mtu = value;
    return 0;
}

int host_dev_set_mac_address(net_device *dev, const u8 *address) {
    rtnl_guard guard;
    if (!registered(dev)) return -ENODEV;
    if (!dev->netdev_ops->ndo_set_mac_address) return -EOPNOTSUPP;
    sockaddr sa = {};
    // The family is the device's type (1 after ether_setup); only ETHERNET_ADDRESS_LEN bytes of
    // address are read.
    sa.sa_family = dev->type;
    memcpy(sa.sa_data, address, ETHERNET_ADDRESS_LEN);
    const int error = dev->netdev_ops->ndo_set_mac_address(dev, &sa);
    // The address is marked as set from outside only when the driver accepted it.
    if (!error) dev->addr_assign_type = ADDR_ASSIGN_SET;
    return error;
}

int host_dev_change_carrier(net_device *dev, bool on) {
    rtnl_guard guard;
    if (!registered(dev)) return -ENODEV;
    if (!dev->netdev_ops->ndo_change_carrier) return -EOPNOTSUPP;
    return dev->netdev_ops->ndo_change_carrier(dev, on);
}

bool host_carrier_ok(const net_device *dev) {
    return !(dev->state & (1ul << __LINK_STATE_NOCARRIER));
}

unsigned long host_carrier_changes(const net_device *dev) {
    // Works for any device from alloc_netdev_mqs, registered or not, and takes no lock.
    return host_part(dev)->carrier_changes;
}

int host_dev_get_stats(net_device *dev, rtnl_link_stats64 *stats) {
    rtnl_guard guard;
    if (!registered(dev)) return -ENODEV;
    // Zeroed first, so fields a driver does not fill, or all of them when there is no
    // ndo_get_stats64, read as zero.
    memset(stats, 0, sizeof *stats);
    if (dev->netdev_ops->ndo_get_stats64) dev->netdev_ops->ndo_get_stats64(dev, stats);
    return 0;
}

int host_ethtool_get_drvinfo(net_device *dev, ethtool_drvinfo *info) {
    rtnl_guard guard;
    if (!registered(dev)) return -ENODEV;
    memset(info, 0, sizeof *info);
    info->cmd = 3;  // the get-driver-information request
    // Without get_drvinfo, the caller still gets a zeroed record with cmd set, along with
    // -EOPNOTSUPP.
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_drvinfo) return -EOPNOTSUPP;
    dev->ethtool_ops->get_drvinfo(dev, info);
    return 0;
}

int host_ethtool_get_ts_info(net_device *dev, ethtool_ts_info *info) {
    rtnl_guard guard;
    if (!registered(dev)) return -ENODEV;
    memset(info, 0, sizeof *info);
    info->cmd = 0x41;  // the get-timestamping-information request
    // what the host reports for a driver without its own answer
    info->so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // -1 means no hardware clock; these defaults stand unless the driver's get_ts_info rewrites
    // them.
    info->phc_index = -1;
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_ts_info) return 0;
    return dev->ethtool_ops->get_ts_info(dev, info);
}
