/*
 * Storage for the boot_params that the setup fills and hands on.
 */
#include "image/setup/setup.h"

boot_params setup_boot_params;
