// The image build tool's arithmetic and refusals, driven with hand-made
// parts.  The finished images themselves are checked from outside by
// tools/check_image.py in the boot tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/image_build/crc32.h"
#include "tools/image_build/image_layout.h"

namespace {

// Writes v's bytes at off in host byte order through memcpy, so off need not be aligned; the
// caller keeps off + sizeof(T) within b.size().
template <typename T>
void put(std::vector<u8>& b, u64 off, T v)
{
    std::memcpy(b.data() + off, &v, sizeof v);
}

// Reads a T from any offset through memcpy, avoiding an unaligned typed load; off + sizeof(T) must
// lie within b.
template <typename T>
T get(const std::vector<u8>& b, u64 off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

TEST(ImageBuild, ExtractionMarginFollowsTheFormula)
{
    // unpacked 0x3f04a14, compressed 0xa41341: margin 0x3513000, and with a
    // part of 0xa8e000 bytes in memory init_size 0x3fa1000
    EXPECT_EQ(extraction_margin(0x3f04a14, 0xa41341), 0x3513000u);
    // init_size is the in-memory size of the part plus the margin: 0xa8e000 + 0x3513000 =
    // 0x3fa1000.
    EXPECT_EQ(0xa8e000 + extraction_margin(0x3f04a14, 0xa41341), 0x3fa1000u);
    // always whole pages and at least U - C
    for (u32 u : {0x1000u, 0x40000u, 0x123457u, 0x3000000u}) {
        // With C = U / 3, U = 0x123457 gives C = 0x61172 and U - C = 0xc22e5, so the margin must
        // be a page multiple no smaller than 0xc22e5.
        u64 m = extraction_margin(u, u / 3);
        EXPECT_EQ(m % 0x1000, 0u);
        EXPECT_GE(m, (u64)(u - u / 3));
    }
    // a payload larger than its content plus the slack needs no margin, not
    // a wrapped-around one
    EXPECT_EQ(extraction_margin(0x1000, 0x100000), 0u);
}

TEST(ImageBuild, CrcHasNoFinalInversionSoTheResidueIsZero)
{
    const char* check = "123456789";
    u32 crc = image_crc32_update(IMAGE_CRC32_INIT, (const u8*)check, 9);
    EXPECT_EQ(crc, 0xcbf43926u ^ 0xffffffffu);  // the standard CRC-32 check value, not inverted
    u8 with_crc[13];
    std::memcpy(with_crc, check, 9);
    // Appending the register in little-endian order, as memcpy does on a little-endian host, makes
    // a CRC over data plus CRC come out 0; the image keeps image_crc32 as its last stored word for
    // this.
    std::memcpy(with_crc + 9, &crc, 4);
    EXPECT_EQ(image_crc32_update(IMAGE_CRC32_INIT, with_crc, 13), 0u);
}

// A small part with the layout of a real one: entries, payload, code,
// constants, one page of data, bss and page tables.
struct fixture {
    // The setup part: 0x5000 bytes, that is 40 sectors of 512 bytes, which the tool sizes and
    // patches.
    std::vector<u8> setup = std::vector<u8>(0x5000, 0);
    linked_part part;

    static constexpr u32 payload_start = 0x394;
    static constexpr u32 payload_len = 0x100;
    static constexpr u32 unpacked = 0x8000;
    static constexpr u32 constants = 0x1f00;
    static constexpr u32 data_start = 0x2000;
    static constexpr u32 bss_start = 0x3000;
    static constexpr u32 page_tables = 0x9000;
    // The page-table area spans 18 pages up to _end; one page fewer makes plan_image refuse the
    // part.
    static constexpr u32 end = page_tables + 18 * 0x1000;

    fixture()
    {
        // kernel_version counts from 0x200, so 0x3000 points at 0x3200, where the release text
        // goes; 0x6000 would point past the 0x5000-byte setup.
        put<u16>(setup, 0x20e, 0x3000);
        std::memcpy(setup.data() + 0x3200, "test release", 13);

        // Only the bytes before _bss_start are stored; bss and the page tables exist only in
        // memory, up to _end.
        part.bytes.assign(bss_start, 0);
        u8* gz = part.bytes.data() + payload_start;
        // A minimal gzip member header: magic 1f 8b, method 8 (deflate), flags 0; the refusals
        // spoil the magic or set the extra-field flag.
        const u8 gzip_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
        std::memcpy(gz, gzip_header, sizeof gzip_header);
        // A gzip member ends in ISIZE, the unpacked length; plan_image compares it with
        // payload_unpacked_size.
        put<u32>(part.bytes, payload_start + payload_len - 4, unpacked);
        put<u32>(part.bytes, constants, payload_len);
        put<u32>(part.bytes, constants + 4, unpacked);
        // kernel_mem_size; raising it to 0x100000 makes the tool refuse, as the kernel would run
        // over the copy.
        put<u64>(part.bytes, constants + 8, 0x9000);
        // Entry offsets and section bounds the tool checks; image_crc32 sits in the last 4 stored
        // bytes, just below _bss_start.
        part.symbols = {
            {"_head", 0},
            {"boot_entry_32", 0},
            {"firmware_handover_32", 0x190},
            {"boot_entry_64", 0x200},
            {"pe_image_entry", 0x2d0},
            {"firmware_handover_64", 0x390},
            {"payload_start", payload_start},
            {"payload_end", payload_start + payload_len},
            {"_code_start", 0x4a0},
            {"payload_size", constants},
            {"payload_unpacked_size", constants + 4},
            {"kernel_mem_size", constants + 8},
            {"_data_start", data_start},
            {"image_crc32", bss_start - 4},
            {"_bss_start", bss_start},
            {"page_table_area", page_tables},
            {"_end", end},
        };
    }
};

TEST(ImageBuild, ComputedFieldsOfAGoodPart)
{
    fixture f;
    image_layout l;
    std::string error;
    ASSERT_TRUE(plan_image(f.setup, f.part, &l, &error)) << error;
    std::vector<u8> img = write_image(f.setup, f.part, l);

    // The image is the setup followed by the stored part bytes: 0x5000 + 0x3000.
    ASSERT_EQ(img.size(), 0x5000u + fixture::bss_start);
    // 0x5000 / 512 = 40 sectors, less the boot sector, gives 39; syssize counts 16-byte units, so
    // 0x3000 / 16 = 0x300.
    EXPECT_EQ(img[0x1f1], 39);                                       // setup_sects
    EXPECT_EQ(get<u32>(img, 0x1f4), fixture::bss_start / 16);        // syssize
    EXPECT_EQ(get<u16>(img, 0x20e), 0x3000);                         // kernel_version kept
    EXPECT_EQ(get<u32>(img, 0x248), fixture::payload_start);         // payload_offset
    EXPECT_EQ(get<u32>(img, 0x24c), fixture::payload_len);           // payload_length
    EXPECT_EQ(get<u32>(img, 0x260), fixture::end + extraction_margin(fixture::unpacked, fixture::payload_len));
    // The PE entry is pe_image_entry shifted by the setup, 0x5000 + 0x2d0 = 0x52d0; SizeOfImage
    // likewise adds the setup to _end.
    EXPECT_EQ(get<u32>(img, 0x68), 0x52d0u);                         // AddressOfEntryPoint
    EXPECT_EQ(get<u32>(img, 0x90), 0x5000u + fixture::end);          // SizeOfImage
    EXPECT_EQ(img[0x1ef], 0xff);
    EXPECT_EQ(img[0x200], 0xeb);
    EXPECT_EQ(img[0x201], 0x66);
    // The CRC word written last makes the whole image check to residue 0.
    EXPECT_EQ(image_crc32_update(IMAGE_CRC32_INIT, img.data(), img.size()), 0u);
}

TEST(ImageBuild, RefusesInputsThatCannotMakeAValidImage)
{
    // Each case names itself, spoils one thing in a fresh fixture and gives a fragment the error
    // message must contain.
    struct refusal {
        const char* name;
        void (*spoil)(fixture&);
        const char* message;
    } cases[] = {
        {"entry off its offset", [](fixture& f) { f.part.symbols["boot_entry_64"] = 0x210; }, "boot_entry_64"},
        {"missing entry", [](fixture& f) { f.part.symbols.erase("pe_image_entry"); }, "pe_image_entry"},
        {"payload_size disagrees",
         [](fixture& f) { put<u32>(f.part.bytes, fixture::constants, fixture::payload_len + 1); }, "payload_size"},
        {"ISIZE disagrees", [](fixture& f) { put<u32>(f.part.bytes, fixture::constants + 4, 0x9000); },
         "payload_unpacked_size"},
        {"gzip extra field", [](fixture& f) { f.part.bytes[fixture::payload_start + 3] = 0x04; }, "extra field"},
        {"not gzip", [](fixture& f) { f.part.bytes[fixture::payload_start] = 0; }, "not a gzip member"},
        {"kernel reaches the copy's code",
         [](fixture& f) { put<u64>(f.part.bytes, fixture::constants + 8, 0x100000); }, "run over the copy"},
        {"crc word not last", [](fixture& f) { f.part.symbols["image_crc32"] = fixture::bss_start - 8; },
         "image_crc32"},
        {"page tables short", [](fixture& f) { f.part.symbols["page_table_area"] = fixture::page_tables + 0x1000; },
         "page_table_area"},
        {"setup too small", [](fixture& f) { f.setup.resize(0x200); }, "too small"},
        {"setup too large", [](fixture& f) { f.setup.resize(0x7000); }, "heap end"},
        {"release text outside", [](fixture& f) { put<u16>(f.setup, 0x20e, 0x6000); }, "kernel_version"},
        {"release text empty", [](fixture& f) { f.setup[0x3200] = 0; }, "release text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case keeps one spoil from leaking into the next.
        fixture f;
        c.spoil(f);
        image_layout l;
        std::string error;
        EXPECT_FALSE(plan_image(f.setup, f.part, &l, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

}  // namespace
