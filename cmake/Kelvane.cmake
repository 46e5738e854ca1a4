# kelvane_subsystem(<name> [DEPS <targets>...] [EXCLUDE <files>...])
# One static library per subsystem folder, target psx_<name>, built from
# every .c/.cpp file below the folder except its services/ subfolder (which
# belongs to psx_services, see below). A folder without sources yet gives an
# interface target so that dependants can already name it.
function(kelvane_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/services/")
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(target psx_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC psx_include ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE psx_include ${ARG_DEPS})
  endif()
endfunction()

# kelvane_tests(<name> DEPS <targets>... [TIMEOUT <seconds>])
# One GoogleTest program per subsystem from every .cpp in tests/<name>.
# TIMEOUT gives its cases longer than ctest's default, for cases whose own
# deadlines (runs of the program on a loaded machine) are longer; without
# it a case has two event deadlines (tests/deadline.h).
function(kelvane_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target test_${name})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  elseif(KELVANE_TEST_EVENT_SECONDS)
    # A case may wait for one event of a program it runs (tests/deadline.h).
    math(EXPR event_timeout "2 * ${KELVANE_TEST_EVENT_SECONDS}")
    set(timeout TIMEOUT ${event_timeout})
  endif()
  kelvane_discover_tests(${target} PROPERTIES ENVIRONMENT "KELVANE_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp" ${timeout})
endfunction()

# ctest lists a test program's cases when it starts; a sanitizer build on a
# busy machine can take longer than the default five seconds to answer, which
# would fail the whole run before any test.
# Every test program also ends what it started when it ends (tests/
# child_keeper.cpp). A case named DISABLED_ is the part a test runs in a
# copy of its own program (the trace demo's fingerprint run), never a test
# of its own: ctest does not list it.
function(kelvane_discover_tests target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/child_keeper.cpp)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "-*.DISABLED_*" ${ARGN})
endfunction()

# psx_services: the calls that lower subsystems make into higher ones (the
# fatal halt, diagnostic rings, hashes, overlay/mod/translation/debug hooks).
# Each lives in its owner's services/ folder with its least behaviour and is
# plugged into by the owner at start-up, so library dependencies still point
# one way: platform <- services <- core <- devices/gpu <- ... <- host.
function(kelvane_services)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/*/services/*.cpp ${CMAKE_SOURCE_DIR}/src/*/services/*.c)
  add_library(psx_services STATIC ${sources})
  target_include_directories(psx_services PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(psx_services PUBLIC psx_include psx_platform)
endfunction()
