// The transmit path of the loaded module: counting, timestamps, freeing,
// statistics across processors, and its code, which must hold no lock and
// no atomic instruction.
#include <sanitizer/lsan_interface.h>
#include <stdio.h>

#include <thread>

#include "tests/modules/dummy_fixture.h"

namespace {

// A known mix of lengths; sender t starts at a different place in it.
constexpr u32 mix[] = {0, 1, 42, 60, 64, 128, 576, 1500, 1514, 9000, 65535};
// 11 lengths.
constexpr size_t MIX = sizeof mix / sizeof mix[0];

u32 length_of(unsigned sender, unsigned long i) {
    // Each sender starts at a different place in the mix. For example, sender 1 at i 0 gets
    // mix[7], which is 1500, and sender 2 at i 0 gets mix[14 % 11], which is mix[3], 60.
    return mix[(sender * 7 + i) % MIX];
}

struct sent {
    unsigned long packets = 0, bytes = 0, stamped = 0;
    int worst = 0;  // any answer other than NETDEV_TX_OK
};

// Sender on processor `cpu`: every third packet asks for a software stamp.
sent send_from(unsigned cpu, net_device *d, unsigned sender, unsigned long count, sock *sk) {
    sent s;
    // A sender that cannot take its processor reports -1 and sends nothing.
    if (host_cpu_enter(cpu)) {
        s.worst = -1;
        return s;
    }
    for (unsigned long i = 0; i < count; ++i) {
        // Packets 0, 3, 6 and so on ask for a stamp, so out of `count` packets, (count + 2) / 3
        // are stamped.
        const bool stamp = i % 3 == 0;
        sk_buff *skb = host_skb_alloc(length_of(sender, i), sk, stamp ? SKBTX_SW_TSTAMP : 0);
        // An allocation failure stops this sender, and what it has already sent stays counted.
        if (!skb) {
            s.worst = -ENOMEM;
            break;
        }
        const int r = host_dev_queue_xmit(d, skb);
        // A packet counts as sent whatever the answer was. `worst` keeps the last answer that was
        // not NETDEV_TX_OK.
        if (r != NETDEV_TX_OK) s.worst = r;
        ++s.packets;
        s.bytes += length_of(sender, i);
        s.stamped += stamp;
    }
    host_cpu_leave();
    return s;
}

rtnl_link_stats64 stats_of(net_device *d) {
    rtnl_link_stats64 s;
    EXPECT_EQ(host_dev_get_stats(d, &s), 0);
    return s;
}

}  // namespace

TEST_F(DummyHost, CountsStampsAndFreesEveryPacket) {
    ASSERT_EQ(load(nullptr), 0);
    net_device *d = dev("dummy0");
    ASSERT_EQ(host_dev_open(d), 0);
    sock stamped = {}, plain = {};
    const u32 lengths[] = {60, 1500, 0, 9000};
    unsigned long bytes = 0;
    // Each length is sent three ways: with a software stamp request, with no flags, and with only
    // a hardware stamp request. That makes 12 packets and 3 × (60 + 1500 + 0 + 9000) = 31680
    // bytes.
    for (u32 len : lengths) {
        EXPECT_EQ(host_dev_queue_xmit(d, host_skb_alloc(len, &stamped, SKBTX_SW_TSTAMP)), NETDEV_TX_OK);
        EXPECT_EQ(host_dev_queue_xmit(d, host_skb_alloc(len, &plain, 0)), NETDEV_TX_OK);
        EXPECT_EQ(host_dev_queue_xmit(d, host_skb_alloc(len, &plain, SKBTX_HW_TSTAMP)), NETDEV_TX_OK);
        bytes += 3ul * len;
    }
    // Only the four packets that asked for a software stamp get one, and they go to the `stamped`
    // socket. The hardware stamp request adds none.
    EXPECT_EQ(stamped.sw_timestamps, 4u);
    EXPECT_EQ(plain.sw_timestamps, 0u);
    const host_packet_counts t = host_packet_totals();
    EXPECT_EQ(t.allocated, 12u);
    EXPECT_EQ(t.consumed, 12u);
    EXPECT_EQ(t.dropped, 0u);
    // All 12 packets pass through the clone-timestamp call, whatever their flags.
    EXPECT_EQ(t.clone_tstamp_calls, 12u);
    EXPECT_EQ(t.sw_tstamps, 4u);
    const rtnl_link_stats64 s = stats_of(d);
    EXPECT_EQ(s.tx_packets, 12u);
    EXPECT_EQ(s.tx_bytes, bytes);
    EXPECT_EQ(s.rx_packets, 0u);
    EXPECT_EQ(s.rx_bytes, 0u);
    EXPECT_EQ(s.rx_errors + s.tx_errors + s.rx_dropped + s.tx_dropped + s.multicast + s.collisions, 0u);
}

