# zlib: the host tools and host tests use the system's; the image carries
# inflate built freestanding from Debian's source package, which the
# configure step fetches into the build tree (never into the repository).
find_package(ZLIB REQUIRED)

set(ZLIB_SOURCE_VERSION "1:1.2.13.dfsg-1")
set(ZLIB_SOURCE_TARBALL "zlib_1.2.13.dfsg.orig.tar.bz2")
set(ZLIB_SOURCE_SHA256 "71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1")
set(ZLIB_SOURCE_ROOT ${CMAKE_BINARY_DIR}/zlib-source)
set(ZLIB_SOURCE_DIR ${ZLIB_SOURCE_ROOT}/zlib-1.2.13.dfsg)

if(NOT EXISTS ${ZLIB_SOURCE_DIR}/inflate.c)
  message(STATUS "Fetching zlib ${ZLIB_SOURCE_VERSION} source from Debian")
  execute_process(
    COMMAND sh ${PROJECT_SOURCE_DIR}/tools/fetch_zlib_source.sh ${ZLIB_SOURCE_ROOT}
            ${ZLIB_SOURCE_VERSION} ${ZLIB_SOURCE_TARBALL} ${ZLIB_SOURCE_SHA256}
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0 OR NOT EXISTS ${ZLIB_SOURCE_DIR}/inflate.c)
    message(FATAL_ERROR "could not fetch the zlib source package (see above)")
  endif()
endif()

# Raw inflate only: no gzip wrapper in zlib (the unpacker reads the member
# header itself), no zutil.c (its error-text table is a table of pointers,
# which the position-independent image cannot carry), copy and zero helpers
# taken from the image's own string routines.
add_library(zlib_inflate_image64 STATIC
  ${ZLIB_SOURCE_DIR}/inflate.c
  ${ZLIB_SOURCE_DIR}/inftrees.c
  ${ZLIB_SOURCE_DIR}/inffast.c
  ${ZLIB_SOURCE_DIR}/adler32.c)
target_link_libraries(zlib_inflate_image64 PUBLIC flavour_image64)
target_compile_definitions(zlib_inflate_image64 PUBLIC Z_SOLO NO_GZIP HAVE_MEMCPY)
target_include_directories(zlib_inflate_image64 SYSTEM PUBLIC ${ZLIB_SOURCE_DIR})
target_compile_options(zlib_inflate_image64 PRIVATE
  -include ${PROJECT_SOURCE_DIR}/decompressor/zlib_freestanding.h -w)
boot_audit_library(zlib_inflate_image64 image64)
