// A QEMU TCG plugin that counts the instructions the guest executes inside
// the image, from its first instruction to the jump into the kernel, by
// function of the image's symbol table.
//
// Arguments (-plugin path,start=ADDR,image=FILE,symbols=FILE,out=FILE):
//   start    guest address of the image's first instruction
//   image    the image's code at its link addresses (objcopy -O binary)
//   symbols  "link-address name" lines, one per function
//   out      where the counts go, written when QEMU exits
//
// The image moves itself while it runs, so where its code sits is found from
// the code: a translation block whose bytes match the image's code at one
// offset gives the base it runs at.  The first block that matches nowhere
// once the image has started is the kernel's entry: counting stops there.
//
// Debian's QEMU exports the plugin interface but ships no header for it: the
// few declarations used here follow the documented C interface (version 1).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
typedef uint64_t qemu_plugin_id_t;
struct qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
const void* qemu_plugin_insn_data(const struct qemu_plugin_insn* insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn* insn, enum qemu_plugin_op op, void* ptr,
                                                uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;
__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                                               int argc, char** argv);
}

namespace {

struct function_count {
    uint64_t link;
    std::string name;
    uint64_t executed = 0;
};

struct state {
    uint64_t start = 0;
    std::vector<uint8_t> image;
    std::vector<function_count> functions;  // by link address
    std::vector<uint64_t> bases;            // where the image's code was found running
    std::string out;
    bool started = false;                   // the image's first block was translated
    bool left = false;                      // a block outside the image was reached
    uint64_t left_at = 0;
    uint64_t unattributed = 0;              // counter for blocks matched at no single offset
};

// Never destroyed: QEMU calls the exit callback after this library's own
// destructors may have run.
state& S = *new state;

std::vector<uint8_t> read_file(const char* path)
{
    std::vector<uint8_t> data;
    FILE* f = fopen(path, "rb");
    if (!f)
        return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

bool read_symbols(const char* path)
{
    FILE* f = fopen(path, "r");
    if (!f)
        return false;
    char name[512];
    unsigned long long link;
    while (fscanf(f, "%llx %511s", &link, name) == 2)
        S.functions.push_back({link, name});
    fclose(f);
    std::sort(S.functions.begin(), S.functions.end(),
              [](const function_count& a, const function_count& b) { return a.link < b.link; });
    return !S.functions.empty();
}

function_count* function_at(uint64_t link)
{
    auto it = std::upper_bound(S.functions.begin(), S.functions.end(), link,
                               [](uint64_t l, const function_count& f) { return l < f.link; });
    return it == S.functions.begin() ? nullptr : &*(it - 1);
}

bool code_at(uint64_t link, const std::vector<uint8_t>& bytes)
{
    return link <= S.image.size() && bytes.size() <= S.image.size() - link &&
           memcmp(S.image.data() + link, bytes.data(), bytes.size()) == 0;
}

// The base the block at `vaddr` runs at, or false when its bytes are not the
// image's code at exactly one place.
bool find_base(uint64_t vaddr, const std::vector<uint8_t>& bytes, uint64_t* base)
{
    for (uint64_t b : S.bases)
        if (vaddr >= b && code_at(vaddr - b, bytes)) {
            *base = b;
            return true;
        }
    auto first = std::search(S.image.begin(), S.image.end(), bytes.begin(), bytes.end());
    if (first == S.image.end())
        return false;
    if (std::search(first + 1, S.image.end(), bytes.begin(), bytes.end()) != S.image.end())
        return false;
    *base = vaddr - (uint64_t)(first - S.image.begin());
    S.bases.push_back(*base);
    return true;
}

void on_translate(qemu_plugin_id_t, struct qemu_plugin_tb* tb)
{
    size_t n = qemu_plugin_tb_n_insns(tb);
    if (n == 0 || S.left)
        return;
    uint64_t vaddr = qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, 0));
    if (!S.started) {
        if (vaddr != S.start)
            return;
        S.started = true;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < n; i++) {
        auto* insn = qemu_plugin_tb_get_insn(tb, i);
        auto* data = (const uint8_t*)qemu_plugin_insn_data(insn);
        bytes.insert(bytes.end(), data, data + qemu_plugin_insn_size(insn));
    }
    uint64_t base;
    if (!find_base(vaddr, bytes, &base)) {
        if (std::search(S.image.begin(), S.image.end(), bytes.begin(), bytes.end()) == S.image.end()) {
            S.left = true;
            S.left_at = vaddr;
            return;
        }
        for (size_t i = 0; i < n; i++)
            qemu_plugin_register_vcpu_insn_exec_inline(qemu_plugin_tb_get_insn(tb, i), QEMU_PLUGIN_INLINE_ADD_U64,
                                                       &S.unattributed, 1);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        auto* insn = qemu_plugin_tb_get_insn(tb, i);
        function_count* f = function_at(qemu_plugin_insn_vaddr(insn) - base);
        if (f)
            qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &f->executed, 1);
        else
            qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &S.unattributed, 1);
    }
}

void on_exit(qemu_plugin_id_t, void*)
{
    FILE* f = fopen(S.out.c_str(), "w");
    if (!f)
        return;
    fprintf(f, "started %d\nleft_at 0x%llx\nunattributed %llu\n", S.started ? 1 : 0,
            (unsigned long long)(S.left ? S.left_at : 0), (unsigned long long)S.unattributed);
    for (uint64_t b : S.bases)
        fprintf(f, "base 0x%llx\n", (unsigned long long)b);
    for (const auto& fn : S.functions)
        if (fn.executed)
            fprintf(f, "function %s %llu\n", fn.name.c_str(), (unsigned long long)fn.executed);
    fclose(f);
}

const char* value_of(const char* arg, const char* key)
{
    size_t n = strlen(key);
    return strncmp(arg, key, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

}  // namespace

int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t*, int argc, char** argv)
{
    const char *image = nullptr, *symbols = nullptr;
    for (int i = 0; i < argc; i++) {
        if (const char* v = value_of(argv[i], "start"))
            S.start = strtoull(v, nullptr, 0);
        else if (const char* v = value_of(argv[i], "image"))
            image = v;
        else if (const char* v = value_of(argv[i], "symbols"))
            symbols = v;
        else if (const char* v = value_of(argv[i], "out"))
            S.out = v;
        else {
            fprintf(stderr, "guest_insn_plugin: unknown argument %s\n", argv[i]);
            return -1;
        }
    }
    if (!image || !symbols || S.out.empty()) {
        fprintf(stderr, "guest_insn_plugin: needs start=, image=, symbols= and out=\n");
        return -1;
    }
    S.image = read_file(image);
    if (S.image.empty() || !read_symbols(symbols)) {
        fprintf(stderr, "guest_insn_plugin: cannot read %s or %s\n", image, symbols);
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_exit, nullptr);
    return 0;
}
