// Link kinds and link-creation requests.  A kind is a driver's
// rtnl_link_ops; the host chains registered kinds through their `list`
// member and removes every device of a kind with it.
#include <string.h>

#include <algorithm>

#include "modules/host/host_internal.h"

namespace {

// Recovers the rtnl_link_ops that holds a list node by subtracting the offset of its list member.
rtnl_link_ops *ops_of(list_head *node) {
    return reinterpret_cast<rtnl_link_ops *>(reinterpret_cast<char *>(node) -
                                             offsetof(rtnl_link_ops, list));
}

// Scoped rtnl: the unlock runs on every return path of the function that declares it.
struct rtnl_guard {
    rtnl_guard() { rtnl_lock(); }
    ~rtnl_guard() { rtnl_unlock(); }
};

}  // namespace

// Matches by pointer identity. Callers are expected to hold rtnl, since the list is walked without
// locking.
bool host_link_kind_registered(const rtnl_link_ops *ops) {
    for (list_head *n = host->link_kinds.next; n != &host->link_kinds; n = n->next)
        if (ops_of(n) == ops) return true;
    return false;
}

// Matches by kind string and returns the first registered kind with that name.
const rtnl_link_ops *host_find_link_kind(const char *kind) {
    for (list_head *n = host->link_kinds.next; n != &host->link_kinds; n = n->next)
        if (!strcmp(ops_of(n)->kind, kind)) return ops_of(n);
    return nullptr;
}

extern "C" int __rtnl_link_register(rtnl_link_ops *ops) {
    host_traced("__rtnl_link_register");
    if (!host_rtnl_is_held()) host_violation("__rtnl_link_register without rtnl");
    int error;
    // A planned fault returns before any check, so a failed register leaves the list untouched.
    if (host_should_fail(host_fault::link_register, &error)) return error;
    // A kind with no name, or with a name already registered, is refused with -EEXIST.
    if (!ops->kind || host_find_link_kind(ops->kind)) return -EEXIST;
    // Appends at the tail of the circular list whose sentinel is host->link_kinds. The new node's
    // links are set from the old tail first; only then are the old tail and the sentinel pointed
    // at it.
    ops->list.prev = host->link_kinds.prev;
    ops->list.next = &host->link_kinds;
    host->link_kinds.prev->next = &ops->list;
    host->link_kinds.prev = &ops->list;
    return 0;
}

extern "C" void __rtnl_link_unregister(rtnl_link_ops *ops) {
    host_traced("__rtnl_link_unregister");
    if (!host_rtnl_is_held()) host_violation("__rtnl_link_unregister without rtnl");
    if (!host_link_kind_registered(ops)) {
        host_violation("__rtnl_link_unregister of a kind that is not registered");
        return;
    }
    // Matching devices are gathered first, so the walk over host->devices ends before any device
    // is unregistered. The kind leaves the list only after all its devices are gone.
    std::vector<net_device *> doomed;
    for (net_device *dev : host->devices)
        if (dev->rtnl_link_ops == ops) doomed.push_back(dev);
    for (net_device *dev : doomed) host_unregister_netdevice(dev);
    ops->list.prev->next = ops->list.next;
    ops->list.next->prev = ops->list.prev;
    ops->list.next = ops->list.prev = nullptr;
}

extern "C" void rtnl_link_unregister(rtnl_link_ops *ops) {
    host_traced("rtnl_link_unregister");
    // Takes pernet_ops_rwsem before rtnl and releases them in the reverse order.
    down_write(host->pernet_ops_rwsem);
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    up_write(host->pernet_ops_rwsem);
}

std::vector<std::string> host_link_kinds() {
    // Returns copies of the kind names, so the result stays valid after rtnl is released.
    rtnl_guard guard;
    std::vector<std::string> kinds;
    for (list_head *n = host->link_kinds.next; n != &host->link_kinds; n = n->next)
        kinds.emplace_back(ops_of(n)->kind);
    return kinds;
}

namespace {

// Loads a module file whose "alias" information names this link kind.
void request_link_module(const char *kind) {
    // For kind "dummy", the alias sought is "rtnl-link-dummy".
    const std::string alias = std::string("rtnl-link-") + kind;
    for (const std::string &path : host->module_paths) {
        host_module *m = nullptr;
        // reading the information needs no load: try a load only on a match
        std::vector<std::string> aliases;
        // Each candidate is fully loaded, init included, with no arguments; a path that fails to
        // load is skipped. The first match stays loaded and ends the search.
        if (host_load_module_file(path.c_str(), nullptr, &m) == 0) {
            aliases = host_module_info(m, "alias");
            if (std::find(aliases.begin(), aliases.end(), alias) != aliases.end()) return;
            // front() has a value because host_load_module accepts only objects with exactly one
            // name. A non-matching module without an exit function is refused by
            // host_unload_module with -EBUSY and so stays loaded.
            host_unload_module(host_module_info(m, "name").front().c_str());
        }
    }
}

// A request's attributes in the layout drivers read: a table of pointers
// into one buffer of attributes, each a 4-byte header and its payload.
struct attribute_table {
    // Indexed by attribute type. Types never added stay null, which is how a driver sees an absent
    // attribute.
    nlattr *tb[IFLA_MAX + 1] = {};
    unsigned char buffer[3 * (ATTRIBUTE_HEADER_SIZE + 64)] = {};
    size_t used = 0;