TEST_F(DummyHost, CountersArePerDevice) {
    ASSERT_EQ(load("numdummies=2"), 0);
    net_device *a = dev("dummy0"), *b = dev("dummy1");
    ASSERT_EQ(host_dev_open(a), 0);
    ASSERT_EQ(host_dev_open(b), 0);
    ASSERT_EQ(host_dev_queue_xmit(a, host_skb_alloc(100, nullptr, 0)), NETDEV_TX_OK);
    ASSERT_EQ(host_dev_queue_xmit(b, host_skb_alloc(7, nullptr, 0)), NETDEV_TX_OK);
    ASSERT_EQ(host_dev_queue_xmit(b, host_skb_alloc(7, nullptr, 0)), NETDEV_TX_OK);
    EXPECT_EQ(stats_of(a).tx_bytes, 100u);
    EXPECT_EQ(stats_of(b).tx_packets, 2u);
    EXPECT_EQ(stats_of(b).tx_bytes, 14u);
}

TEST_F(DummyHost, ADownDeviceGetsNothing) {
    ASSERT_EQ(load(nullptr), 0);
    net_device *d = dev("dummy0");
    // A device that was never opened refuses the packet with -ENETDOWN. The host counts it as
    // dropped, and the device's counters stay at zero.
    EXPECT_EQ(host_dev_queue_xmit(d, host_skb_alloc(60, nullptr, 0)), -ENETDOWN);
    EXPECT_EQ(stats_of(d).tx_packets, 0u);
    EXPECT_EQ(host_packet_totals().dropped, 1u);
}

// Exact totals from T senders on T processors at once.
class DummyConcurrent : public DummyHost, public ::testing::WithParamInterface<unsigned> {};

TEST_P(DummyConcurrent, ExactTotalsFromEverySender) {
    const unsigned threads = GetParam();
    ASSERT_EQ(load(nullptr), 0);
    net_device *d = dev("dummy0");
    ASSERT_EQ(host_dev_open(d), 0);
    host_cpu_leave();  // processor 0 sends too

    // Sender t sends PER_THREAD + t packets, so the total is threads × PER_THREAD + threads ×
    // (threads − 1) / 2. For 4 threads that is 80000 + 6 = 80006.
    constexpr unsigned long PER_THREAD = 20000;
    std::vector<sent> results(threads);
    std::vector<sock> sockets(threads);
    std::vector<std::thread> senders;
    std::atomic<bool> done{false};
    unsigned long reader_last = 0;
    bool reader_monotonic = true;
    // a reader that adds the counters up while they change
    std::thread reader([&] {
        while (!done.load()) {
            const unsigned long now = stats_of(d).tx_packets;
            reader_monotonic &= now >= reader_last;
            reader_last = now;
        }
    });
    for (unsigned t = 0; t < threads; ++t)
        senders.emplace_back([&, t] { results[t] = send_from(t, d, t, PER_THREAD + t, &sockets[t]); });
    for (auto &s : senders) s.join();
    done = true;
    reader.join();
    // Processor 0 is entered again because TearDown leaves it.
    ASSERT_EQ(host_cpu_enter(0), 0);

    sent total;
    for (unsigned t = 0; t < threads; ++t) {
        EXPECT_EQ(results[t].worst, 0) << "sender " << t;
        // Each sender's socket gets exactly as many software stamps as that sender asked for.
        EXPECT_EQ(sockets[t].sw_timestamps, results[t].stamped) << "sender " << t;
        total.packets += results[t].packets;
        total.bytes += results[t].bytes;
    }
    EXPECT_EQ(total.packets, threads * PER_THREAD + threads * (threads - 1) / 2);
    const rtnl_link_stats64 s = stats_of(d);
    EXPECT_EQ(s.tx_packets, total.packets);
    EXPECT_EQ(s.tx_bytes, total.bytes);
    EXPECT_EQ(s.rx_packets, 0u);
    EXPECT_TRUE(reader_monotonic);
    // The reader's last sum cannot exceed the final total.
    EXPECT_LE(reader_last, total.packets);
    const host_packet_counts c = host_packet_totals();
    EXPECT_EQ(c.consumed, total.packets);
    EXPECT_EQ(c.allocated, total.packets);
}

INSTANTIATE_TEST_SUITE_P(Threads, DummyConcurrent, ::testing::Values(1u, 2u, 3u, 4u, 8u));

