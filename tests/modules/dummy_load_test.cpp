// Loading and unloading the built module through the host's loader:
// parameters, device creation, naming, the all-or-nothing init under
// injected faults, and the loader's refusals of objects that do not fit.
#include <string.h>

#include "modules/host/host_percpu_layout.h"
#include "tests/modules/dummy_fixture.h"

using Names = std::vector<std::string>;

// A null `args` means no parameters. `devices` lists the names expected in order, and `result` is
// the load's return value.
struct numdummies_case {
    const char *args;
    int result;
    Names devices;
};

class DummyLoad : public DummyHost, public ::testing::WithParamInterface<numdummies_case> {};

TEST_P(DummyLoad, CreatesNumdummiesDevices) {
    const numdummies_case &c = GetParam();
    EXPECT_EQ(load(c.args), c.result) << joined_log();
    EXPECT_EQ(host_device_names(), c.devices);
    // The "dummy" link kind is registered exactly when the load succeeds.
    EXPECT_EQ(host_link_kinds(), c.result == 0 ? Names{"dummy"} : Names{});
}

// Negative counts down to INT_MIN load with no devices. "0x2" is read as hexadecimal, giving two
// devices. An empty value or a missing "=" gives -EINVAL. 2147483648 is one past INT_MAX and gives
// -ERANGE, like any larger number. An unknown parameter before numdummies does not stop the parse.
INSTANTIATE_TEST_SUITE_P(
    Parameters, DummyLoad,
    ::testing::Values(numdummies_case{nullptr, 0, {"dummy0"}},
                      numdummies_case{"numdummies=0", 0, {}},
                      numdummies_case{"numdummies=-1", 0, {}},
                      numdummies_case{"numdummies=-2147483648", 0, {}},
                      numdummies_case{"numdummies=3", 0, {"dummy0", "dummy1", "dummy2"}},
                      numdummies_case{"numdummies=0x2", 0, {"dummy0", "dummy1"}},
                      numdummies_case{"numdummies=abc", -EINVAL, {}},
                      numdummies_case{"numdummies=", -EINVAL, {}},
                      numdummies_case{"numdummies", -EINVAL, {}},
                      numdummies_case{"numdummies=2147483648", -ERANGE, {}},
                      numdummies_case{"numdummies=99999999999999999999", -ERANGE, {}},
                      numdummies_case{"bogus=1 numdummies=2", 0, {"dummy0", "dummy1"}}));

TEST_F(DummyHost, UnknownParameterIsIgnoredWithAMessage) {
    ASSERT_EQ(load("bogus=1"), 0);
    // An unknown parameter does not fail the load; it only leaves this exact log line.
    EXPECT_TRUE(host_log_contains("dummy: unknown parameter 'bogus' ignored"));
}

TEST_F(DummyHost, NamesTakeTheLowestFreeNumber) {
    // dummy0 and dummy2 exist (dummy1 was deleted) when the module loads.
    host_link_request r;
    r.kind = "dummy";
    r.ifname = "dummy0";
    // The request `r` is reused three times, changing only its name.
    ASSERT_EQ(load("numdummies=0"), 0);
    ASSERT_NE(create(r), nullptr);
    r.ifname = "dummy1";
    ASSERT_NE(create(r), nullptr);
    r.ifname = "dummy2";
    ASSERT_NE(create(r), nullptr);
    // Deleting dummy1 leaves a gap between dummy0 and dummy2.
    ASSERT_EQ(host_link_delete("dummy1"), 0);
    net_device *d = create_dummy();
    ASSERT_NE(d, nullptr);
    // An unnamed request fills the gap first. The next one skips the taken dummy2 and gets dummy3.
    EXPECT_STREQ(d->name, "dummy1");
    EXPECT_STREQ(create_dummy()->name, "dummy3");
}

TEST_F(DummyHost, LoadsWithTheDefaultNameAfterOthersTookLowNumbers) {
    // A second load of the kind finds dummy0 taken by a user device.
    ASSERT_EQ(load("numdummies=0"), 0);
    // The request gets dummy0 as a user device.
    ASSERT_NE(create_dummy(), nullptr);
    ASSERT_EQ(host_unload_module("dummy"), 0);
    // The unload removes the user device too, so the second load finds dummy0 free again.
    EXPECT_EQ(host_device_names(), Names{});
    ASSERT_EQ(load(nullptr), 0);
    EXPECT_EQ(host_device_names(), Names{"dummy0"});
}

