# Two commands do everything on a fresh Debian 12 machine:
#   make test   install what is missing, build every flavour, run every test
#   make run    build the image around the test kernel and boot it under QEMU
#               BOOT=entry32|entry64|bios|uefi|uefi-shell|uefi-kernel  CMDLINE="..."
#               INITRD=path (every way but uefi)  MEM=1G  CPU=model  QEMU_ARGS="..."
BUILD ?= build
JOBS ?= $(shell nproc)
SYSTEM_PYTHON := /usr/bin/python3
CMAKE ?= cmake
# The package check and the configure step run again only when this file
# changed (its package list, its configure line) or the build tree lost its
# build.ninja; a change to a CMakeLists.txt is Ninja's to notice.
THIS_MAKEFILE := $(abspath $(lastword $(MAKEFILE_LIST)))
PACKAGES_STAMP := $(BUILD)/.make-packages-checked
CONFIGURE_STAMP := $(BUILD)/.make-configured

# Debian packages the build and the tests need.
PACKAGES := cmake ninja-build g++ gcc-multilib g++-multilib clang libclang-rt-14-dev llvm-14-dev \
            libgtest-dev libgmock-dev libbenchmark-dev binutils python3 python3-pytest \
            qemu-system-x86 ovmf ovmf-ia32 sbsigntool openssl swtpm swtpm-tools python3-pefile python3-pyelftools \
            libelf-dev zlib1g-dev bzip2 gzip mtools dosfstools

BOOT ?= entry64
CMDLINE ?= earlyprintk=serial
MEM ?= 1G
CPU ?=
QEMU_ARGS ?=
SECURE_BOOT ?=
TPM ?=
INITRD ?=

.PHONY: all deps configure build test run clean image FORCE

all: build

deps: $(PACKAGES_STAMP)

$(PACKAGES_STAMP): $(THIS_MAKEFILE)
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  if [ "$$(id -u)" != 0 ]; then echo "run as root (or install those packages) first"; exit 1; fi; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@mkdir -p $(BUILD) && touch $@

configure: $(CONFIGURE_STAMP)

$(CONFIGURE_STAMP): $(THIS_MAKEFILE) $(PACKAGES_STAMP) $(if $(wildcard $(BUILD)/build.ninja),,FORCE)
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@touch $@

FORCE:

build: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# make image KERNEL=path: build around your own kernel ELF, linked at virtual
# 0xffffffff81000000 and physical 0x1000000 with its relocations kept
# (--emit-relocs).  Without KERNEL: the test kernel.
# SIGN_KEY=key.pem SIGN_CERT=cert.pem (SIGN_PASSIN=pass:... for a locked
# key): also build/image/bootimage.signed, signed for UEFI Secure Boot.
image: deps
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKERNEL=$(if $(KERNEL),$(abspath $(KERNEL))) \
	  -DSIGN_KEY=$(if $(SIGN_KEY),$(abspath $(SIGN_KEY))) -DSIGN_CERT=$(if $(SIGN_CERT),$(abspath $(SIGN_CERT))) \
	  -DSIGN_PASSIN=$(SIGN_PASSIN)
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target payload_kernel_image64 $(if $(SIGN_KEY),bootimage_signed)

run: build
	$(SYSTEM_PYTHON) tests/boot/run.py --build-dir $(BUILD) --boot $(BOOT) --cmdline "$(CMDLINE)" \
	  --mem $(MEM) $(if $(CPU),--cpu $(CPU)) $(if $(INITRD),--initrd $(abspath $(INITRD))) \
	  $(if $(SECURE_BOOT),--secure-boot) $(if $(TPM),--tpm) $(if $(QEMU_ARGS),-- $(QEMU_ARGS))

clean:
	rm -rf $(BUILD)
