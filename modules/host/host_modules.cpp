// The module loader: checks an object against this host (vermagic, the
// version of every import), places and links it, sets its parameters, runs
// its init, and at unload its exit.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "modules/host/host_internal.h"
#include "modules/host/elf/module_elf.h"

// A loaded module's host-side record. host_module handles are pointers to it, cast back by each
// lookup.
struct host_module_record {
    std::string name;
    module_placement placement;
    module *mod;
    // Kept for host_module_info after the object image is gone.
    std::vector<std::string> modinfo;  // "key=value", in the object's order
};

namespace {

// Splits the section at NUL bytes and skips empty strings left by padding; e.g.
// "name=a\0\0vermagic=b" gives two entries. A last entry with no terminator runs to the end of the
// section.
std::vector<std::string> read_modinfo(module_section_view v) {
    std::vector<std::string> entries;
    size_t i = 0;
    while (i < v.size) {
        const void *nul = memchr(v.data + i, 0, v.size - i);
        const size_t end = nul ? static_cast<const unsigned char *>(nul) - v.data : v.size;
        if (end > i) entries.emplace_back(reinterpret_cast<const char *>(v.data + i), end - i);
        i = end + 1;
    }
    return entries;
}

std::vector<std::string> values_of(const std::vector<std::string> &modinfo, const char *key) {
    std::vector<std::string> values;
    // The '=' in the prefix keeps key "name" from matching "names=x".
    const std::string prefix = std::string(key) + "=";
    for (const std::string &e : modinfo)
        if (e.compare(0, prefix.size(), prefix) == 0) values.push_back(e.substr(prefix.size()));
    return values;
}

struct version_table {
    const modversion_info *entries;
    size_t count;
};

const modversion_info *find_version(const version_table &t, const char *name) {
    for (size_t i = 0; i < t.count; ++i)
        if (memchr(t.entries[i].name, 0, MODULE_NAME_SIZE) && !strcmp(t.entries[i].name, name))
            return &t.entries[i];
    return nullptr;
}

struct resolve_context {
    std::string module_name;
    version_table versions;
};

int resolve_import(void *context, const char *name, bool weak, unsigned long *value, std::string *why) {
    const auto *ctx = static_cast<resolve_context *>(context);
    const host_export *e = host_find_export(name);
    // An unknown weak import resolves to 0; an unknown strong import fails the load.
    if (!e) {
        if (weak) {
            *value = 0;
            return 0;
        }
        *why = ctx->module_name + ": Unknown symbol " + name + " (err -2)";
        return -ENOENT;
    }
    // Every import the host provides must also have a version entry whose crc equals the host's. A
    // missing entry and a mismatch both give -ENOEXEC.
    const modversion_info *v = find_version(ctx->versions, name);
    if (!v) {
        *why = ctx->module_name + ": no symbol version for " + name;
        return -ENOEXEC;
    }
    if (v->crc != e->crc) {
        *why = ctx->module_name + ": disagrees about version of symbol " + name;
        return -ENOEXEC;
    }
    *value = e->value;
    return 0;
}

bool inside(const host_module_record &m, const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    // Written so that no sum can overflow: n is checked against size first, then the offset
    // against size - n. With size 0x100, a pointer 0xf8 past base is inside for n 8 but not for n
    // 9.
    return b >= m.placement.base && n <= m.placement.size &&
           static_cast<size_t>(b - m.placement.base) <= m.placement.size - n;
}

bool string_inside(const host_module_record &m, const char *s) {
    if (!inside(m, s, 1)) return false;
    // room counts the bytes from s to the end of the placement, so memchr never reads past the
    // module.
    const size_t room = m.placement.size - (reinterpret_cast<const unsigned char *>(s) - m.placement.base);
    return memchr(s, 0, room) != nullptr;
}

// Applies "name=value" words to the module's parameters.
int set_parameters(host_module_record &m, const kernel_param *params, size_t count,
                   const char *args) {
    // Every record is checked before any word is applied, because set dereferences kp->arg and
    // kp->name is compared below. A record passes only with a name inside the module, the host's
    // int ops, and an int inside the module.
    for (size_t i = 0; i < count; ++i) {
        const kernel_param &kp = params[i];
        if (!string_inside(m, kp.name) || kp.ops != host->param_ops_int || !inside(m, kp.arg, sizeof(int))) {
            host_printk(m.name + ": parameter record " + std::to_string(i) + " is malformed");
            return -ENOEXEC;
        }
    }
    if (!args) return 0;
    std::string words(args);
    size_t pos = 0;
    while (pos < words.size()) {
        // Words are separated by spaces, tabs or newlines; e.g. "debug=1  n" gives "debug=1" and
        // "n".
        const size_t start = words.find_first_not_of(" \t\n", pos);
        if (start == std::string::npos) break;
        const size_t end = std::min(words.find_first_of(" \t\n", start), words.size());
        const std::string word = words.substr(start, end - start);
        pos = end;
        const size_t eq = word.find('=');
        const std::string name = word.substr(0, eq);
        const kernel_param *kp = nullptr;
        for (size_t i = 0; i < count; ++i)
            if (name == params[i].name) kp = &params[i];
        if (!kp) {
            host_printk(m.name + ": unknown parameter '" + name + "' ignored");
            continue;
        }
        const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        // A word without '=' passes null, which param_set_int rejects. Values set by earlier words
        // stay set when a later word fails.
        const int error = kp->ops->set(eq == std::string::npos ? nullptr : value.c_str(), kp);
        if (error) {
            host_printk(m.name + ": `" + value + "' invalid for parameter `" + name + "'");
            return error;
        }
    }
    return 0;
}

// After a module's exit, or a failed init, nothing of the host may still
// point into its memory.
void check_nothing_left(host_module_record &m) {
    // Locks the rtnl mutex directly, so neither the thread-local rtnl flag nor the trace is
    // touched.
    std::lock_guard<std::mutex> guard(host->rtnl);
    for (list_head *n = host->link_kinds.next; n != &host->link_kinds;) {
        // next is read first because a node inside the module is unlinked below.
        list_head *next = n->next;
        if (inside(m, n, sizeof *n)) {
            host_violation(m.name + " left a link kind registered");
            n->prev->next = n->next;
            n->next->prev = n->prev;
        }
        n = next;
    }
    for (net_device *dev : host->devices)
        if (inside(m, dev->netdev_ops, 1)) host_violation(m.name + " left device " + dev->name);
}

// A module's init and exit must hand back every lock they took.
void check_locks_released(const std::string &who) {
    if (host_rtnl_is_held()) {
        host_violation(who + " returned with rtnl held");
        // rtnl is released on the module's behalf so that the host can carry on.
        rtnl_unlock();
    }
    // try_lock fails if any thread holds the semaphore in either mode. In that case the hold is
    // reported and left in place.
    if (!host->pernet_ops_rwsem->lock.try_lock()) {
        host_violation(who + " returned with pernet_ops_rwsem held");
        return;
    }
    host->pernet_ops_rwsem->lock.unlock();
}

void release(host_module_record *m) {
    module_elf_unmap(&m->placement);
    delete m;
}

}  // namespace