// The expected lists fix both the order of the calls and their nesting: down_write, then
// rtnl_lock, on the way in, and the reverse on the way out.
TEST_F(DummyHost, InitTakesBothLocksInOrderAndReleasesThemInReverse) {
    host_trace(true);
    ASSERT_EQ(load("numdummies=2"), 0);
    const Names calls = host_traced_calls();
    // With two devices, the block from alloc_netdev_mqs to _cond_resched appears twice. Each
    // device's per-CPU counters are allocated after register_netdevice.
    const Names expected = {"down_write",        "rtnl_lock",         "__rtnl_link_register",
                            "alloc_netdev_mqs",  "ether_setup",       "get_random_bytes",
                            "register_netdevice", "__alloc_percpu_gfp", "_cond_resched",
                            "alloc_netdev_mqs",  "ether_setup",       "get_random_bytes",
                            "register_netdevice", "__alloc_percpu_gfp", "_cond_resched",
                            "rtnl_unlock",       "up_write"};
    EXPECT_EQ(calls, expected);
    // Tracing is switched on again before the unload, so the expected list below holds only the
    // exit calls.
    host_trace(true);
    ASSERT_EQ(host_unload_module("dummy"), 0);
    // rtnl_link_unregister is called before either lock is taken. It is followed by one
    // free_percpu and free_netdev pair per device, inside both locks.
    const Names exit_calls = {"rtnl_link_unregister", "down_write", "rtnl_lock", "__rtnl_link_unregister",
                              "free_percpu", "free_netdev", "free_percpu", "free_netdev",
                              "rtnl_unlock", "up_write"};
    EXPECT_EQ(host_traced_calls(), exit_calls);
}

// A failure while creating the second of three devices: nothing stays, and
// the load fails with that failure's error.
struct fault_case {
    // `point` picks the host operation to fail and `nth` picks which of its calls fails, so 2 is
    // the second call. `injected` is the error that call returns, and `result` is what the load
    // must return.
    const char *name;
    host_fault point;
    unsigned nth;
    int injected;
    int result;
};

class DummyInitFault : public DummyHost, public ::testing::WithParamInterface<fault_case> {};

TEST_P(DummyInitFault, LeavesNothingBehind) {
    const fault_case &c = GetParam();
    // The fault is armed before the load, so it hits during module init.
    host_fail_nth(c.point, c.nth, c.injected);
    EXPECT_EQ(load("numdummies=3"), c.result) << joined_log();
    EXPECT_EQ(host_device_names(), Names{});
    EXPECT_EQ(host_link_kinds(), Names{});
    const host_outstanding left = host_outstanding_resources();
    EXPECT_EQ(left.modules, 0u);
    EXPECT_EQ(left.percpu_bytes, 0u);
    // the host is usable again: the same load now succeeds
    EXPECT_EQ(load("numdummies=3"), 0);
    EXPECT_EQ(host_device_names(), (Names{"dummy0", "dummy1", "dummy2"}));
}

// Device allocation, registration and counters fail on the second of three calls, so dummy0
// already exists and must be undone. Kind registration and module memory happen once per load, so
// they fail on the first call.
INSTANTIATE_TEST_SUITE_P(
    SecondOfThree, DummyInitFault,
    ::testing::Values(fault_case{"alloc", host_fault::netdev_alloc, 2, -ENOMEM, -ENOMEM},
                      fault_case{"register", host_fault::netdev_register, 2, -EEXIST, -EEXIST},
                      fault_case{"counters", host_fault::percpu_alloc, 2, -ENOMEM, -ENOMEM},
                      fault_case{"kind", host_fault::link_register, 1, -EEXIST, -EEXIST},
                      fault_case{"module_memory", host_fault::module_memory, 1, -ENOMEM, -ENOMEM}),
    [](const auto &info) { return std::string(info.param.name); });

