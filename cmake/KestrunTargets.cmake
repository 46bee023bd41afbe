# Target helpers: one warning set for the whole tree, a library per area, tests labelled by
# subsystem.

add_library(kestrun_warnings INTERFACE)
target_compile_options(kestrun_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> -Wcast-align -Wformat=2
  -Wimplicit-fallthrough -Wno-missing-field-initializers
  $<$<BOOL:${KESTRUN_WERROR}>:-Werror>)

# kestrun_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# The include root is the repository root, so headers are included as "libs/brisel/..." etc.;
# areas may add their own public include directory.
function(kestrun_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY KESTRUN_LIBRARIES ${name})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}" ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE kestrun_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# Sanitizer builds run the same tests several times slower: every test's time limit (and the
# discovery of a program's cases) is scaled by this factor there.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(KESTRUN_TIME_FACTOR 10)
elseif(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(KESTRUN_TIME_FACTOR 5)
else()
  set(KESTRUN_TIME_FACTOR 1)
endif()
# The scaled limits of tests registered without kestrun_test.
math(EXPR KESTRUN_SHORT_TIMEOUT "120 * ${KESTRUN_TIME_FACTOR}")
math(EXPR KESTRUN_LONG_TIMEOUT "300 * ${KESTRUN_TIME_FACTOR}")

# The libraries under test keep the build's optimisation; in an optimised build the test programs'
# own units (assertion macros, fixtures, models) are compiled at -O1, in about two thirds of the
# time -O2 takes. Debug builds keep -O0.
function(_kestrun_test_unit_options target)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O1>)
endfunction()

# kestrun_test_cases(NAME SOURCES ... [DEPS ...]): test cases compiled once for several programs
# (each lists $<TARGET_OBJECTS:NAME> among its SOURCES), e.g. one suite registered in two
# configurations.
function(kestrun_test_cases name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  _kestrun_test_unit_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestrun_warnings GTest::gtest GTest::gmock
                        Threads::Threads)
endfunction()

# kestrun_test(NAME LABELS ... SOURCES ... [DEPS ...] [ENVIRONMENT ...] [TIMEOUT s] [PREFIX p]
#              [RESOURCE_LOCK r] [RUN_SERIAL])
# One GoogleTest program; every case becomes a CTest test carrying the labels. PREFIX starts every
# test name, so the same cases can be registered again in another configuration. RESOURCE_LOCK
# names something the cases hold one at a time; RUN_SERIAL runs each case with no other test
# beside it.
function(kestrun_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT;PREFIX;RESOURCE_LOCK" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Each test process gets a per-user folder of its own (tests/support/test_home.cpp).
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestrun_test_home kestrun_warnings GTest::gtest
                        GTest::gtest_main GTest::gmock Threads::Threads)
  _kestrun_test_unit_options(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${KESTRUN_TIME_FACTOR}")
  math(EXPR discovery_timeout "60 * ${KESTRUN_TIME_FACTOR}")
  # Discovery flattens list-valued properties, so labels and environment are set from an include
  # file once the test names are known. Disabled tests are tools run by hand
  # (--gtest_also_run_disabled_tests); they are not registered.
  gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}" DISCOVERY_TIMEOUT ${discovery_timeout}
                       TEST_FILTER "-DISABLED_*:*.DISABLED_*"
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    set(lock " RESOURCE_LOCK \"${ARG_RESOURCE_LOCK}\"")
  endif()
  if(ARG_RUN_SERIAL)
    string(APPEND lock " RUN_SERIAL TRUE")
  endif()
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${props_file}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\"\n"
    "    ENVIRONMENT \"SDL_AUDIO_DRIVER=dummy;${ARG_ENVIRONMENT}\"${lock})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
endfunction()

# kestrun_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark program, built, never run by ctest.
function(kestrun_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestrun_warnings benchmark::benchmark
                        benchmark::benchmark_main)
endfunction()

# kestrun_wrap_memory_copies(TARGET): links a program with the linker's wrapping of memcpy and
# memmove, so the memory-copy census sees every call of its own code and static libraries, and
# keeps link-time optimisation off for it so no call is folded away unseen. Sanitizer builds,
# whose runtimes intercept the same functions, link the program unwrapped (the census then counts
# nothing).
function(kestrun_wrap_memory_copies target)
  set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION OFF)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  set_property(TARGET ${target} PROPERTY KESTRUN_MEMORY_COPIES_WRAPPED ON)
  target_link_libraries(${target} PRIVATE psx_memcensus_wrap)
  target_link_options(${target} PRIVATE "LINKER:--wrap=memcpy,--wrap=memmove")
  # The C library's own copy is __real_memcpy only in a wrapped program.
  target_compile_definitions(${target} PRIVATE KESTRUN_MEMORY_COPIES_WRAPPED=1)
endfunction()

# kestrun_keep_gpu_drivers_loaded(): in the sanitizer builds, links every program with a
# constructor that keeps Mesa's drivers loaded until exit (scripts/sanitizers/keep_gpu_drivers.cpp
# says why). Called once every target is defined.
function(kestrun_keep_gpu_drivers_loaded)
  find_file(KESTRUN_DRI_SOFTWARE_DRIVER swrast_dri.so PATHS "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dri"
            NO_DEFAULT_PATH)
  set(dri "")
  if(KESTRUN_DRI_SOFTWARE_DRIVER)
    set(dri "${KESTRUN_DRI_SOFTWARE_DRIVER}")
  endif()
  add_library(kestrun_keep_gpu_drivers OBJECT "${CMAKE_SOURCE_DIR}/scripts/sanitizers/keep_gpu_drivers.cpp")
  target_compile_definitions(kestrun_keep_gpu_drivers PRIVATE "KESTRUN_DRI_SOFTWARE_DRIVER=\"${dri}\"")
  _kestrun_area_targets("${CMAKE_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set_property(TARGET ${target} APPEND PROPERTY LINK_LIBRARIES kestrun_keep_gpu_drivers)
    endif()
  endforeach()
endfunction()
