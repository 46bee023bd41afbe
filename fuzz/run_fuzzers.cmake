# Configures and builds the fuzz project into BINARY_DIR (incrementally after the first time; with
# the fuzz flags alone: -O1 and the line tables the sanitizers' reports need), then runs every
# <name>_fuzz program for SECONDS seconds on its corpus, named relative to BINARY_DIR (where each
# runs), with a temporary folder of its own; any crash fails, and so does anything a program
# leaves in its temporary folder.
#   cmake -DSOURCE_DIR=<fuzz dir> -DBINARY_DIR=<dir> -DCLANGXX=<clang++> -DSECONDS=3
#         [-DMACHINE_EXPORTS=<file> -DDEPS_PREFIX=<dir> -DUI_PREFIX=<dir>] [-DUNITY_BUILD=ON|OFF]
#         -P run_fuzzers.cmake
foreach(var SOURCE_DIR BINARY_DIR CLANGXX SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzzers.cmake needs -D${var}=...")
  endif()
endforeach()

# The machine targets import the main build's libraries: MACHINE_EXPORTS names the file that
# declares them and DEPS_PREFIX/UI_PREFIX the prefixes of the packages they link.
set(machine_args)
foreach(var MACHINE_EXPORTS DEPS_PREFIX UI_PREFIX)
  if(DEFINED ${var})
    list(APPEND machine_args "-DKESTRUN_${var}=${${var}}")
  endif()
endforeach()
# The unity build follows the main build's choice.
set(unity_args)
if(DEFINED UNITY_BUILD)
  set(unity_args "-DKESTRUN_UNITY_BUILD=${UNITY_BUILD}")
endif()
if(NOT EXISTS "${BINARY_DIR}/CMakeCache.txt" OR machine_args OR NOT EXISTS "${BINARY_DIR}/fuzz_targets.txt")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G Ninja
            -DCMAKE_CXX_COMPILER=${CLANGXX} -DCMAKE_BUILD_TYPE= ${machine_args} ${unity_args}
    RESULT_VARIABLE result)
  if(result)
    message(FATAL_ERROR "configuring the fuzz targets failed")
  endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}" RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "building the fuzz targets failed")
endif()

# The programs the configuration built (without the main build's exports, only those that stand
# alone).
file(READ "${BINARY_DIR}/fuzz_targets.txt" names)
# The programs' temporary folder: one of this run's own, so that what a program leaves there is
# its own.
set(temporary "${BINARY_DIR}/tmp")
file(REMOVE_RECURSE "${temporary}")
file(MAKE_DIRECTORY "${temporary}")
set(ENV{TMPDIR} "${temporary}")
foreach(name IN LISTS names)
  # The writable corpus lives in the build tree; checked-in seeds are read as well.
  set(corpus "corpus/${name}")
  file(MAKE_DIRECTORY "${BINARY_DIR}/${corpus}")
  set(seeds)
  if(IS_DIRECTORY "${SOURCE_DIR}/corpus/${name}")
    set(seeds "${SOURCE_DIR}/corpus/${name}")
  endif()
  message(STATUS "fuzzing ${name} for ${SECONDS} s")
  execute_process(
    COMMAND "${BINARY_DIR}/${name}" -max_total_time=${SECONDS} -rss_limit_mb=2048
            -print_final_stats=0 "-artifact_prefix=${BINARY_DIR}/${name}-" "${corpus}" ${seeds}
    WORKING_DIRECTORY "${BINARY_DIR}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result)
    message(FATAL_ERROR "${name} found a failure:\n${output}")
  endif()
  file(GLOB left LIST_DIRECTORIES true "${temporary}/*")
  if(left)
    message(FATAL_ERROR "${name} left in its temporary folder: ${left}")
  endif()
endforeach()
