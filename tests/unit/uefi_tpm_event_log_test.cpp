// The TPM event-log hand-over against the fake firmware's TCG2 protocol, in
// both firmware widths: both log formats, the crypto-agile event size, the
// final-events walk, and logs whose addresses and sizes lie.  The logs sit
// in memory of exactly their own size, so a read past what the firmware
// described reaches no memory at all.
#include <cstring>

#include "tests/unit/uefi_config_tables.h"
#include "tests/unit/uefi_test_support.h"
#include "uefi_stub/fake/fake_tcg2.h"
#include "uefi_stub/handover.h"
#include "uefi_stub/tpm_event_log.h"

namespace {

const std::vector<tcg_alg> SHA1_SHA256 = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};
const std::vector<tcg_alg> SHA256 = {{TPM_ALG_SHA256, 32}};
constexpr u32 EV_POST_CODE = 1, EV_SEPARATOR = 4;

struct handed_over {
    bool installed = false;
    u32 size = 0, preboot = 0;
    u8 version = 0;
    std::vector<u8> log;
    u64 allocation = 0;
    std::vector<u8> tail;  // the bytes after the log, up to the allocation's end
};

handed_over read_table()
{
    handed_over h;
    auto tables = config_tables_under(KOVRA_EFI_TPM_EVENTLOG_GUID);
    EXPECT_LE(tables.size(), 1u);
    if (tables.empty())
        return h;
    h.installed = true;
    u64 t = tables[0];
    EXPECT_EQ(fake_firmware_state().pool.count(t), 1u);
    h.allocation = fake_firmware_state().pool[t];
    const u8* p = fake_firmware_mem(t, h.allocation);
    std::memcpy(&h.size, p, 4);
    std::memcpy(&h.preboot, p + 4, 4);
    h.version = p[8];
    h.log.assign(p + 9, p + 9 + h.size);
    h.tail.assign(p + 9 + h.size, p + h.allocation);
    return h;
}

class TpmFixture : public UefiTest {
protected:
    // A crypto-agile log as format 2: the log-header entry and `events`;
    // its last entry is the last of `events` (the log-header entry itself
    // when there are none).
    u64 crypto_agile(const std::vector<tcg_alg>& algs, const std::vector<std::vector<u8>>& events,
                     std::vector<u8>* bytes_out = nullptr)
    {
        std::vector<u8> bytes = tcg_spec_id_entry(algs);
        size_t last = 0;
        for (const auto& e : events)
            last = tcg_append(bytes, e);
        return install(2, bytes, last, bytes_out);
    }

    u64 install(u32 format, const std::vector<u8>& bytes, size_t last_offset, std::vector<u8>* bytes_out = nullptr)
    {
        log_bytes = bytes;
        location = fake_firmware_place(bytes);
        fake_tcg2_log logs[3];
        logs[format] = {EFI_SUCCESS, location, location + last_offset};
        fake_firmware_install_tcg2(logs);
        if (bytes_out)
            *bytes_out = bytes;
        return location;
    }

    void final_events(u64 nr_events, const std::vector<u8>& events, size_t zero_padding = 0)
    {
        std::vector<u8> table = tcg_final_events(nr_events, events);
        table.insert(table.end(), zero_padding, 0);
        fake_firmware_add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fake_firmware_place(table));
    }

    handed_over run()
    {
        efi_save_tpm_event_log(fw().system_table);
        return read_table();
    }

    std::vector<u8> log_bytes;
    u64 location = 0;
};

class TpmEventLog : public TpmFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { uefi_test_reset(GetParam()); }
};

TEST_P(TpmEventLog, ATpm12LogWhenTheCryptoAgileFormatIsRefused)
{
    std::vector<u8> bytes = tcg_event1(0, EV_POST_CODE, 7);
    tcg_append(bytes, tcg_event1(4, EV_SEPARATOR, 4));
    size_t last = tcg_append(bytes, tcg_event1(7, EV_POST_CODE, 19));
    install(1, bytes, last);
    final_events(3, tcg_event2(0, 1, SHA256, 10));  // not looked at for this format

    handed_over h = run();
    EXPECT_EQ(fake_firmware_tcg2_formats(), (std::vector<u32>{2, 1}));
    ASSERT_TRUE(h.installed);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.preboot, 0u);
    EXPECT_EQ(h.size, last + 32 + 19);
    EXPECT_EQ(h.log, bytes);
    EXPECT_EQ(h.allocation, h.size + 12u);
    EXPECT_EQ(h.tail, std::vector<u8>(3, 0));
    EXPECT_EQ(fake_firmware_calls(fake_efi_service::AllocatePool)[0].args[0], (u64)EfiLoaderData);
    EXPECT_EQ(fake_firmware_console_text(), "");
}

