// Module init and exit, the link kind, the parameter and the module record.
#include "modules/dummy/dummy.h"

extern "C" {

int numdummies = 1;

rtnl_link_ops dummy_link_ops = {
    .kind = DRV_NAME,
    .setup = dummy_setup,
    .validate = dummy_validate,
};

// Creates the devices of the load with the kind already registered.  All or
// nothing: the first failure ends the loop and the caller unregisters the
// kind, which takes the devices created so far with it.
static int dummy_create_devices(void) {
    int error = 0;
    for (int i = 0; i < numdummies && error == 0; ++i) {
        error = -ENOMEM;
        net_device *dev = alloc_netdev_mqs(0, "dummy%d", NAME_ASSIGN_ENUMERATED, dummy_setup, 1, 1);
        if (dev) {
            dev->rtnl_link_ops = &dummy_link_ops;
            error = register_netdevice(dev);
            if (error < 0)
                free_netdev(dev);
            else
                error = 0;
        }
        _cond_resched();
    }
    return error;
}

static int dummy_init_module(void) {
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int error = __rtnl_link_register(&dummy_link_ops);
    if (error >= 0) {
        error = dummy_create_devices();
        if (error < 0) __rtnl_link_unregister(&dummy_link_ops);
    }
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return error;
}

static void dummy_cleanup_module(void) {
    rtnl_link_unregister(&dummy_link_ops);
}

int init_module(void) __attribute__((alias("dummy_init_module")));
void cleanup_module(void) __attribute__((alias("dummy_cleanup_module")));

__attribute__((section(MODULE_SECTION_THIS_MODULE), used)) module __this_module = {
    .name = DRV_NAME,
    .init = init_module,
    .exit = cleanup_module,
};

extern const char __param_str_numdummies[];
const char __param_str_numdummies[] = "numdummies";

extern const kernel_param __param_numdummies;
__attribute__((section(MODULE_SECTION_PARAMS), used, aligned(8))) const kernel_param
    __param_numdummies = {
        .name = __param_str_numdummies,
        .mod = &__this_module,
        .ops = &param_ops_int,
        .perm = 0,  // read at load only; not shown or changed afterwards
        .level = -1,
        .flags = 0,
        .arg = &numdummies,
};

}  // extern "C"

// The source's half of the module information, in its fixed order; the build
// appends the rest (release, source version, dependencies, name, vermagic).
__attribute__((section(MODULE_SECTION_MODINFO), used, aligned(1))) const char dummy_modinfo[] =
    "version=" DRV_VERSION "\0"
    "alias=rtnl-link-dummy\0"
    "license=GPL\0"
    "parm=numdummies:Number of dummy pseudo devices\0"
    "parmtype=numdummies:int";
