# Link-time audit of the freestanding builds.
#
# Every freestanding library of a flavour is linked whole into one probe
# (position-independent for image64, flat at 0 for realmode) and
# tools/link_audit.py rejects the probe on any run-time relocation,
# constructor section, guard variable, undefined symbol, or (image64) use of
# SSE/x87 registers.  The build fails when the audit does.

set_property(GLOBAL PROPERTY BOOT_AUDIT_image64 "")
set_property(GLOBAL PROPERTY BOOT_AUDIT_realmode "")

set_property(GLOBAL PROPERTY BOOT_AUDIT_DEFINES_image64 "")
set_property(GLOBAL PROPERTY BOOT_AUDIT_DEFINES_realmode "")

# boot_audit_library(target flavour [symbol...]): the symbols are link-level
# names that every program linking the library defines itself; the probe
# stands in for them.
function(boot_audit_library target flavour)
  set_property(GLOBAL APPEND PROPERTY BOOT_AUDIT_${flavour} ${target})
  set_property(GLOBAL APPEND PROPERTY BOOT_AUDIT_DEFINES_${flavour} ${ARGN})
endfunction()

# Command line that links archives into a probe and audits it; shared with
# the test that plants violations.
set(BOOT_LINK_AUDIT ${SYSTEM_PYTHON} ${PROJECT_SOURCE_DIR}/tools/link_audit.py)

function(boot_add_audits)
  foreach(flavour image64 realmode)
    get_property(libs GLOBAL PROPERTY BOOT_AUDIT_${flavour})
    if(NOT libs)
      continue()
    endif()
    set(files "")
    foreach(l IN LISTS libs)
      list(APPEND files $<TARGET_FILE:${l}>)
    endforeach()
    get_property(defines GLOBAL PROPERTY BOOT_AUDIT_DEFINES_${flavour})
    list(REMOVE_DUPLICATES defines)
    list(TRANSFORM defines PREPEND "--program-defines=")
    set(stamp ${CMAKE_BINARY_DIR}/audit/${flavour}.ok)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${BOOT_LINK_AUDIT} --flavour ${flavour} --probe ${CMAKE_BINARY_DIR}/audit/${flavour}.probe ${defines} ${files}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${libs} ${PROJECT_SOURCE_DIR}/tools/link_audit.py
      COMMENT "Auditing the ${flavour} link"
      VERBATIM)
    add_custom_target(audit_${flavour} ALL DEPENDS ${stamp})
  endforeach()
endfunction()