// Thousands of devices: every name distinct and the lowest free ones, and
// the per-CPU area as the limit, where the load fails whole with -12.
TEST_F(DummyHost, TwoThousandDevicesTakeTheNumbersInOrder) {
    host_link_request r;
    r.kind = "dummy";
    r.ifname = "dummy1";
    ASSERT_EQ(load("numdummies=0"), 0);
    ASSERT_NE(create(r), nullptr);  // a user's name in the middle of the range
    ASSERT_EQ(host_unload_module("dummy"), 0);
    // The user device dummy1 went with the unload, so the 2000 devices take dummy0 to dummy1999
    // with no gap.
    ASSERT_EQ(load("numdummies=2000"), 0);
    const Names names = host_device_names();
    ASSERT_EQ(names.size(), 2000u);
    // The names are compared by position, so host_device_names must list them in creation order.
    for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i], "dummy" + std::to_string(i)) << i;
    EXPECT_STREQ(create_dummy()->name, "dummy2000");
}

TEST_F(DummyHost, NumdummiesAtThePerCpuLimit) {
    // Each device's counters take 16 bytes of every processor's area.
    const int capacity = static_cast<int>((PERCPU_AREA_SIZE - PERCPU_DYNAMIC_START) / 16);
    const std::string fits = "numdummies=" + std::to_string(capacity);
    const std::string beyond = "numdummies=" + std::to_string(capacity + 1);
    // The failing load runs first. The load that fits then also proves that the failure gave all
    // of its per-CPU bytes back.
    EXPECT_EQ(load(beyond.c_str()), -ENOMEM);
    EXPECT_EQ(host_device_names(), Names{});
    EXPECT_EQ(host_link_kinds(), Names{});
    const host_outstanding left = host_outstanding_resources();
    EXPECT_EQ(left.modules, 0u);
    EXPECT_EQ(left.devices, 0u);
    EXPECT_EQ(left.percpu_bytes, 0u);
    ASSERT_EQ(load(fits.c_str()), 0);
    EXPECT_EQ(host_device_names().size(), static_cast<size_t>(capacity));
    // Counting from 0, the last device is named dummy(capacity - 1).
    EXPECT_EQ(host_device_names().back(), "dummy" + std::to_string(capacity - 1));
}

TEST_F(DummyHost, ASecondLoadIsRefused) {
    ASSERT_EQ(load(nullptr), 0);
    // A second load of the same module fails with -EEXIST and leaves the first load's device
    // alone.
    EXPECT_EQ(load(nullptr), -EEXIST);
    EXPECT_EQ(host_device_names(), Names{"dummy0"});
}

