/*
 * Holds the one definition of the stage's active boot_params pointer.
 */
#include "decompressor/active_boot_params.h"

boot_params* active_boot_params;