// Processors 0, 1, 3 and 6 only: the statistics must walk the possible
// processors and nothing else (the others' offsets fault when used).
TEST_F(DummyHost, StatisticsWalkOnlyPossibleProcessors) {
    // The host is rebooted with a different possible mask. 0b1001011 sets bits 0, 1, 3 and 6.
    host_cpu_leave();
    host_shutdown();
    boot(0b1001011);
    ASSERT_EQ(load(nullptr), 0);
    net_device *d = dev("dummy0");
    ASSERT_EQ(host_dev_open(d), 0);
    host_cpu_leave();
    unsigned long packets = 0, bytes = 0;
    for (unsigned cpu : {0u, 1u, 3u, 6u}) {
        // Each sender thread is joined before the next one starts, so `packets` and `bytes` are
        // updated one at a time.
        std::thread([&, cpu] {
            const sent s = send_from(cpu, d, cpu, 100 + cpu, nullptr);
            EXPECT_EQ(s.worst, 0);
            packets += s.packets;
            bytes += s.bytes;
        }).join();
    }
    EXPECT_EQ(host_cpu_enter(2), -EINVAL);  // not possible
    ASSERT_EQ(host_cpu_enter(0), 0);
    const rtnl_link_stats64 s = stats_of(d);
    EXPECT_EQ(s.tx_packets, packets);
    EXPECT_EQ(s.tx_bytes, bytes);
}

TEST_F(DummyHost, UnloadAfterTrafficLeavesNothingAllocated) {
    ASSERT_EQ(load("numdummies=3"), 0);
    ASSERT_NE(create_dummy(), nullptr);
    for (const std::string &name : host_device_names()) {
        net_device *d = dev(name.c_str());
        ASSERT_EQ(host_dev_open(d), 0);
        // Lengths run from 0 to 99, and the flags come from bit 1 of i.
        for (int i = 0; i < 100; ++i) ASSERT_EQ(host_dev_queue_xmit(d, host_skb_alloc(i, nullptr, i & 2)), 0);
    }
    ASSERT_EQ(host_unload_module("dummy"), 0);
    const host_outstanding left = host_outstanding_resources();
    EXPECT_EQ(left.devices + left.link_kinds + left.modules, 0u);
    EXPECT_EQ(left.percpu_bytes, 0u);
    EXPECT_EQ(left.packets, 0u);
    EXPECT_EQ(host_rule_violations(), 0u) << joined_log();
    // The host is shut down before the leak check so that its own memory counts as freed. It is
    // booted again afterwards for TearDown.
    host_cpu_leave();
    host_shutdown();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the leak check found memory still allocated";
    boot(0xff);
}

// The transmit path's machine code, read by an independent disassembler.
TEST(DummyXmitCode, TakesNoLockAndUsesNoAtomic) {
    // -d disassembles, -r prints each relocation under its instruction, and --no-show-raw-insn
    // drops the bytes, so each line holds only the text that is searched.
    const std::string command = std::string(OBJDUMP) + " -d -r --no-show-raw-insn " + DUMMY_MODULE_PATH;
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> body;
    bool inside = false, done = false;
    char line[512];
    // Read to the end: closing the pipe early would kill objdump with
    // SIGPIPE, and its exit status would fail the test by a race.
    while (fgets(line, sizeof line, pipe)) {
        if (done) continue;
        const std::string l(line);
        // The body starts after the "<dummy_xmit>:" header and ends at the first blank line or the
        // next symbol header.
        if (l.find("<dummy_xmit>:") != std::string::npos) inside = true;
        else if (inside && (l == "\n" || l.find(">:") != std::string::npos)) done = true;
        else if (inside) body.push_back(l);
    }
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_FALSE(body.empty()) << "no dummy_xmit in the disassembly";

    bool per_cpu_read = false;
    std::vector<std::string> calls;
    for (const std::string &l : body) {
        // Matching "lock" also catches any relocation to a name that contains it, not just the
        // lock prefix.
        EXPECT_EQ(l.find("lock"), std::string::npos) << l;
        EXPECT_EQ(l.find("cmpxchg"), std::string::npos) << l;
        EXPECT_EQ(l.find("xadd"), std::string::npos) << l;
        // xchg with memory is atomic; "xchg %ax,%ax" is only padding
        if (l.find("xchg") != std::string::npos) {
            EXPECT_EQ(l.find('('), std::string::npos) << l;
        }
        // On x86-64 the per-CPU area is addressed through the %gs segment.
        if (l.find("%gs:") != std::string::npos) per_cpu_read = true;
        // Each external call carries an R_X86_64_PLT32 relocation. The 14 is the length of that
        // name. The target is cut at its addend, such as "-0x4", or at the line end.
        const size_t reloc = l.find("R_X86_64_PLT32");
        if (reloc != std::string::npos) {
            std::string target = l.substr(l.find_first_not_of(" \t", reloc + 14));
            calls.push_back(target.substr(0, target.find_first_of("-+\n")));
        }
    }
    EXPECT_TRUE(per_cpu_read) << "the counters are not reached through %gs";
    // These are the call sites in the order they appear in the code. consume_skb appears twice,
    // once on each side of the timestamp branch.
    const std::vector<std::string> expected = {"skb_clone_tx_timestamp", "consume_skb", "skb_tstamp_tx",
                                               "consume_skb"};
    EXPECT_EQ(calls, expected);
}
