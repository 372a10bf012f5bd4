// A fresh host per test, with the built dummy module ready to load.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "modules/host/host.h"

// Reads the file at DUMMY_MODULE_PATH on the first call only and keeps its bytes for the rest of
// the test program. If the file cannot be opened, the stream yields nothing and the vector stays
// empty, which SetUp rejects.
inline const std::vector<unsigned char> &dummy_module_image() {
    // A function-local static is initialised once, even when threads race, so every test shares
    // one read of the file.
    static const std::vector<unsigned char> image = [] {
        std::ifstream file(DUMMY_MODULE_PATH, std::ios::binary);
        return std::vector<unsigned char>((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    }();
    return image;
}

// Puts each host_log line on its own line, so a failed expectation can print the whole log.
inline std::string joined_log() {
    std::string text;
    for (const std::string &line : host_log()) text += line + "\n";
    return text;
}

class DummyHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dummy_module_image().empty()) << DUMMY_MODULE_PATH;
        // The mask 0xff makes processors 0 to 7 possible. Tests that need another set shut the
        // host down and call boot again.
        boot(0xff);
    }
    void boot(unsigned long possible_mask) {
        host_config config;
        config.possible_mask = possible_mask;
        ASSERT_EQ(host_boot(config), 0);
        // The test thread runs as processor 0 from here on. Tests that send from other threads
        // leave it first and enter it again before TearDown.
        ASSERT_EQ(host_cpu_enter(0), 0);
    }
    void TearDown() override {
        host_cpu_leave();
        // Rule violations are read while the host still exists, before host_shutdown tears it
        // down.
        EXPECT_EQ(host_rule_violations(), 0u) << joined_log();
        host_shutdown();
    }
    static int load(const char *args, host_module **m = nullptr) {
        return host_load_module(dummy_module_image().data(), dummy_module_image().size(), args, m);
    }
    static int load_patched(const std::vector<unsigned char> &image, const char *args = nullptr) {
        return host_load_module(image.data(), image.size(), args, nullptr);
    }
    static net_device *dev(const char *name) { return host_dev_get_by_name(name); }
    // EXPECT rather than ASSERT, so a failed creation returns nullptr instead of aborting here.
    // Callers assert on the result themselves.
    static net_device *create(const host_link_request &r) {
        net_device *d = nullptr;
        EXPECT_EQ(host_link_create(r, &d), 0);
        return d;
    }
    static net_device *create_dummy() {
        host_link_request r;
        r.kind = "dummy";
        return create(r);
    }
};