int host_load_module(const void *image, size_t size, const char *args, host_module **out) {
    if (out) *out = nullptr;
    int error;
    // A planned fault fails the load before the object is read.
    if (host_should_fail(host_fault::module_memory, &error)) return error;

    module_elf elf;
    std::string why;
    error = module_elf_open(image, size, &elf, &why);
    if (error) {
        host_printk("module: " + why);
        return error;
    }
    const std::vector<std::string> modinfo = read_modinfo(module_elf_section(elf, MODULE_SECTION_MODINFO));
    const std::vector<std::string> names = values_of(modinfo, "name");
    const std::string name = names.empty() ? "module" : names.front();
    // Exactly one non-empty name shorter than MODULE_NAME_SIZE is required. The placeholder
    // "module" only labels the message.
    if (names.size() != 1 || name.empty() || name.size() >= MODULE_NAME_SIZE) {
        host_printk(name + ": no usable module name");
        return -ENOEXEC;
    }
    const std::vector<std::string> vermagic = values_of(modinfo, "vermagic");
    if (vermagic.size() != 1 || vermagic.front() != HOST_VERMAGIC) {
        host_printk(name + ": version magic '" + (vermagic.empty() ? "" : vermagic.front()) +
                    "' should be '" HOST_VERMAGIC "'");
        return -ENOEXEC;
    }
    // Names are unique among loaded modules.
    if (host_find_module(name.c_str())) return -EEXIST;

    const module_section_view versions = module_elf_section(elf, MODULE_SECTION_VERSIONS);
    // The version table is read in place as an array, so it must be a whole number of entries and
    // 8-byte aligned.
    if (versions.size % sizeof(modversion_info) || reinterpret_cast<unsigned long>(versions.data) % 8) {
        host_printk(name + ": malformed version table");
        return -ENOEXEC;
    }
    resolve_context ctx = {name, {reinterpret_cast<const modversion_info *>(versions.data),
                                  versions.size / sizeof(modversion_info)}};
    // module_layout's version is checked for every module, whatever it imports, so a module built
    // against a different interface is refused.
    const modversion_info *layout = find_version(ctx.versions, "module_layout");
    if (!layout || layout->crc != host_symbol_crc("module_layout")) {
        host_printk(name + ": disagrees about version of symbol module_layout");
        return -ENOEXEC;
    }

    // Before placement the record has no module pointer. Every later failure goes through release,
    // which also unmaps the placement.
    auto *m = new host_module_record{name, {}, nullptr, modinfo};
    error = module_elf_place(elf, {resolve_import, &ctx}, &m->placement, &why);
    if (error) {
        host_printk(why);
        delete m;
        return error;
    }
    // The module record and the parameter records, as placed.
    const module_section_view this_module = module_elf_section(elf, MODULE_SECTION_THIS_MODULE);
    const module_section_view params = module_elf_section(elf, MODULE_SECTION_PARAMS);
    module *mod = this_module.data ? reinterpret_cast<module *>(m->placement.section_address[this_module.index])
                                   : nullptr;
    // The placed record must have exactly the expected size, a terminated name, and the same name
    // as the modinfo.
    if (!mod || this_module.size != sizeof(module) || !memchr(mod->name, 0, MODULE_NAME_SIZE) ||
        name != mod->name) {
        host_printk(name + ": missing or malformed module record");
        release(m);
        return -ENOEXEC;
    }
    const kernel_param *kp = nullptr;
    size_t param_count = 0;
    if (params.data) {
        kp = reinterpret_cast<const kernel_param *>(m->placement.section_address[params.index]);
        param_count = params.size / sizeof(kernel_param);
        // Like the version table, it must be a whole number of records and 8-byte aligned.
        if (!kp || params.size % sizeof(kernel_param) || reinterpret_cast<unsigned long>(kp) % 8) {
            host_printk(name + ": malformed parameter table");
            release(m);
            return -ENOEXEC;
        }
    }
    m->mod = mod;
    error = module_elf_protect(m->placement);
    // Parameters are applied before init runs, so init sees the values given in args.
    if (!error) error = set_parameters(*m, kp, param_count, args);
    if (error) {
        release(m);
        return error;
    }
    // The record is filled in and listed before init, so host_find_module and
    // host_address_in_modules already see the module while init runs.
    mod->state = MODULE_STATE_COMING;
    mod->core_base = m->placement.base;
    mod->core_size = m->placement.size;
    mod->kp = kp;
    mod->num_kp = static_cast<unsigned>(param_count);
    mod->list.next = mod->list.prev = &mod->list;
    host->modules.push_back(m);

    const int result = mod->init ? mod->init() : 0;
    check_locks_released(name + " init");
    // A failed init gets no exit call: the module is delisted, anything it left is reported, and
    // it is unmapped.
    if (result < 0) {
        host->modules.pop_back();
        check_nothing_left(*m);
        release(m);
        return result;
    }
    // A positive result is logged, but the module still goes live.
    if (result > 0) host_printk(name + ": init returned " + std::to_string(result) + ", not 0 or an error");
    mod->state = MODULE_STATE_LIVE;
    host_printk(name + ": loaded");
    if (out) *out = reinterpret_cast<host_module *>(m);
    return 0;
}

