// What a loadable module hands its loader: the module record, parameter
// records, the import version table and the module information strings.
#pragma once

#include "modules/host/api/host_types.h"

// The release this host reports; a module's "vermagic" must be this string
// followed by the host's configuration words.
#define HOST_RELEASE "6.1.0-vune1"
#define HOST_VERMAGIC HOST_RELEASE " SMP mod_unload modversions "
// Distribution release number of module builds for this host.
#define HOST_VUNEVERSION "1"

constexpr unsigned MODULE_NAME_SIZE = 64 - sizeof(unsigned long);

// Section names the loader looks for.
#define MODULE_SECTION_MODINFO ".modinfo"
#define MODULE_SECTION_VERSIONS "__versions"
#define MODULE_SECTION_THIS_MODULE ".gnu.linkonce.this_module"
#define MODULE_SECTION_PARAMS "__param"

enum module_state : int {
    MODULE_STATE_LIVE = 0,
    MODULE_STATE_COMING = 1,
    MODULE_STATE_GOING = 2,
    MODULE_STATE_UNFORMED = 3,
};

struct module {
    module_state state;
    list_head list;
    char name[MODULE_NAME_SIZE];
    int (*init)(void);
    void (*exit)(void);
    // filled by the loader
    void *core_base;
    size_t core_size;
    const struct kernel_param *kp;
    unsigned num_kp;
    int refcnt;
};
static_assert(sizeof(module) == 128 && offsetof(module, init) == 80);

struct kernel_param;

struct kernel_param_ops {
    unsigned flags;
    int (*set)(const char *val, const kernel_param *kp);
    int (*get)(char *buffer, const kernel_param *kp);
    void (*free)(void *arg);
};
static_assert(sizeof(kernel_param_ops) == 32);

struct kernel_param {
    const char *name;
    module *mod;
    const kernel_param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    void *arg;
};
static_assert(sizeof(kernel_param) == 40 && offsetof(kernel_param, arg) == 32);

// One record of the import version table.
struct modversion_info {
    unsigned long crc;
    char name[MODULE_NAME_SIZE];
};
static_assert(sizeof(modversion_info) == 64);
