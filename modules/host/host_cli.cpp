// dummy_host: a command-line front to the host stand-in, for people.
//   dummy_host 'load build/modules/dummy/dummy.ko numdummies=2'
//              'link add dummy address 02:00:00:00:00:01' 'up dummy0'
//              'send dummy0 100000 4' 'stats dummy0' 'unload dummy'
// Each argument is one command; with no arguments, commands come from stdin.
// A command refused or failed prints its reason; the exit status is then 1.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/host/host.h"

namespace {

// A blank line yields no words, which run treats as nothing to do.
std::vector<std::string> split(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Hex bytes of one or two digits between colons; the host checks the count.
bool parse_mac(const std::string &text, std::vector<u8> *bytes) {
    bytes->clear();
    size_t at = 0;
    // Each byte is one or two hex digits followed by a colon or the end. "2:0:ab" gives 02 00 ab,
    // while "0203" is refused because its third character is not a colon.
    for (;;) {
        size_t digits = 0;
        while (digits < 2 && at + digits < text.size() && isxdigit(static_cast<unsigned char>(text[at + digits])))
            ++digits;
        if (digits == 0) return false;
        bytes->push_back(static_cast<u8>(strtoul(text.substr(at, digits).c_str(), nullptr, 16)));
        at += digits;
        if (at == text.size()) return true;
        if (text[at++] != ':') return false;
    }
}

// Reads six bytes from dev_addr. The buffer holds the 17 characters plus a NUL.
std::string mac_text(const net_device *dev) {
    char text[3 * ETHERNET_ADDRESS_LEN];
    const unsigned char *a = dev->dev_addr;
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// The packet lengths every sender cycles through.
constexpr u32 packet_lengths[] = {60, 64, 128, 576, 1500, 1514, 9000, 42};

// Splits the packets across `threads` processors, and each sender thread enters its own processor.
// Every thread cycles through packet_lengths from the start, so byte totals are computed here
// rather than read from the device.
int send(net_device *dev, unsigned long packets, unsigned threads) {
    std::vector<unsigned> cpus = host_possible_cpus();
    cpus.resize(threads);  // the caller checked that there are so many
    // A processor has at most one thread, so the main thread leaves processor 0 for a sender and
    // enters it again after the join.
    host_cpu_leave();
    std::vector<int> results(threads, 0);
    std::vector<std::thread> senders;
    unsigned long expected_bytes = 0;
    for (unsigned t = 0; t < threads; ++t) {
        // The remainder goes to the first threads. For example, 10 packets over 4 threads gives
        // shares 3, 3, 2, 2, and a share of 3 adds 60 + 64 + 128 = 252 bytes.
        const unsigned long share = packets / threads + (t < packets % threads);
        for (unsigned long i = 0; i < share; ++i) expected_bytes += packet_lengths[i % 8];
        senders.emplace_back([&, t, share] {
            // Each thread writes only its own results slot. The by-reference captures stay valid
            // because every thread is joined before they go out of scope.
            if ((results[t] = host_cpu_enter(cpus[t]))) return;
            // A sender stops at its first failed allocation or transmit answer.
            for (unsigned long i = 0; i < share && !results[t]; ++i) {
                sk_buff *skb = host_skb_alloc(packet_lengths[i % 8], nullptr, 0);
                results[t] = skb ? host_dev_queue_xmit(dev, skb) : -ENOMEM;
            }
            host_cpu_leave();
        });
    }
    for (auto &s : senders) s.join();
    host_cpu_enter(0);
    // The first failure in thread order is returned, and the summary prints only when every thread
    // succeeded.
    for (int r : results)
        if (r) return r;
    printf("sent %lu packets, %lu bytes, from %u threads\n", packets, expected_bytes, threads);
    return 0;
}

// A command's outcome: 0, a negative errno from the host, or a refusal of
// the command line itself, with the reason in `why`.
struct outcome {
    int error = 0;
    std::string why;
};

// Refusals carry -EINVAL with a reason; main prints the reason instead of the errno text.
outcome refused(const std::string &why) {
    return {-EINVAL, why};
}

// A whole word as an unsigned number (decimal, or 0x hexadecimal) no
// larger than `max`.
bool parse_number(const std::string &word, unsigned long max, unsigned long *value) {
    // Requiring a leading digit rejects signs and spaces, which strtoul would otherwise accept.
    if (word.empty() || !isdigit(static_cast<unsigned char>(word[0]))) return false;
    char *end;
    errno = 0;
    *value = strtoul(word.c_str(), &end, 0);
    // The whole word must be consumed, without ERANGE, and be no larger than max.
    return !*end && errno == 0 && *value <= max;
}

// The reason is left empty, so main prints the text for -ENODEV.
outcome device(const std::string &name, net_device **dev) {
    *dev = host_dev_get_by_name(name.c_str());
    return {*dev ? 0 : -ENODEV, ""};
}

using words = std::vector<std::string>;

// The remaining words are joined, each followed by a space, into one parameter string. No module
// handle is wanted.
outcome load(const words &w) {
    std::string args;
    for (size_t i = 2; i < w.size(); ++i) args += w[i] + " ";
    return {host_load_module_file(w[1].c_str(), args.c_str(), nullptr), ""};
}

outcome unload(const words &w) {
    return {host_unload_module(w[1].c_str()), ""};
}

// run guarantees at least three words here, so w[1] and w[2] exist for add.
outcome link(const words &w) {
    if (w[1] == "del") {
        if (w.size() != 3) return refused("link del takes one device name");
        return {host_link_delete(w[2].c_str()), ""};
    }
    if (w[1] != "add") return refused("link takes add or del, not '" + w[1] + "'");
    if (w.size() < 3) return refused("link add needs a kind");
    host_link_request r;
    r.kind = w[2].c_str();
    std::vector<u8> mac;
    std::vector<std::string> given;
    // The attributes come as name and value pairs from word 3 on; the table's limit of 9 words
    // allows all three once each.
    for (size_t i = 3; i < w.size(); i += 2) {
        const std::string &attribute = w[i];
        if (attribute != "address" && attribute != "name" && attribute != "mtu")
            return refused("unknown link attribute '" + attribute + "' (address, name, mtu)");
        if (i + 1 >= w.size()) return refused(attribute + " needs a value");
        if (std::find(given.begin(), given.end(), attribute) != given.end())
            return refused(attribute + " given twice");
        given.push_back(attribute);
        const std::string &value = w[i + 1];
        if (attribute == "address") {
            if (!parse_mac(value, &mac))
                return refused("address takes hex bytes between colons, like 02:00:00:00:00:01, not '" + value + "'");
            // r.address and r.ifname point into `mac` and `w`, which both outlive
            // host_link_create.
            r.address = mac.data();
            r.address_len = mac.size();
        } else if (attribute == "name") {
            r.ifname = value.c_str();
        } else {
            unsigned long mtu;
            // Any 32-bit value is passed on; the host decides whether the MTU is acceptable.
            if (!parse_number(value, UINT32_MAX, &mtu)) return refused("mtu takes a number, not '" + value + "'");
            r.has_mtu = true;
            r.mtu = static_cast<u32>(mtu);
        }
    }
    net_device *dev;
    const int error = host_link_create(r, &dev);
    // The name is read back because the host may have chosen it from the kind's template.
    if (!error) printf("created %s\n", dev->name);
    return {error, ""};
}

outcome up(const words &w) {
    net_device *dev;
    outcome o = device(w[1], &dev);
    return o.error ? o : outcome{host_dev_open(dev), ""};
}

outcome down(const words &w) {
    net_device *dev;
    outcome o = device(w[1], &dev);
    return o.error ? o : outcome{host_dev_close(dev), ""};
}

outcome carrier(const words &w) {
    // The on or off word is checked before the device is looked up.
    if (w[2] != "on" && w[2] != "off") return refused("carrier takes on or off, not '" + w[2] + "'");
    net_device *dev;
    outcome o = device(w[1], &dev);
    return o.error ? o : outcome{host_dev_change_carrier(dev, w[2] == "on"), ""};
}

// Each sender needs its own processor, so threads ranges from 1 to the number of possible
// processors. A packet count of 0 is accepted and sends nothing.
outcome send_command(const words &w) {
    unsigned long packets, threads;
    const unsigned long cpus = host_possible_cpus().size();
    if (!parse_number(w[2], ULONG_MAX, &packets)) return refused("packets takes a number, not '" + w[2] + "'");
    if (!parse_number(w[3], cpus, &threads) || threads == 0)
        return refused("threads takes a number from 1 to " + std::to_string(cpus) + ", not '" + w[3] + "'");
    net_device *dev;
    outcome o = device(w[1], &dev);
    return o.error ? o : outcome{send(dev, packets, static_cast<unsigned>(threads)), ""};
}

outcome stats(const words &w) {
    net_device *dev;
    outcome o = device(w[1], &dev);
    rtnl_link_stats64 s;
    // The counters are printed only when both the lookup and the query succeed.
    if (!o.error) o.error = host_dev_get_stats(dev, &s);
    if (!o.error)
        printf("%s: tx_packets %llu tx_bytes %llu rx_packets %llu rx_bytes %llu\n", dev->name,
               (unsigned long long)s.tx_packets, (unsigned long long)s.tx_bytes,
               (unsigned long long)s.rx_packets, (unsigned long long)s.rx_bytes);
    return o;
}

outcome drvinfo(const words &w) {
    net_device *dev;
    outcome o = device(w[1], &dev);
    ethtool_drvinfo info;
    if (!o.error) o.error = host_ethtool_get_drvinfo(dev, &info);
    if (!o.error) printf("driver: %s\nversion: %s\n", info.driver, info.version);
    return o;
}

outcome tsinfo(const words &w) {
    net_device *dev;
    outcome o = device(w[1], &dev);
    ethtool_ts_info info;
    if (!o.error) o.error = host_ethtool_get_ts_info(dev, &info);
    if (!o.error) printf("so_timestamping: 0x%x\nphc_index: %d\n", info.so_timestamping, info.phc_index);
    return o;
}

outcome show(const words &) {
    for (const std::string &name : host_device_names()) {
        net_device *d = host_dev_get_by_name(name.c_str());
        printf("%s: address %s flags 0x%x mtu %u carrier %s\n", d->name, mac_text(d).c_str(), d->flags, d->mtu,
               host_carrier_ok(d) ? "on" : "off");
    }
    return {};
}

outcome log(const words &) {
    for (const std::string &line : host_log()) printf("%s\n", line.c_str());
    return {};
}

// Word counts include the command's name. One name may have several entries, each with its own
// range.
struct command {
    const char *name;
    const char *arguments;
    size_t min_words, max_words;  // with the command's name
    outcome (*run)(const words &);
    const char *what;
};

constexpr size_t ANY = SIZE_MAX;

// run tries entries of the same name in table order and runs the first whose word count fits. Both
// link entries call link, which tells add from del itself.
const command commands[] = {
    {"load", "FILE [PARAMETER=VALUE...]", 2, ANY, load, "load a module file with its parameters"},
    {"unload", "MODULE", 2, 2, unload, "unload a module and every device of its kinds"},
    {"link", "add KIND [address MAC] [name NAME] [mtu N]", 3, 9, link, "create a device of a link kind"},
    {"link", "del DEVICE", 3, 3, link, "delete a device"},
    {"up", "DEVICE", 2, 2, up, "bring a device up"},
    {"down", "DEVICE", 2, 2, down, "bring a device down"},
    {"carrier", "DEVICE on|off", 3, 3, carrier, "switch a device's carrier"},
    {"send", "DEVICE PACKETS THREADS", 4, 4, send_command, "transmit packets from THREADS processors at once"},
    {"stats", "DEVICE", 2, 2, stats, "show a device's counters"},
    {"drvinfo", "DEVICE", 2, 2, drvinfo, "show a device's driver information"},
    {"tsinfo", "DEVICE", 2, 2, tsinfo, "show a device's timestamping information"},
    {"show", "", 1, 1, show, "list the devices"},
    {"log", "", 1, 1, log, "print the host's log"},
};

void help() {
    printf("usage: dummy_host [COMMAND...]\n"
           "Runs each argument as one command; with none, reads commands from stdin, one a line.\n"
           "Exits 1 when a command fails or the host is left holding resources.\n\ncommands:\n");
    for (const command &c : commands) {
        const std::string usage = std::string(c.name) + " " + c.arguments;
        printf("  %-52s %s\n", usage.c_str(), c.what);
    }
}

// An empty line succeeds. A known name with no fitting word count is refused with the usage of
// every entry of that name.
outcome run(const words &w) {
    if (w.empty()) return {};
    bool known = false;
    for (const command &c : commands) {
        if (w[0] != c.name) continue;
        known = true;
        if (w.size() >= c.min_words && w.size() <= c.max_words) return c.run(w);
    }
    if (!known) return refused("unknown command '" + w[0] + "' (dummy_host --help lists them)");
    std::string usage = "usage:";
    for (const command &c : commands)
        if (w[0] == c.name) usage += std::string(usage.size() > 6 ? " |" : "") + " " + c.name + " " + c.arguments;
    return refused(usage);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        help();
        return 0;
    }
    host_config config;
    // One possible processor per hardware thread, with at least one. At 64 or more every bit is
    // set, which avoids shifting by the full width; for example, 4 threads gives 0xf.
    config.possible_mask = (std::thread::hardware_concurrency() >= 64)
                               ? ~0ul
                               : (1ul << std::max(1u, std::thread::hardware_concurrency())) - 1;
    config.echo_log = getenv("DUMMY_HOST_ECHO") != nullptr;
    // The main thread runs every command as processor 0.
    if (host_boot(config) || host_cpu_enter(0)) {
        fprintf(stderr, "dummy_host: the host did not start\n");
        return 1;
    }
    std::vector<std::string> lines(argv + 1, argv + argc);
    if (lines.empty())
        for (std::string line; std::getline(std::cin, line);) lines.push_back(line);
    int status = 0;
    for (const std::string &line : lines) {
        const outcome o = run(split(line));
        if (!o.error) continue;
        if (!o.why.empty())
            printf("%s: %s\n", line.c_str(), o.why.c_str());
        else
            printf("%s: error %d (%s)\n", line.c_str(), o.error, strerror(-o.error));
        status = 1;
    }
    // Taken before host_shutdown, which unloads the remaining modules and releases everything.
    const host_outstanding left = host_outstanding_resources();
    host_cpu_leave();
    host_shutdown();
    // Leftovers count as a failure only when no module is still loaded, since a loaded module may
    // still hold devices, kinds and per-CPU memory.
    if (left.modules == 0 && (left.devices || left.link_kinds || left.percpu_bytes || left.packets)) {
        printf("left behind after unload: %u devices, %u kinds, %zu per-CPU bytes, %lu packets\n", left.devices,
               left.link_kinds, left.percpu_bytes, left.packets);
        status = 1;
    }
    return status;
}