TEST_P(TpmEventLog, ACryptoAgileLogIsCopiedToTheEndOfItsLastEntry)
{
    // The last entry carries both digests and 10 event bytes:
    // 12 + (2 + 20) + (2 + 32) + 4 + 10 = 82 bytes.
    std::vector<u8> bytes;
    crypto_agile(SHA1_SHA256, {tcg_event2(0, EV_POST_CODE, SHA1_SHA256, 33), tcg_event2(7, 5, SHA1_SHA256, 10)},
                 &bytes);
    std::vector<u8> trailing = bytes;  // firmware's unused log area after it: not copied
    handed_over h = run();
    EXPECT_EQ(fake_firmware_tcg2_formats(), (std::vector<u32>{2}));
    ASSERT_TRUE(h.installed);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(tpm2_event_size({location + bytes.size() - 82, 82}, {location, bytes.size()}), 82u);
    EXPECT_EQ(h.size, bytes.size());
    EXPECT_EQ(h.log, bytes);
    EXPECT_EQ(h.tail, std::vector<u8>(3, 0));
}

TEST_P(TpmEventLog, TheSecondFormatIsAskedWhenTheFirstGivesNoLocation)
{
    std::vector<u8> bytes = tcg_event1(0, EV_POST_CODE, 3);
    location = fake_firmware_place(bytes);
    fake_tcg2_log logs[3];
    logs[2] = {EFI_SUCCESS, 0, 0};
    logs[1] = {EFI_SUCCESS, location, location};
    fake_firmware_install_tcg2(logs);
    handed_over h = run();
    EXPECT_EQ(fake_firmware_tcg2_formats(), (std::vector<u32>{2, 1}));
    ASSERT_TRUE(h.installed);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.log, bytes);
}

TEST_P(TpmEventLog, ALastEntryAddressOfZeroGivesAnEmptyLog)
{
    std::vector<u8> bytes = tcg_spec_id_entry(SHA256);
    location = fake_firmware_place(bytes);
    fake_tcg2_log logs[3];
    logs[2] = {EFI_SUCCESS, location, 0};
    fake_firmware_install_tcg2(logs);
    handed_over h = run();
    ASSERT_TRUE(h.installed);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.size, 0u);
    EXPECT_EQ(h.allocation, 12u);
    EXPECT_EQ(h.tail, std::vector<u8>(3, 0));
}

// Log-header events and last entries that cannot be sized: the copy ends
// where the last entry begins, and no final event counts.
struct malformed_case {
    const char* name;
    std::function<void(std::vector<u8>& header, std::vector<u8>& last)> spoil;
};

void put32(std::vector<u8>& v, size_t at, u32 x) { std::memcpy(v.data() + at, &x, 4); }

const malformed_case MALFORMED_CASES[] = {
    {"HeaderDigestNotZero", [](auto& h, auto&) { h[TCG_SPEC_ID_DIGEST + 19] = 1; }},
    {"HeaderPcrNotZero", [](auto& h, auto&) { put32(h, TCG_SPEC_ID_PCR, 1); }},
    {"HeaderTypeNotNoAction", [](auto& h, auto&) { put32(h, TCG_SPEC_ID_TYPE, 4); }},
    {"HeaderSignature", [](auto& h, auto&) { h[TCG_SPEC_ID_SIGNATURE + 13] = '2'; }},
    {"HeaderSignatureWithoutItsNul", [](auto& h, auto&) { h[TCG_SPEC_ID_SIGNATURE + 15] = ' '; }},
    {"HeaderWithoutAlgorithms", [](auto& h, auto&) { put32(h, TCG_SPEC_ID_NUM_ALGS, 0); }},
    // The table would run past the header's own event data.
    {"HeaderTableLongerThanItsEvent", [](auto& h, auto&) { put32(h, TCG_SPEC_ID_NUM_ALGS, 5); }},
    {"HeaderEventTooShortForItsTable", [](auto& h, auto&) { put32(h, TCG_SPEC_ID_EVENT_SIZE, 31); }},
    {"HeaderListingAbsurdlyManyAlgorithms", [](auto& h, auto&) { put32(h, TCG_SPEC_ID_NUM_ALGS, 0x40000000); }},
    {"LastEntryAlgorithmNotInTheHeader", [](auto&, auto& e) { e[12 + 2 + 20] = 0x0c; }},
    {"LastEntryDigestCountDiffers", [](auto&, auto& e) { put32(e, 8, 1); }},
    {"LastEntryDigestCountHuge", [](auto&, auto& e) { put32(e, 8, 0xffffffff); }},
    {"LastEntryTypeAndEventSizeZero", [](auto&, auto& e) {
         put32(e, 4, 0);
         e.resize(e.size() - 10);
         put32(e, e.size() - 4, 0);
     }},
    {"LastEntryEventSizeBeyondAnyLog", [](auto&, auto& e) { put32(e, e.size() - 14, 0xfffffff0); }},
};

