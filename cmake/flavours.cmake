# One source tree, several builds of it:
#   image64  - freestanding x86-64, position-independent: the image's protected-mode part
#   realmode - freestanding 16-bit (-m16) for the real-mode setup
#   host     - hosted, with sanitizers, linked into unit tests against the fake hardware
# (the libFuzzer build is a separate clang tree, see tests/fuzz)

set(BOOT_FLAVOURS image64 realmode host)

# Flags shared by both freestanding builds.  No exceptions, RTTI, guards or
# constructors: nothing runs before our own entry code and nothing unwinds.
set(_freestanding_common
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector
  -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-use-cxa-atexit -fno-common -fno-strict-aliasing
  # gcc would otherwise turn our own byte loops back into calls to memcpy/memset
  -fno-tree-loop-distribute-patterns
  $<$<COMPILE_LANGUAGE:CXX>:-nostdinc++> -fno-builtin-printf
  -Wall -Wextra -Werror=return-type -Wno-missing-field-initializers)

add_library(flavour_image64 INTERFACE)
target_compile_definitions(flavour_image64 INTERFACE BOOT_FLAVOUR_IMAGE64=1)
target_compile_options(flavour_image64 INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:${_freestanding_common}>
  # exception frames land on the interrupted stack: no red zone.
  # the boot path never turns on SSE or x87, so nothing may use them.
  $<$<COMPILE_LANGUAGE:CXX,C>:-mno-red-zone -mgeneral-regs-only -mcmodel=small -fPIE -fno-plt -fvisibility=hidden -O2>
  $<$<COMPILE_LANGUAGE:ASM>:-fPIE>)

add_library(flavour_realmode INTERFACE)
target_compile_definitions(flavour_realmode INTERFACE BOOT_FLAVOUR_REALMODE=1)
target_compile_options(flavour_realmode INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:${_freestanding_common}>
  $<$<COMPILE_LANGUAGE:CXX,C>:-m16 -march=i386 -mregparm=3 -mpreferred-stack-boundary=2 -fno-pic -mgeneral-regs-only -Os>
  $<$<COMPILE_LANGUAGE:ASM>:-m16>)

add_library(flavour_host INTERFACE)
target_compile_definitions(flavour_host INTERFACE BOOT_FLAVOUR_HOST=1)
target_compile_options(flavour_host INTERFACE
  -fno-exceptions -fno-rtti -g -O1 -fno-omit-frame-pointer
  -fsanitize=address,undefined -fno-sanitize-recover=all
  -Wall -Wextra -Wno-missing-field-initializers)
target_link_options(flavour_host INTERFACE -fsanitize=address,undefined)

foreach(f IN LISTS BOOT_FLAVOURS)
  target_include_directories(flavour_${f} INTERFACE ${PROJECT_SOURCE_DIR})
endforeach()

# boot_library(NAME name SOURCES ... [FLAVOURS f...] [DEPS lib...] [HOST_SOURCES ...] [IMAGE_SOURCES ...]
#              [IMAGE_PROGRAM_DEFINES symbol...])
# builds one static library per flavour: name_image64, name_realmode, name_host.
# DEPS are other boot_library names; each flavour links the same flavour of them.
# IMAGE_PROGRAM_DEFINES: link-level symbols the image64 library leaves for
# each program that links it to define (the link audit stands in for them).
function(boot_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;FLAVOURS;DEPS;HOST_SOURCES;IMAGE_SOURCES;REALMODE_SOURCES;IMAGE_PROGRAM_DEFINES" ${ARGN})
  if(NOT A_FLAVOURS)
    set(A_FLAVOURS ${BOOT_FLAVOURS})
  endif()
  foreach(f IN LISTS A_FLAVOURS)
    set(srcs ${A_SOURCES})
    if(f STREQUAL "host")
      list(APPEND srcs ${A_HOST_SOURCES})
    elseif(f STREQUAL "image64")
      list(APPEND srcs ${A_IMAGE_SOURCES})
    elseif(f STREQUAL "realmode")
      list(APPEND srcs ${A_REALMODE_SOURCES})
    endif()
    add_library(${A_NAME}_${f} STATIC ${srcs})
    target_link_libraries(${A_NAME}_${f} PUBLIC flavour_${f})
    foreach(d IN LISTS A_DEPS)
      target_link_libraries(${A_NAME}_${f} PUBLIC ${d}_${f})
    endforeach()
    if(f STREQUAL "host")
      set_property(GLOBAL APPEND PROPERTY BOOT_UNIT_TEST_LIBS ${A_NAME}_${f})
    else()
      set(program_defines "")
      if(f STREQUAL "image64")
        set(program_defines ${A_IMAGE_PROGRAM_DEFINES})
      endif()
      boot_audit_library(${A_NAME}_${f} ${f} ${program_defines})
    endif()
  endforeach()
endfunction()