TEST_F(DummyHost, ModuleInformationInItsOrder) {
    host_module *m;
    ASSERT_EQ(load(nullptr, &m), 0);
    const char *keys[] = {"version", "alias", "license", "parm", "parmtype", "vuneversion",
                          "srcversion", "depends", "intree", "name", "vermagic"};
    const Names expected_values = {"1.0", "rtnl-link-dummy", "GPL",
                                   "numdummies:Number of dummy pseudo devices", "numdummies:int"};
    // Only the first five entries of `keys` have expected values in this loop. The rest are
    // checked one by one below.
    for (size_t i = 0; i < expected_values.size(); ++i)
        EXPECT_EQ(host_module_info(m, keys[i]), Names{expected_values[i]}) << keys[i];
    const Names srcversion = host_module_info(m, "srcversion");
    ASSERT_EQ(srcversion.size(), 1u);
    // srcversion is 23 characters, all uppercase hexadecimal digits.
    EXPECT_EQ(srcversion[0].size(), 23u);
    EXPECT_EQ(srcversion[0].find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(host_module_info(m, "depends"), Names{""});
    EXPECT_EQ(host_module_info(m, "intree"), Names{"Y"});
    EXPECT_EQ(host_module_info(m, "name"), Names{"dummy"});
    EXPECT_EQ(host_module_info(m, "vermagic"), Names{HOST_VERMAGIC});
    // The host's vermagic string ends in a space, and the module's must match it exactly.
    EXPECT_EQ(std::string(HOST_VERMAGIC).back(), ' ');
}

TEST_F(DummyHost, ModuleRecordAndParameterRecord) {
    host_module *m;
    ASSERT_EQ(load("numdummies=0", &m), 0);
    const auto *mod = static_cast<const module *>(host_module_symbol(m, "__this_module"));
    ASSERT_NE(mod, nullptr);
    EXPECT_STREQ(mod->name, "dummy");
    EXPECT_EQ(reinterpret_cast<void *>(mod->init), host_module_symbol(m, "init_module"));
    EXPECT_EQ(reinterpret_cast<void *>(mod->exit), host_module_symbol(m, "cleanup_module"));
    const auto *kp = static_cast<const kernel_param *>(host_module_symbol(m, "__param_numdummies"));
    ASSERT_NE(kp, nullptr);
    EXPECT_STREQ(kp->name, "numdummies");
    EXPECT_EQ(kp->mod, mod);
    // The parameter record has perm 0, level -1 and flags 0.
    EXPECT_EQ(kp->perm, 0);
    EXPECT_EQ(kp->level, -1);
    EXPECT_EQ(kp->flags, 0);
    EXPECT_EQ(kp->arg, host_module_symbol(m, "numdummies"));
    // `arg` points at the module's `numdummies` variable, which holds 0 because the load passed
    // numdummies=0.
    EXPECT_EQ(*static_cast<int *>(kp->arg), 0);
    const auto *link_ops = static_cast<const rtnl_link_ops *>(host_module_symbol(m, "dummy_link_ops"));
    ASSERT_NE(link_ops, nullptr);
    EXPECT_STREQ(link_ops->kind, "dummy");
    EXPECT_EQ(link_ops->priv_size, 0u);
    EXPECT_EQ(link_ops->maxtype, 0u);
    EXPECT_EQ(link_ops->policy, nullptr);
    // The link ops provide no newlink or dellink, only setup and validate.
    EXPECT_EQ(link_ops->newlink, nullptr);
    EXPECT_EQ(link_ops->dellink, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(link_ops->setup), host_module_symbol(m, "dummy_setup"));
    EXPECT_EQ(reinterpret_cast<void *>(link_ops->validate), host_module_symbol(m, "dummy_validate"));
}

// --- objects the loader must refuse ---

namespace {

// A plain byte search starting at `from`. Stopping at i + n <= size keeps memcmp inside the image.
// Returns npos when there is no match.
size_t find_bytes(const std::vector<unsigned char> &image, const void *bytes, size_t n, size_t from = 0) {
    for (size_t i = from; i + n <= image.size(); ++i)
        if (!memcmp(&image[i], bytes, n)) return i;
    return std::string::npos;
}

// The offset of a symbol's record in the import version table.
size_t version_record(const std::vector<unsigned char> &image, const char *name) {
    // Each record is the symbol's 8-byte CRC in host byte order, followed by its NUL-terminated
    // name. Every match of the CRC bytes is tried, and ++at moves past a match whose name differs.
    const unsigned long crc = host_symbol_crc(name);
    for (size_t at = 0; (at = find_bytes(image, &crc, 8, at)) != std::string::npos; ++at)
        if (!strcmp(reinterpret_cast<const char *>(&image[at + 8]), name)) return at;
    return std::string::npos;
}

}  // namespace

TEST_F(DummyHost, RefusesAnotherVermagic) {
    std::vector<unsigned char> image = dummy_module_image();
    // The '6' after "vermagic=" sits at offset 9 of the match, and it is changed to '5'.
    const size_t at = find_bytes(image, "vermagic=6", 10);
    ASSERT_NE(at, std::string::npos);
    image[at + 9] = '5';
    EXPECT_EQ(load_patched(image), -ENOEXEC);
    EXPECT_TRUE(host_log_contains("dummy: version magic '5")) << joined_log();
    EXPECT_EQ(host_link_kinds(), Names{});
}

TEST_F(DummyHost, RefusesAnImportWithAnotherVersion) {
    std::vector<unsigned char> image = dummy_module_image();
    const size_t at = version_record(image, "register_netdevice");
    ASSERT_NE(at, std::string::npos);
    // Flipping the lowest bit of the CRC's first byte makes the recorded version differ from the
    // host's.
    image[at] ^= 1;
    EXPECT_EQ(load_patched(image), -ENOEXEC);
    EXPECT_TRUE(host_log_contains("dummy: disagrees about version of symbol register_netdevice"));
}

TEST_F(DummyHost, RefusesAnotherRecordLayout) {
    std::vector<unsigned char> image = dummy_module_image();
    const size_t at = version_record(image, "module_layout");
    ASSERT_NE(at, std::string::npos);
    // This changes a different byte of the CRC than the test above does: the top bit of byte 3.
    image[at + 3] ^= 0x80;
    EXPECT_EQ(load_patched(image), -ENOEXEC);
    EXPECT_TRUE(host_log_contains("dummy: disagrees about version of symbol module_layout"));
}

TEST_F(DummyHost, RefusesAnImportWithoutVersion) {
    std::vector<unsigned char> image = dummy_module_image();
    const size_t at = version_record(image, "consume_skb");
    ASSERT_NE(at, std::string::npos);
    image[at + 8] = 'k';  // the record now names "konsume_skb"
    EXPECT_EQ(load_patched(image), -ENOEXEC);
    // The module still imports consume_skb, but no record names it any more.
    EXPECT_TRUE(host_log_contains("dummy: no symbol version for consume_skb"));
}

TEST_F(DummyHost, RefusesAnUnknownSymbol) {
    std::vector<unsigned char> image = dummy_module_image();
    // every copy of the import's name but the version record's
    const size_t record = version_record(image, "free_netdev");
    // sizeof includes the terminating NUL, so the pattern matches only a whole string
    // "free_netdev" that starts right after a NUL, never a longer name that contains it.
    const char name[] = "\0free_netdev";
    unsigned renamed = 0;
    for (size_t at = 0; (at = find_bytes(image, name, sizeof name, at)) != std::string::npos; ++at)
        if (at + 1 != record + 8) {
            image[at + 1] = 'g';
            ++renamed;
        }
    ASSERT_GT(renamed, 0u);
    EXPECT_EQ(load_patched(image), -ENOENT);
    // -ENOENT is -2, and the log shows the renamed symbol.
    EXPECT_TRUE(host_log_contains("dummy: Unknown symbol gree_netdev (err -2)")) << joined_log();
}

TEST_F(DummyHost, RefusesMalformedObjects) {
    const std::vector<unsigned char> &good = dummy_module_image();
    struct patch {
        const char *what;
        size_t offset;
        unsigned char value;
    };
    // These are fields of the ELF64 header: byte 1 of the magic; EI_CLASS at 4, where 1 means
    // 32-bit; e_type at 16, where 2 means an executable rather than a relocatable object;
    // e_machine at 18; e_shentsize at 58; the top byte of e_shoff (bytes 40–47) at 47; and the low
    // byte of e_shstrndx at 62.
    const patch patches[] = {
        {"magic", 1, 'X'},          {"class", 4, 1},          {"type", 16, 2},
        {"machine", 18, 3},         {"shentsize", 58, 0x20},  {"shoff beyond file", 47, 0x7f},
        {"shstrndx", 62, 0xff},
    };
    for (const patch &p : patches) {
        // Each patch starts from a fresh copy, so every refusal is caused by its own change alone.
        std::vector<unsigned char> image = good;
        image[p.offset] = p.value;
        EXPECT_EQ(load_patched(image), -ENOEXEC) << p.what;
    }
    {
        // an allocated section without a type, pointing far outside the file
        std::vector<unsigned char> image = good;
        unsigned long shoff;
        // e_shoff, the offset of the section header table, is the 8-byte field at offset 40. Each
        // section header is 64 bytes, with sh_type at +4 and sh_offset at +24.
        memcpy(&shoff, &image[40], 8);
        unsigned char *text = &image[shoff + 64];  // section 1
        memset(text + 4, 0, 4);                    // sh_type := SHT_NULL
        const unsigned long far = 0x7fffffff0000ul;
        memcpy(text + 24, &far, 8);                // sh_offset
        EXPECT_EQ(load_patched(image), -ENOEXEC) << "typeless section";
    }
    // Half of the image, and then an empty image.
    const std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() / 2);
    EXPECT_EQ(load_patched(truncated), -ENOEXEC);
    EXPECT_EQ(load_patched({}), -ENOEXEC);
    // None of the refused loads may leave a module registered.
    EXPECT_EQ(host_outstanding_resources().modules, 0u);
}