class TpmMalformed : public TpmEventLog {};

TEST_P(TpmMalformed, CopiesUpToTheLastEntryAndCountsNoFinalEvent)
{
    for (const auto& c : MALFORMED_CASES) {
        SCOPED_TRACE(c.name);
        uefi_test_reset(GetParam());
        std::vector<u8> header = tcg_spec_id_entry(SHA1_SHA256);
        std::vector<u8> middle = tcg_event2(0, EV_POST_CODE, SHA1_SHA256, 5);
        std::vector<u8> last = tcg_event2(7, 5, SHA1_SHA256, 10);
        c.spoil(header, last);
        std::vector<u8> bytes = header;
        tcg_append(bytes, middle);
        size_t last_at = tcg_append(bytes, last);
        install(2, bytes, last_at);
        // Well-formed by an unspoilt header: each would count.
        std::vector<u8> finals = tcg_event2(0, 1, SHA1_SHA256, 8);
        tcg_append(finals, tcg_event2(0, 1, SHA1_SHA256, 8));
        final_events(2, finals);

        handed_over h = run();
        ASSERT_TRUE(h.installed);
        EXPECT_EQ(h.size, last_at);
        EXPECT_EQ(h.log, std::vector<u8>(bytes.begin(), bytes.begin() + last_at));
        bool header_spoilt = std::string(c.name).rfind("Header", 0) == 0;
        EXPECT_EQ(h.preboot, header_spoilt ? 0u : 2 * (72u + 8));
        EXPECT_EQ(fake_firmware_console_text(), "");
        TearDown();
    }
}

struct final_case {
    const char* name;
    u64 nr_events;
    std::vector<size_t> event_bytes;  // each SHA-256 event: 50 + that many bytes
    size_t zero_padding;
    u32 preboot;
};

const final_case FINAL_CASES[] = {
    {"ThreeEvents", 3, {0, 10, 20}, 0, 50 + 60 + 70},
    {"NoEvents", 0, {0, 10, 20}, 0, 0},
    {"FewerCountedThanPresent", 2, {0, 10, 20}, 0, 110},
    {"CountOfWhichOnlyTheLow32BitsCount", 0x100000002ull, {0, 10, 20}, 0, 110},
    {"LowHalfZero", 0x100000000ull, {0, 10}, 0, 0},
    {"NegativeCount", 0xffffffffull, {0, 10}, 0, 0},
    {"MostNegativeCount", 0x80000000ull, {0, 10}, 0, 0},
    // More events counted than written: the firmware's zeroed area after
    // them sizes to 0 and adds nothing, however large the count.
    {"CountBeyondTheEvents", 0x7fffffffull, {0, 10, 20}, 256, 180},
};

class TpmFinalEvents : public TpmFixture, public ::testing::WithParamInterface<final_case> {};

