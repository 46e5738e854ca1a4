# Build-time code generation: runs kelvane/kelvane_cli.py over guest images
# and compiles what it writes (into the build tree) as a static library.
#
# kelvane_generate(<target>
#     NAME <name>                 prefix of the output files and C++ namespace
#     OUT_DIR <dir>               where the sources are written (build tree)
#     [TABLES_SYMBOL <symbol>]    the PsxGeneratedTables record (default
#                                 psx_generated_tables; one per program)
#     [GAME_ELF <elf> | GAME_EXE <exe>] [SEEDS <file>]
#     [BIOS_ELF <elf>] [BIOS_ROM <bin>] [BIOS_SEEDS <file>] [BIOS_NAME <name>]
#     [SPLIT <n>]                 number of function source files (default 4)
#     [WIDESCREEN_CONFIG <toml>]  game.toml whose [widescreen.cull] sites the game code widens
#     [DEPENDS <targets/files>...])
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KELVANE_CLI ${CMAKE_SOURCE_DIR}/kelvane/kelvane_cli.py)
file(GLOB KELVANE_CLI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kelvane/*.py)

function(kelvane_generate target)
  cmake_parse_arguments(ARG ""
    "NAME;OUT_DIR;TABLES_SYMBOL;GAME_ELF;GAME_EXE;SEEDS;BIOS_ELF;BIOS_ROM;BIOS_SEEDS;BIOS_NAME;SPLIT;WIDESCREEN_CONFIG"
    "DEPENDS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_OUT_DIR)
    message(FATAL_ERROR "kelvane_generate(${target}): NAME and OUT_DIR are required")
  endif()
  if(NOT ARG_SPLIT)
    set(ARG_SPLIT 4)
  endif()
  if(NOT ARG_TABLES_SYMBOL)
    set(ARG_TABLES_SYMBOL psx_generated_tables)
  endif()

  set(args generate --out ${ARG_OUT_DIR} --name ${ARG_NAME}
           --tables-symbol ${ARG_TABLES_SYMBOL} --split ${ARG_SPLIT})
  set(inputs)
  foreach(opt GAME_ELF GAME_EXE SEEDS BIOS_ELF BIOS_ROM BIOS_SEEDS WIDESCREEN_CONFIG)
    if(ARG_${opt})
      string(TOLOWER ${opt} flag)
      string(REPLACE "_" "-" flag ${flag})
      list(APPEND args --${flag} ${ARG_${opt}})
      list(APPEND inputs ${ARG_${opt}})
    endif()
  endforeach()
  if(ARG_BIOS_NAME)
    list(APPEND args --bios-name ${ARG_BIOS_NAME})
  endif()

  set(sources ${ARG_OUT_DIR}/${ARG_NAME}_tables.cpp)
  math(EXPR last "${ARG_SPLIT} - 1")
  foreach(n RANGE ${last})
    list(APPEND sources ${ARG_OUT_DIR}/${ARG_NAME}_funcs_${n}.cpp)
  endforeach()

  add_custom_command(
    OUTPUT ${sources} ${ARG_OUT_DIR}/${ARG_NAME}_decls.h ${ARG_OUT_DIR}/${ARG_NAME}_identity.h
    COMMAND ${Python3_EXECUTABLE} ${KELVANE_CLI} ${args}
    DEPENDS ${inputs} ${KELVANE_CLI_SOURCES} ${ARG_DEPENDS}
    COMMENT "Generating C++ for ${ARG_NAME}"
    VERBATIM)

  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${ARG_OUT_DIR})
  target_link_libraries(${target} PUBLIC psx_include)
endfunction()
