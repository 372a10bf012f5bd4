# One fuzz target's smoke run, as CTest calls it:
#   cmake -DTARGET=<binary> -DWORK=<dir in the build tree> [-DSEEDS=<dir>]
#         [-DDICT=<file>] [-DREACHES=<f1,f2,...>] [-DSYMBOLIZER=<llvm-symbolizer>]
#         [-DARGS=<libFuzzer flags>] -P smoke.cmake
# The corpus starts as a copy of the target's seeds in the build tree, since
# libFuzzer writes what it finds into its first corpus directory, and its
# crash, leak, time-out and slow-unit files go there too: nothing lands in
# the source tree.  When REACHES names functions, the seeds alone must run
# every one of them before the fuzzing starts, so that a harness or seed
# change that leaves a target stuck at its first gate fails here.  A name
# written <function>/<n> must be run through at least n of its edges, for
# branches inside a function that every input enters.
cmake_minimum_required(VERSION 3.25)

set(corpus ${WORK}/corpus)
set(artifacts ${WORK}/artifacts)
file(REMOVE_RECURSE ${corpus})
file(MAKE_DIRECTORY ${corpus} ${artifacts})
if(SEEDS)
  file(GLOB seeds ${SEEDS}/*)
  file(COPY ${seeds} DESTINATION ${corpus})
endif()
set(dict_flag "")
if(DICT)
  set(dict_flag -dict=${DICT})
endif()

string(REPLACE "," ";" REACHES "${REACHES}")
if(REACHES)
  # libFuzzer names the functions it ran through the sanitizers' symbolizer.
  if(SYMBOLIZER)
    set(ENV{ASAN_SYMBOLIZER_PATH} ${SYMBOLIZER})
  endif()
  execute_process(COMMAND ${TARGET} -runs=0 -print_coverage=1 ${dict_flag} -artifact_prefix=${artifacts}/ ${corpus}
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${out}\nthe seeds alone fail (exit ${rc})")
  endif()
  set(unreached "")
  foreach(f IN LISTS REACHES)
    set(edges 0)
    if(f MATCHES "^(.+)/([0-9]+)$")
      set(f ${CMAKE_MATCH_1})
      set(edges ${CMAKE_MATCH_2})
    endif()
    if(NOT out MATCHES "\nCOVERED_FUNC: hits: [0-9]+ edges: ([0-9]+)/[0-9]+[^\n]*[ :]${f}\\(")
      list(APPEND unreached ${f})
    elseif(CMAKE_MATCH_1 LESS edges)
      list(APPEND unreached "${f} (${CMAKE_MATCH_1} of its edges, not ${edges})")
    endif()
  endforeach()
  if(unreached)
    message(FATAL_ERROR "the seeds do not reach: ${unreached}")
  endif()
  list(LENGTH REACHES n)
  message(STATUS "the seeds reach all ${n} functions: ${REACHES}")
endif()

separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${TARGET} ${args} ${dict_flag} -artifact_prefix=${artifacts}/ ${corpus} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fuzz run failed (exit ${rc}); its input is in ${artifacts}")
endif()