TEST_P(TpmFinalEvents, PrebootSizeIsTheSumOfTheCountedEvents)
{
    const final_case& c = GetParam();
    for (bool is64 : {true, false}) {
        SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
        uefi_test_reset(is64);
        crypto_agile(SHA256, {tcg_event2(0, EV_POST_CODE, SHA256, 3)});
        std::vector<u8> events;
        for (size_t n : c.event_bytes)
            tcg_append(events, tcg_event2(5, EV_POST_CODE, SHA256, n));
        final_events(c.nr_events, events, c.zero_padding);
        handed_over h = run();
        ASSERT_TRUE(h.installed);
        EXPECT_EQ(h.preboot, c.preboot);
        EXPECT_EQ(h.log, log_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TpmFinalEvents, ::testing::ValuesIn(FINAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TpmEventLog, WithoutAFinalEventsTableThePrebootSizeIsZero)
{
    crypto_agile(SHA256, {tcg_event2(0, EV_POST_CODE, SHA256, 3)});
    handed_over h = run();
    ASSERT_TRUE(h.installed);
    EXPECT_EQ(h.preboot, 0u);
}

// Firmware that gives nothing to hand over, or addresses that do not
// describe a log: no table, nothing allocated, nothing printed.
struct nothing_case {
    const char* name;
    std::function<void()> arrange;
};

const nothing_case NOTHING_CASES[] = {
    {"NoTcg2Protocol", [] {}},
    {"NeitherFormat",
     [] {
         fake_tcg2_log logs[3];
         logs[1].status = EFI_DEVICE_ERROR;
         fake_firmware_install_tcg2(logs);
     }},
    {"NoLocationInEitherFormat",
     [] {
         fake_tcg2_log logs[3];
         logs[1] = {EFI_SUCCESS, 0, 0x1000};
         logs[2] = {EFI_SUCCESS, 0, 0x1000};
         fake_firmware_install_tcg2(logs);
     }},
    {"LastEntryBeforeTheLog",
     [] {
         u64 at = fake_firmware_place(tcg_spec_id_entry(SHA256));
         fake_tcg2_log logs[3];
         logs[2] = {EFI_SUCCESS, at + 0x100, at};
         fake_firmware_install_tcg2(logs);
     }},
    // A TPM 1.2 log at the top of memory whose last entry's event data
    // runs past 2^64, or whose head already does.
    {"Tpm12LastEntryRunningPastTheTopOfMemory",
     [] {
         std::vector<u8> e = tcg_event1(0, 1, 4);
         put32(e, 28, 0x100);
         u64 at = fake_firmware_place_at_top(e);
         fake_tcg2_log logs[3];
         logs[1] = {EFI_SUCCESS, at, at};
         fake_firmware_install_tcg2(logs);
     }},
    {"Tpm12LastEntryHeadWrappingPastTheTopOfMemory",
     [] {
         std::vector<u8> e = tcg_event1(0, 1, 4);
         e.resize(20);
         u64 at = fake_firmware_place_at_top(e);
         fake_tcg2_log logs[3];
         logs[1] = {EFI_SUCCESS, at, at};
         fake_firmware_install_tcg2(logs);
     }},
    {"LastEntryFarBeyondAnyLog",
     [] {
         u64 at = fake_firmware_place(tcg_event1(0, 1, 4));
         fake_tcg2_log logs[3];
         logs[1] = {EFI_SUCCESS, at, at + (1ull << 40)};
         fake_firmware_install_tcg2(logs);
     }},
    {"Tpm12LastEntryClaimingGigabytes",
     [] {
         std::vector<u8> e = tcg_event1(0, 1, 4);
         put32(e, 28, 0xffffffe0);
         u64 at = fake_firmware_place(e);
         fake_tcg2_log logs[3];
         logs[1] = {EFI_SUCCESS, at, at};
         fake_firmware_install_tcg2(logs);
     }},
};

class TpmNothing : public TpmEventLog {};

TEST_P(TpmNothing, GivesNoTableAndLeavesNothingBehind)
{
    for (const auto& c : NOTHING_CASES) {
        SCOPED_TRACE(c.name);
        uefi_test_reset(GetParam());
        c.arrange();
        efi_save_tpm_event_log(fw().system_table);
        EXPECT_TRUE(config_tables_under(KOVRA_EFI_TPM_EVENTLOG_GUID).empty());
        EXPECT_TRUE(fake_firmware_calls(fake_efi_service::AllocatePool).empty());
        EXPECT_EQ(fake_firmware_outstanding(), 0u);
        EXPECT_EQ(fake_firmware_console_text(), "");
        TearDown();
    }
}

TEST_P(TpmEventLog, NoPoolForTheTableSaysSoAndTheBootGoesOn)
{
    crypto_agile(SHA256, {tcg_event2(0, EV_POST_CODE, SHA256, 3)});
    fake_firmware_fail(fake_efi_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    handed_over h = run();
    EXPECT_FALSE(h.installed);
    EXPECT_EQ(fake_firmware_console_text(), "Unable to allocate memory for event log\r\n");
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
}

TEST_P(TpmEventLog, AFailedInstallGivesTheTableBackSilently)
{
    crypto_agile(SHA256, {tcg_event2(0, EV_POST_CODE, SHA256, 3)});
    fake_firmware_fail(fake_efi_service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    handed_over h = run();
    EXPECT_FALSE(h.installed);
    EXPECT_EQ(fake_firmware_calls(fake_efi_service::FreePool).size(), 1u);
    EXPECT_EQ(fake_firmware_outstanding(), 0u);
    EXPECT_EQ(fake_firmware_console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Widths, TpmEventLog, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "64" : "32"; });
INSTANTIATE_TEST_SUITE_P(Widths, TpmMalformed, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "64" : "32"; });
INSTANTIATE_TEST_SUITE_P(Widths, TpmNothing, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "64" : "32"; });

// Logs and final-events tables at the top of the address space whose
// entries claim sizes that run past 2^64: what runs past is not sized, so
// the copy ends where such a last entry begins and such a final event is
// not counted; a log that ends exactly at the top is copied whole.  A
// final-events table that ends at the top has no events, whatever low
// memory holds after the wrap.
struct top_case {
    const char* name;
    bool log_at_top;  // else the final-events table is there
    std::vector<u8> log;
    size_t last_at;
    std::vector<u8> finals;  // two events, when the table is there
    u32 size, preboot;
    bool only_64;  // 32-bit firmware cannot list a table above 4 GiB
    std::vector<u8> after_top = {};  // low memory from address 0 on
};

// The event size field of a crypto-agile entry with `event_bytes` bytes.
void claim_event_size(std::vector<u8>& e, size_t event_bytes, u32 claimed)
{
    put32(e, e.size() - event_bytes - 4, claimed);
}

TEST_P(TpmEventLog, SizesRunningPastTheTopOfMemoryAreNotBelieved)
{
    std::vector<u8> header = tcg_spec_id_entry(SHA256);
    std::vector<u8> first = tcg_event2(0, EV_POST_CODE, SHA256, 3);
    std::vector<u8> last = tcg_event2(7, 5, SHA256, 10);
    std::vector<u8> overlong = last;
    claim_event_size(overlong, 10, 0x1000);
    std::vector<u8> log = header, log_overlong = header, log_short = header;
    size_t last_at = tcg_append(log, last);
    tcg_append(log_overlong, overlong);
    size_t short_last_at = tcg_append(log_short, first);
    std::vector<u8> finals = last;  // 60 bytes
    tcg_append(finals, overlong);
    std::vector<u8> finals_at_zero = last;  // two events that would count, were they read
    tcg_append(finals_at_zero, last);

    const top_case cases[] = {
        {"ACryptoAgileLastEntryRunningPastTheTop", true, log_overlong, last_at, {}, (u32)last_at, 0, false},
        {"AFinalEventRunningPastTheTop", false, log_short, short_last_at, finals, (u32)log_short.size(), 60, true},
        {"ALogEndingExactlyAtTheTop", true, log, last_at, {}, (u32)log.size(), 0, false},
        {"AFinalEventsTableEndingExactlyAtTheTop", false, log_short, short_last_at, {}, (u32)log_short.size(), 0,
         true, finals_at_zero},
    };
    for (const top_case& c : cases) {
        if (c.only_64 && !GetParam())
            continue;
        SCOPED_TRACE(c.name);
        uefi_test_reset(GetParam());
        u64 at = c.log_at_top ? fake_firmware_place_at_top(c.log) : fake_firmware_place(c.log);
        fake_tcg2_log logs[3];
        logs[2] = {EFI_SUCCESS, at, at + c.last_at};
        fake_firmware_install_tcg2(logs);
        if (!c.log_at_top)
            fake_firmware_add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                                           fake_firmware_place_at_top(tcg_final_events(2, c.finals), c.after_top));

        handed_over h = run();
        ASSERT_TRUE(h.installed);
        EXPECT_EQ(h.size, c.size);
        EXPECT_EQ(h.log, std::vector<u8>(c.log.begin(), c.log.begin() + c.size));
        EXPECT_EQ(h.preboot, c.preboot);
        TearDown();
    }
}

// The event size on its own: the worked example, a digest too many for
// the span, and the span's end respected to the byte.
TEST(Tpm2EventSize, IsBoundedByTheSpanItIsGiven)
{
    fake_firmware_reset(true);
    std::vector<u8> header = tcg_spec_id_entry(SHA1_SHA256);
    u64 h = fake_firmware_place(header);
    std::vector<u8> e = tcg_event2(3, 5, SHA1_SHA256, 10);
    ASSERT_EQ(e.size(), 82u);
    u64 at = fake_firmware_place(e);
    EXPECT_EQ(tpm2_event_size({at, 82}, {h, header.size()}), 82u);
    // One byte short: the event does not fit and is not sized.
    EXPECT_EQ(tpm2_event_size({at, 81}, {h, header.size()}), 0u);
    // Shorter than its head, its digests or its size field.
    for (u64 room : {0, 11, 12, 13, 35, 36, 70, 71, 72, 75})
        EXPECT_EQ(tpm2_event_size({at, room}, {h, header.size()}), 0u) << room;
    // A header span that ends inside the algorithm table.
    EXPECT_EQ(tpm2_event_size({at, 82}, {h, header.size() - 6}), 0u);
}

}  // namespace
