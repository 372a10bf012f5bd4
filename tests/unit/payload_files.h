// The payloads the build made (build/payload/NAME/), read back for tests:
// the gzip member, what it unpacks to, the kernel as placed at its link
// address, and the constants of the generated header.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "decompressor/payload_format.h"
#include "decompressor/unpack.h"

#ifndef PAYLOAD_BUILD_DIR
#error "PAYLOAD_BUILD_DIR names the build's payload directory"
#endif

inline std::vector<u8> read_whole_file(const std::string& path)
{
    std::vector<u8> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    bytes.resize(size > 0 ? (size_t)size : 0);
    if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size())
        bytes.clear();
    fclose(f);
    return bytes;
}

struct payload_files {
    std::string name;
    std::vector<u8> gz, unpacked, placed;
    std::map<std::string, u64> constants;  // from payload_constants.h

    u64 constant(const char* key) const
    {
        auto it = constants.find(key);
        return it == constants.end() ? ~0ull : it->second;
    }
    u64 needed_size() const { return constant("KERNEL_NEEDED_SIZE"); }

    // Where the PT_LOADs go, as offsets from the output: the kernel.  The
    // gaps between them hold whatever inflate left there.
    std::vector<std::pair<u64, u64>> segment_ranges() const
    {
        std::vector<std::pair<u64, u64>> ranges;
        elf64_header eh;
        memcpy(&eh, unpacked.data(), sizeof eh);
        for (unsigned i = 0; i < eh.e_phnum; i++) {
            elf64_phdr ph;
            memcpy(&ph, unpacked.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
            if (ph.p_type == ELF_PT_LOAD)
                ranges.push_back({(u64)(ph.p_paddr - KERNEL_PHYS_START), (u64)ph.p_filesz});
        }
        return ranges;
    }

    kernel_payload descriptor() const
    {
        return {gz.data(), (u32)gz.size(), (u32)constant("PAYLOAD_UNPACKED_SIZE"), constant("KERNEL_MEM_SIZE"),
                constant("KERNEL_RELOC_BOUND")};
    }
};

// The header is read the way a preprocessor would see it: "#define NAME value".
inline payload_files load_payload(const std::string& name)
{
    payload_files p;
    p.name = name;
    std::string dir = std::string(PAYLOAD_BUILD_DIR) + "/" + name + "/";
    p.gz = read_whole_file(dir + "payload.gz");
    p.unpacked = read_whole_file(dir + "payload.bin");
    p.placed = read_whole_file(dir + "placed.bin");
    std::ifstream h(dir + "payload_constants.h");
    std::string line;
    while (std::getline(h, line)) {
        char key[64];
        unsigned long long value;
        if (sscanf(line.c_str(), "#define %63s %lli", key, &value) == 2)
            p.constants[key] = value;
    }
    return p;
}