int host_load_module_file(const char *path, const char *args, host_module **out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return -ENOENT;
    // The whole file is read into memory. A path that cannot be opened gives -ENOENT.
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return host_load_module(bytes.data(), bytes.size(), args, out);
}

host_module *host_find_module(const char *name) {
    for (host_module_record *m : host->modules)
        if (m->name == name) return reinterpret_cast<host_module *>(m);
    return nullptr;
}

int host_unload_module(const char *name) {
    auto *m = reinterpret_cast<host_module_record *>(host_find_module(name));
    if (!m) return -ENOENT;
    // Refused before any state changes, so the module stays live.
    if (!m->mod->exit) return -EBUSY;  // a module without exit stays for good
    m->mod->state = MODULE_STATE_GOING;
    m->mod->exit();
    check_locks_released(m->name + " exit");
    // Delisted before check_nothing_left, so its memory no longer counts as module memory.
    host->modules.erase(std::find(host->modules.begin(), host->modules.end(), m));
    check_nothing_left(*m);
    host_printk(m->name + ": unloaded");
    release(m);
    return 0;
}

void host_modules_fini() {
    // Unloads the newest module first. A module that refuses to unload is delisted and unmapped
    // without its exit running, so each pass shrinks the list.
    while (!host->modules.empty()) {
        host_module_record *m = host->modules.back();
        if (host_unload_module(m->name.c_str())) {
            host->modules.pop_back();
            release(m);
        }
    }
}

std::vector<std::string> host_module_info(const host_module *m, const char *key) {
    return values_of(reinterpret_cast<const host_module_record *>(m)->modinfo, key);
}

void *host_module_symbol(const host_module *hm, const char *name) {
    const auto *m = reinterpret_cast<const host_module_record *>(hm);
    // Returns the first global with that name, or null if there is none.
    for (const auto &[sym, address] : m->placement.globals)
        if (sym == name) return reinterpret_cast<void *>(address);
    return nullptr;
}

bool host_address_in_modules(const void *p) {
    for (host_module_record *m : host->modules)
        if (inside(*m, p, 1)) return true;
    return false;
}

void host_add_module_path(const std::string &path) {
    host->module_paths.push_back(path);
}

host_outstanding host_outstanding_resources() {
    host_outstanding o = {};
    {
        std::lock_guard<std::mutex> guard(host->rtnl);
        o.devices = static_cast<unsigned>(host->devices.size());
        for (list_head *n = host->link_kinds.next; n != &host->link_kinds; n = n->next) ++o.link_kinds;
    }
    o.modules = static_cast<unsigned>(host->modules.size());
    o.percpu_bytes = host_percpu_bytes_in_use();
    const host_packet_counts t = host_packet_totals();
    // The packets still held; e.g. 10 allocated, 7 consumed and 2 dropped leaves 1.
    o.packets = t.allocated - t.consumed - t.dropped;
    return o;
}
