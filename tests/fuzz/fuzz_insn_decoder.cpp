// The instruction decoder against LLVM's x86 disassembler on random
// buffers of up to 15 bytes, in 64-bit and 32-bit code.  The first input
// byte picks the mode; the rest is the instruction buffer, copied into a
// heap block of exactly its size so that a read past it is an ASan report.
// Any length difference outside the listed classes stops the run, and so
// does a decode that claims more bytes than the buffer holds.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "confidential/decoder/insn.h"
#include "tests/decoder/difference_classes.h"
#include "tests/decoder/llvm_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static llvm_oracle llvm64(64), llvm32(32);
    static const bool filled = (insn_attr_fill_index_arrays(), true);
    (void)filled;
    if (size < 1)
        return 0;
    const bool x86_64 = data[0] & 1;
    const size_t n = size - 1 < 15 ? size - 1 : 15;
    uint8_t* buf = (uint8_t*)std::malloc(n ? n : 1);
    if (n)
        std::memcpy(buf, data + 1, n);

    insn in;
    int result = insn_decode(&in, buf, (int)n, x86_64 ? INSN_MODE_64 : INSN_MODE_32);
    if (result == 0 && (in.length == 0 || in.length > n)) {
        std::fprintf(stderr, "decoded length %d from %zu bytes\n", in.length, n);
        std::abort();
    }
    if (result != 0 && in.length != 0)
        std::abort();

    llvm_oracle& llvm = x86_64 ? llvm64 : llvm32;
    int theirs = llvm.length(buf, n);
    if (theirs && !(result == 0 && in.length == theirs) && !decoder_difference::classify(in, result, theirs)) {
        std::fprintf(stderr, "%d-bit:", x86_64 ? 64 : 32);
        for (size_t i = 0; i < n; i++)
            std::fprintf(stderr, " %02x", buf[i]);
        std::fprintf(stderr, "\ndecoder %d, LLVM %d (%s)\n", result ? result : in.length, theirs, llvm.text());
        std::abort();
    }
    std::free(buf);
    return 0;
}
