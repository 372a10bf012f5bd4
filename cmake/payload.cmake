# Payloads: a kernel ELF run through tools/payload/payload_build.
#
# add_payload(NAME n KERNEL path [DEPENDS target...] [MALFORM kind] [PLACED])
#   writes build/payload/n/{payload.gz, payload.bin, payload_constants.h}
#   (and placed.bin with PLACED) and defines:
#   - payload_n           the target that makes them;
#   - payload_n_image64   the payload and its constants as the image links
#                         them (decompressor/payload_blob.S): payload_data,
#                         payload_size, payload_unpacked_size,
#                         kernel_mem_size, kernel_reloc_bound.
#   PAYLOAD_DIR_n in the parent scope names the directory; an image build
#   includes its payload_constants.h for the sizes it lays out.
function(add_payload)
  cmake_parse_arguments(A "PLACED" "NAME;KERNEL;MALFORM;VIRT_BASE" "DEPENDS" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/payload/${A_NAME})
  set(outputs ${dir}/payload.gz ${dir}/payload.bin ${dir}/payload_constants.h)
  set(args ${A_KERNEL} ${dir})
  if(A_MALFORM)
    list(APPEND args --malform ${A_MALFORM})
  endif()
  if(A_VIRT_BASE)
    list(APPEND args --virt-base ${A_VIRT_BASE})
  endif()
  if(A_PLACED)
    list(APPEND args --placed ${dir}/placed.bin)
    list(APPEND outputs ${dir}/placed.bin)
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND payload_build ${args}
    DEPENDS payload_build ${A_KERNEL} ${A_DEPENDS}
    COMMENT "Building payload ${A_NAME}"
    VERBATIM)
  add_custom_target(payload_${A_NAME} ALL DEPENDS ${outputs})

  # One copy of the blob source per payload, so that its dependency on this
  # payload's files is its own.
  configure_file(${PROJECT_SOURCE_DIR}/decompressor/payload_blob.S ${dir}/payload_blob.S COPYONLY)
  set_source_files_properties(${dir}/payload_blob.S PROPERTIES
    OBJECT_DEPENDS "${dir}/payload.gz;${dir}/payload_constants.h")
  add_library(payload_${A_NAME}_image64 STATIC ${dir}/payload_blob.S)
  target_include_directories(payload_${A_NAME}_image64 PRIVATE ${dir})
  target_link_libraries(payload_${A_NAME}_image64 PUBLIC flavour_image64)
  set(PAYLOAD_DIR_${A_NAME} ${dir} PARENT_SCOPE)
endfunction()
