// The decoder against LLVM's disassembler over the generated corpus, in
// 64-bit and 32-bit code: wherever LLVM decodes an instruction the lengths
// agree, or the difference falls in one of the listed classes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/decoder/corpus.h"
#include "tests/decoder/difference_classes.h"
#include "tests/decoder/llvm_oracle.h"

namespace {

std::string hex(const uint8_t* b, size_t n)
{
    std::string s;
    char x[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(x, sizeof x, "%02x ", b[i]);
        s += x;
    }
    return s;
}

// objdump's length of the first instruction of each window (0 where it
// decodes none): every window becomes a symbol of its own in an assembled
// object, so objdump starts afresh at each.
std::vector<int> objdump_first_lengths(const std::vector<decoder_corpus::window>& windows, int bits)
{
    std::vector<int> lengths(windows.size(), 0);
    char dir[] = "/tmp/decoder_objdump_XXXXXX";
    if (!mkdtemp(dir))
        return lengths;
    const std::string src = std::string(dir) + "/w.s", obj = std::string(dir) + "/w.o";
    {
        std::ofstream s(src);
        s << ".text\n";
        for (size_t i = 0; i < windows.size(); i++) {
            s << "w" << i << ": .byte ";
            for (size_t k = 0; k < windows[i].size(); k++)
                s << (k ? "," : "") << (int)windows[i][k];
            s << "\n.fill " << 32 - windows[i].size() << ",1,0\n";
        }
    }
    const std::string as = std::string("as ") + (bits == 64 ? "--64" : "--32") + " -o " + obj + " " + src;
    if (std::system(as.c_str()) == 0) {
        FILE* p = popen(("objdump -d -w --insn-width=16 " + obj).c_str(), "r");
        char line[512];
        long current = -1;
        while (p && std::fgets(line, sizeof line, p)) {
            if (std::strstr(line, ">:") && std::strchr(line, '<')) {
                current = std::strtol(std::strchr(line, '<') + 2, nullptr, 10);
                continue;
            }
            char* tab = std::strchr(line, '\t');
            if (current < 0 || !tab || (size_t)current >= lengths.size())
                continue;
            char* text = std::strchr(tab + 1, '\t');
            int n = 0;
            for (char* c = tab + 1; *c && *c != '\t' && *c != '\n'; c++)
                if (std::isxdigit((unsigned char)c[0]) && std::isxdigit((unsigned char)c[1])) {
                    n++;
                    c++;
                }
            if (text && !std::strstr(text, "(bad)"))
                lengths[current] = n;
            current = -1;  // only the first instruction of a window counts
        }
        if (p)
            pclose(p);
    }
    std::remove(src.c_str());
    std::remove(obj.c_str());
    rmdir(dir);
    return lengths;
}

struct DecoderDifferential : ::testing::TestWithParam<int> {
    void SetUp() override { insn_attr_fill_index_arrays(); }
};

TEST_P(DecoderDifferential, LengthsAgreeWithLlvmOrDifferInAListedClass)
{
    const int bits = GetParam();
    llvm_oracle llvm(bits);
    ASSERT_TRUE(llvm.ready());
    const auto corpus = decoder_corpus::build(bits == 64);
    long agree = 0, llvm_refuses = 0, unexplained = 0;
    std::map<std::string, long> per_class;
    // A sample for objdump's second opinion: every 200th agreement and the
    // first differences of each class, with the decoder's and LLVM's lengths.
    struct sampled {
        const char* class_name;
        int ours, theirs;
    };
    std::vector<decoder_corpus::window> sample;
    std::vector<sampled> sample_info;
    for (const auto& w : corpus) {
        insn in;
        int result = insn_decode(&in, w.data(), (int)w.size(), bits == 64 ? INSN_MODE_64 : INSN_MODE_32);
        int theirs = llvm.length(w.data(), w.size());
        if (theirs == 0) {
            llvm_refuses++;
            continue;
        }
        if (result == 0 && in.length == theirs) {
            // (A prefix byte decoded as an opcode is a one-byte
            // instruction to both, but objdump reports REX alone.)
            bool prefix_opcode = inat_prefix_kind(inat_get_opcode_attribute(in.opcode.bytes[0])) != 0 &&
                                 !in.vex_prefix.nbytes;
            if (agree++ % 200 == 0 && !prefix_opcode) {
                sample.push_back(w);
                sample_info.push_back({nullptr, in.length, theirs});
            }
            continue;
        }
        if (const char* c = decoder_difference::classify(in, result, theirs)) {
            if (per_class[c]++ < 200) {
                sample.push_back(w);
                sample_info.push_back({c, result ? result : in.length, theirs});
            }
            continue;
        }
        if (++unexplained <= 20)
            ADD_FAILURE() << hex(w.data(), w.size()) << "decoder " << (result ? result : in.length)
                          << ", LLVM " << theirs << " (" << llvm.text() << ")";
    }
    EXPECT_EQ(0, unexplained);
    // What LLVM decodes must decode the same way as often as it does now
    // (78.2 % in 64-bit, 86.1 % in 32-bit code); otherwise the classes
    // would be hiding a broken decoder.
    const long per_mille = bits == 64 ? 780 : 859;
    EXPECT_GE(1000 * agree, per_mille * ((long)corpus.size() - llvm_refuses));
    std::printf("%d-bit: %zu buffers, %ld agree, %ld LLVM does not decode\n", bits, corpus.size(), agree,
                llvm_refuses);
    for (const auto& [name, count] : per_class)
        std::printf("  %-32s %ld\n", name.c_str(), count);

    // objdump, a second opinion: on the sampled agreements it must agree
    // too, bar its own quirks (FWAIT taken as a prefix, opcodes it calls
    // "(bad)", 66 on F2-prefixed branches) on at most one per cent; on each class
    // of difference, whom it sides with is reported.
    const auto od = objdump_first_lengths(sample, bits);
    long od_agree = 0, od_other = 0;
    std::map<std::string, std::array<long, 3>> sides;  // with LLVM, with the decoder, neither
    for (size_t i = 0; i < sample.size(); i++) {
        if (!sample_info[i].class_name) {
            if (od[i] == sample_info[i].ours)
                od_agree++;
            else
                od_other++;
            continue;
        }
        auto& s = sides[sample_info[i].class_name];
        s[od[i] == sample_info[i].theirs ? 0 : od[i] == sample_info[i].ours ? 1 : 2]++;
    }
    EXPECT_GE(od_agree * 100, (od_agree + od_other) * 99);
    std::printf("objdump agrees on %ld of %ld sampled agreements\n", od_agree, od_agree + od_other);
    for (const auto& [name, s] : sides)
        std::printf("  objdump on %-32s: with LLVM %ld, with the decoder %ld, neither %ld\n", name.c_str(), s[0],
                    s[1], s[2]);
}

INSTANTIATE_TEST_SUITE_P(Modes, DecoderDifferential, ::testing::Values(64, 32));

}  // namespace
