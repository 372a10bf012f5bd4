// LLVM's x86 disassembler as an independent opinion on instruction lengths:
// called through its C interface, never consulted for its tables.
#pragma once

#include <llvm-c/Disassembler.h>
#include <llvm-c/Target.h>

#include <cstddef>
#include <cstdint>

class llvm_oracle {
public:
    // bits: 64 or 32.
    explicit llvm_oracle(int bits)
    {
        LLVMInitializeX86TargetInfo();
        LLVMInitializeX86TargetMC();
        LLVMInitializeX86Disassembler();
        context_ = LLVMCreateDisasm(bits == 64 ? "x86_64-unknown-none" : "i386-unknown-none", nullptr, 0,
                                    nullptr, nullptr);
    }
    ~llvm_oracle() { LLVMDisasmDispose(context_); }
    llvm_oracle(const llvm_oracle&) = delete;
    llvm_oracle& operator=(const llvm_oracle&) = delete;

    bool ready() const { return context_ != nullptr; }

    // The length LLVM decodes at bytes (at most size bytes), 0 when it does
    // not decode an instruction there.
    int length(const uint8_t* bytes, size_t size)
    {
        return (int)LLVMDisasmInstruction(context_, const_cast<uint8_t*>(bytes), size, 0, text_, sizeof(text_));
    }
    const char* text() const { return text_; }

private:
    LLVMDisasmContextRef context_;
    char text_[256] = {};
};
