// dummy_host: a command-line front to the host stand-in, for people.
//   dummy_host 'load build/modules/dummy/dummy.ko numdummies=2'
//              'link add dummy address 02:00:00:00:00:01' 'up dummy0'
//              'send dummy0 100000 4' 'stats dummy0' 'unload dummy'
// Each argument is one command; with no arguments, commands come from stdin.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/host/host.h"

namespace {

std::vector<std::string> split(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool parse_mac(const std::string &text, std::vector<u8> *bytes) {
    bytes->clear();
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ':');) {
        char *end;
        const unsigned long v = strtoul(part.c_str(), &end, 16);
        if (part.empty() || part.size() > 2 || *end || v > 0xff) return false;
        bytes->push_back(static_cast<u8>(v));
    }
    return !bytes->empty();
}

std::string mac_text(const net_device *dev) {
    char text[3 * ETH_ALEN];
    const unsigned char *a = dev->dev_addr;
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// The packet lengths every sender cycles through.
constexpr u32 packet_lengths[] = {60, 64, 128, 576, 1500, 1514, 9000, 42};

int send(net_device *dev, unsigned long packets, unsigned threads) {
    std::vector<unsigned> cpus = host_possible_cpus();
    if (cpus.size() > threads) cpus.resize(threads);
    if (threads == 0 || cpus.size() < threads) {
        fprintf(stderr, "send: at most %zu threads\n", cpus.size());
        return -EINVAL;
    }
    host_cpu_leave();
    std::vector<int> results(threads, 0);
    std::vector<std::thread> senders;
    unsigned long expected_bytes = 0;
    for (unsigned t = 0; t < threads; ++t) {
        const unsigned long share = packets / threads + (t < packets % threads);
        for (unsigned long i = 0; i < share; ++i) expected_bytes += packet_lengths[i % 8];
        senders.emplace_back([&, t, share] {
            if ((results[t] = host_cpu_enter(cpus[t]))) return;
            for (unsigned long i = 0; i < share && !results[t]; ++i) {
                sk_buff *skb = host_skb_alloc(packet_lengths[i % 8], nullptr, 0);
                results[t] = skb ? host_dev_queue_xmit(dev, skb) : -ENOMEM;
            }
            host_cpu_leave();
        });
    }
    for (auto &s : senders) s.join();
    host_cpu_enter(0);
    for (int r : results)
        if (r) return r;
    printf("sent %lu packets, %lu bytes, from %u threads\n", packets, expected_bytes, threads);
    return 0;
}

int run(const std::vector<std::string> &w) {
    if (w.empty()) return 0;
    const auto dev_arg = [&](size_t i) -> net_device * {
        return i < w.size() ? host_dev_get_by_name(w[i].c_str()) : nullptr;
    };
    if (w[0] == "load" && w.size() >= 2) {
        std::string args;
        for (size_t i = 2; i < w.size(); ++i) args += w[i] + " ";
        return host_load_module_file(w[1].c_str(), args.c_str(), nullptr);
    }
    if (w[0] == "unload" && w.size() == 2) return host_unload_module(w[1].c_str());
    if (w[0] == "link" && w.size() >= 3 && w[1] == "add") {
        host_link_request r;
        r.kind = w[2].c_str();
        std::vector<u8> mac;
        for (size_t i = 3; i + 1 < w.size(); i += 2) {
            if (w[i] == "address") {
                if (!parse_mac(w[i + 1], &mac)) return -EINVAL;
                r.address = mac.data();
                r.address_len = mac.size();
            } else if (w[i] == "name") {
                r.ifname = w[i + 1].c_str();
            } else if (w[i] == "mtu") {
                r.has_mtu = true;
                r.mtu = static_cast<u32>(strtoul(w[i + 1].c_str(), nullptr, 0));
            } else {
                return -EINVAL;
            }
        }
        net_device *dev;
        const int error = host_link_create(r, &dev);
        if (!error) printf("created %s\n", dev->name);
        return error;
    }
    if (w[0] == "link" && w.size() == 3 && w[1] == "del") return host_link_delete(w[2].c_str());
    net_device *dev = dev_arg(1);
    if (w.size() >= 2 && !dev && w[0] != "show" && w[0] != "log") return -ENODEV;
    if (w[0] == "up") return host_dev_open(dev);
    if (w[0] == "down") return host_dev_close(dev);
    if (w[0] == "carrier" && w.size() == 3) return host_dev_change_carrier(dev, w[2] == "on");
    if (w[0] == "send" && w.size() == 4)
        return send(dev, strtoul(w[2].c_str(), nullptr, 0), static_cast<unsigned>(strtoul(w[3].c_str(), nullptr, 0)));
    if (w[0] == "stats" && w.size() == 2) {
        rtnl_link_stats64 s;
        const int error = host_dev_get_stats(dev, &s);
        if (!error)
            printf("%s: tx_packets %llu tx_bytes %llu rx_packets %llu rx_bytes %llu\n", dev->name,
                   (unsigned long long)s.tx_packets, (unsigned long long)s.tx_bytes,
                   (unsigned long long)s.rx_packets, (unsigned long long)s.rx_bytes);
        return error;
    }
    if (w[0] == "drvinfo" && w.size() == 2) {
        ethtool_drvinfo info;
        const int error = host_ethtool_get_drvinfo(dev, &info);
        if (!error) printf("driver: %s\nversion: %s\n", info.driver, info.version);
        return error;
    }
    if (w[0] == "tsinfo" && w.size() == 2) {
        ethtool_ts_info info;
        const int error = host_ethtool_get_ts_info(dev, &info);
        if (!error) printf("so_timestamping: 0x%x\nphc_index: %d\n", info.so_timestamping, info.phc_index);
        return error;
    }
    if (w[0] == "show") {
        for (const std::string &name : host_device_names()) {
            net_device *d = host_dev_get_by_name(name.c_str());
            printf("%s: address %s flags 0x%x mtu %u carrier %s\n", d->name, mac_text(d).c_str(), d->flags,
                   d->mtu, host_carrier_ok(d) ? "on" : "off");
        }
        return 0;
    }
    if (w[0] == "log") {
        for (const std::string &line : host_log()) printf("%s\n", line.c_str());
        return 0;
    }
    return -EINVAL;
}

}  // namespace

int main(int argc, char **argv) {
    host_config config;
    config.possible_mask = (std::thread::hardware_concurrency() >= 64)
                               ? ~0ul
                               : (1ul << std::max(1u, std::thread::hardware_concurrency())) - 1;
    config.echo_log = getenv("DUMMY_HOST_ECHO") != nullptr;
    if (host_boot(config) || host_cpu_enter(0)) {
        fprintf(stderr, "dummy_host: the host did not start\n");
        return 1;
    }
    std::vector<std::string> commands(argv + 1, argv + argc);
    if (commands.empty())
        for (std::string line; std::getline(std::cin, line);) commands.push_back(line);
    int status = 0;
    for (const std::string &command : commands) {
        const int error = run(split(command));
        if (error) {
            printf("%s: error %d\n", command.c_str(), error);
            status = 1;
        }
    }
    const host_outstanding left = host_outstanding_resources();
    host_cpu_leave();
    host_shutdown();
    if (left.modules == 0 && (left.devices || left.link_kinds || left.percpu_bytes || left.packets)) {
        printf("left behind after unload: %u devices, %u kinds, %zu per-CPU bytes, %lu packets\n", left.devices,
               left.link_kinds, left.percpu_bytes, left.packets);
        status = 1;
    }
    return status;
}
