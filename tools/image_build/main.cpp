// image_build: writes the bootable image from the real-mode setup binary and
// the linked protected-mode part, whose read-only data carries the payload's
// build constants.
//
//   image_build --setup SETUP.bin --part PART.elf --out IMAGE
//
// Refuses (exit 1, with the reason) inputs that cannot make a valid image.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/image_build/image_layout.h"
#include "tools/image_build/linked_part.h"
#include "tools/output/output_file.h"

namespace {

// Appends the file in 64 KiB chunks. It returns false when the open fails or a read error occurs;
// out may already hold data in the error case.
bool read_file(const char* path, std::vector<u8>* out)
{
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    out->clear();
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Exit status 2 marks command-line problems, apart from 1 for unreadable or invalid inputs.
int usage(const std::string& problem)
{
    fprintf(stderr, "image_build: %s\nusage: image_build --setup SETUP.bin --part PART.elf --out IMAGE [--verbose]\n",
            problem.c_str());
    return 2;
}

bool read_input(const char* path, std::vector<u8>* out)
{
    if (read_file(path, out))
        return true;
    fprintf(stderr, "image_build: cannot read %s: %s\n", path, strerror(errno));
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    const char *setup_path = nullptr, *part_path = nullptr, *out_path = nullptr;
    bool verbose = false;
    // Options may come in any order. A repeated option keeps its last value, and the next argument
    // is taken as the value even if it starts with --.
    for (int i = 1; i < argc; i++) {
        const std::string option = argv[i];
        if (option == "--verbose") {
            verbose = true;
            continue;
        }
        // Points at the variable that receives the option's value; nullptr marks an unknown
        // option.
        const char** value = option == "--setup" ? &setup_path
                             : option == "--part" ? &part_path
                             : option == "--out"  ? &out_path
                                                  : nullptr;
        if (!value)
            return usage("unknown option " + option);
        if (i + 1 >= argc)
            return usage("option " + option + " needs a value");
        *value = argv[++i];
    }
    if (!setup_path || !part_path || !out_path)
        return usage("--setup, --part and --out are all needed");

    std::vector<u8> setup, elf;
    if (!read_input(setup_path, &setup) || !read_input(part_path, &elf))
        return 1;
    std::string error;
    linked_part part;
    image_layout layout;
    // Both steps share one error string; only the first failure's message is printed.
    if (!read_linked_part(elf, &part, &error) || !plan_image(setup, part, &layout, &error)) {
        fprintf(stderr, "image_build: %s\n", error.c_str());
        return 1;
    }
    std::vector<u8> image = write_image(setup, part, layout);
    output_set output;
    // A message from either the stage or the commit step is reported and the exit status is 1.
    if (!output.stage(out_path, image.data(), image.size(), &error) || !output.commit(&error)) {
        fprintf(stderr, "image_build: %s\n", error.c_str());
        return 1;
    }
    if (verbose)
        printf("%s: setup_sects %u, syssize %#x, payload %#x+%#x, unpacked %#x, init_size %#x, %zu bytes\n", out_path,
               layout.setup_sects, layout.pm_copy_size / 16, layout.payload_offset, layout.payload_length,
               layout.payload_unpacked_size, layout.init_size, image.size());
    return 0;
}
