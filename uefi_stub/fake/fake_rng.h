// How the fake firmware's RNG protocol answers each algorithm.
#pragma once

#include <string>
#include <vector>

#include "records/efi.h"

// GetRNG fails with `raw` for the raw entropy source and with `fallback`
// for the default algorithm (null); EFI_SUCCESS hands out bytes as the
// built-in protocol does.  Installs the protocol and returns its instance.
u64 fake_firmware_install_rng_answering(efi_status_t raw, efi_status_t fallback);
// The algorithm of every GetRNG call, in order: "raw", "default" or "other".
std::vector<std::string> fake_firmware_rng_algorithms();