    void add(unsigned type, const void *payload, size_t len) {
        nlattr *attr = reinterpret_cast<nlattr *>(buffer + used);
        attr->nla_len = static_cast<u16>(ATTRIBUTE_HEADER_SIZE + len);
        attr->nla_type = static_cast<u16>(type);
        memcpy(buffer + used + ATTRIBUTE_HEADER_SIZE, payload, len);
        // Each attribute is padded to a multiple of 4 bytes; e.g. "eth0" with its terminator is 5
        // payload bytes, 9 with the header, so used advances by 12.
        used += (ATTRIBUTE_HEADER_SIZE + len + 3) & ~size_t{3};
        tb[type] = attr;
    }
};

}  // namespace

int host_link_create(const host_link_request &request, net_device **created) {
    // Cleared first, so the caller sees null on every error path.
    if (created) *created = nullptr;
    if (!request.kind) return -EINVAL;
    // The generic attribute checks of the host, before any driver sees them.
    if (request.address && request.address_len > DEVICE_ADDRESS_MAX) return -ERANGE;
    // strnlen stops at DEVICE_NAME_SIZE, so a name with no room for its terminator is refused
    // without reading past that bound.
    if (request.ifname && strnlen(request.ifname, DEVICE_NAME_SIZE) >= DEVICE_NAME_SIZE) return -ERANGE;

    attribute_table attrs;
    if (request.address) attrs.add(IFLA_ADDRESS, request.address, request.address_len);
    if (request.ifname) attrs.add(IFLA_IFNAME, request.ifname, strlen(request.ifname) + 1);
    if (request.has_mtu) attrs.add(IFLA_MTU, &request.mtu, sizeof request.mtu);

    bool loaded_on_demand = false;
    // Runs at most twice: a missing kind triggers one on-demand load and one more lookup. A second
    // miss, or having no module paths, gives -EOPNOTSUPP.
    for (;;) {
        rtnl_lock();
        const rtnl_link_ops *ops = host_find_link_kind(request.kind);
        if (!ops) {
            // rtnl is dropped before loading, because a module's init may take rtnl, and rtnl_lock
            // refuses a thread that already holds it.
            rtnl_unlock();
            if (loaded_on_demand || host->module_paths.empty()) return -EOPNOTSUPP;
            request_link_module(request.kind);
            loaded_on_demand = true;
            continue;
        }
        int error = 0;
        nlattr *data[1] = {};  // the kind's own attributes: none in a request from here
        netlink_ext_ack extack = {};
        if (ops->validate) error = ops->validate(attrs.tb, data, &extack);
        net_device *dev = nullptr;
        if (!error) {
            const std::string name =
                request.ifname ? request.ifname : std::string(ops->kind) + "%d";
            dev = alloc_netdev_mqs(static_cast<int>(ops->priv_size), name.c_str(),
                                   request.ifname ? NAME_ASSIGN_USER : NAME_ASSIGN_ENUMERATED, ops->setup, 1,
                                   1);
            if (!dev) error = -ENOMEM;
        }
        if (!error) {
            dev->rtnl_link_ops = ops;
            if (request.address) {
                memcpy(dev->dev_addr, request.address, std::min<size_t>(request.address_len, DEVICE_ADDRESS_MAX));
                dev->addr_assign_type = ADDR_ASSIGN_SET;
            }
            if (request.has_mtu) {
                // A zero bound means no bound: with min_mtu 68 and max_mtu 1500, an MTU of 9000
                // gives -EINVAL; with max_mtu 0 it is accepted.
                if ((dev->min_mtu && request.mtu < dev->min_mtu) ||
                    (dev->max_mtu && request.mtu > dev->max_mtu))
                    error = -EINVAL;
                else
                    dev->mtu = request.mtu;
            }
            // A kind without newlink gets plain registration.
            if (!error)
                error = ops->newlink ? ops->newlink(dev, attrs.tb, data, &extack)
                                     : register_netdevice(dev);
            // Any failure after allocation frees the device here, so the caller is never handed a
            // partly set up one.
            if (error)
                free_netdev(dev);
            else if (created)
                *created = dev;
        }
        rtnl_unlock();
        return error;
    }
}

int host_link_delete(const char *name) {
    rtnl_guard guard;
    for (net_device *dev : host->devices) {
        // Compares at most DEVICE_NAME_SIZE bytes, the size of the name buffer.
        if (strncmp(dev->name, name, DEVICE_NAME_SIZE)) continue;
        // A device that was not created through a link kind cannot be deleted this way.
        if (!dev->rtnl_link_ops) return -EOPNOTSUPP;
        host_unregister_netdevice(dev);
        return 0;
    }
    return -ENODEV;
}
