# Guest programs for the generated-code tests: our own small programs from
# tests/codegen/guest, plus the guest test programs of the build when the
# guest material is configured (GUEST_TEST_ELFS). Each is translated into
# its own library with its own tables record, and test_codegen gets a list
# of them.
find_program(CODEGEN_GUEST_CC mipsel-linux-gnu-gcc REQUIRED)
find_program(CODEGEN_GUEST_LD mipsel-linux-gnu-ld REQUIRED)
find_program(CODEGEN_GUEST_OBJCOPY mipsel-linux-gnu-objcopy REQUIRED)
include(KelvaneCodegen)

set(cg_guest_dir ${CMAKE_CURRENT_BINARY_DIR}/codegen_guest)
set(cg_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${cg_guest_dir} ${cg_gen_dir})

set(cg_names)
set(cg_elfs)
file(GLOB cg_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/codegen/guest/*.S
     ${CMAKE_CURRENT_SOURCE_DIR}/codegen/guest/*.c)
foreach(src ${cg_sources})
  get_filename_component(stem ${src} NAME_WE)
  set(obj ${cg_guest_dir}/${stem}.o)
  set(elf ${cg_guest_dir}/${stem}.elf)
  add_custom_command(
    OUTPUT ${elf}
    COMMAND ${CODEGEN_GUEST_CC} -march=r3000 -mabi=32 -EL -mno-abicalls -fno-pic -G0
            -msoft-float -ffreestanding -nostdlib -O2 -fno-jump-tables -fno-builtin
            -fno-tree-loop-distribute-patterns -mno-check-zero-division -c ${src} -o ${obj}
    COMMAND ${CODEGEN_GUEST_LD} -nostdlib --no-warn-rwx-segments -Ttext=0x80010000
            -e _start -o ${elf} ${obj}
    DEPENDS ${src}
    COMMENT "Guest test program ${stem}"
    VERBATIM)
  list(APPEND cg_names ${stem})
  list(APPEND cg_elfs ${elf})
endforeach()

if(DEFINED GUEST_TEST_ELFS)
  # A re-configure can list a program twice; each is translated once.
  set(guest_elfs ${GUEST_TEST_ELFS})
  list(REMOVE_DUPLICATES guest_elfs)
  foreach(elf ${guest_elfs})
    get_filename_component(stem ${elf} NAME_WE)
    list(APPEND cg_names guest_${stem})
    list(APPEND cg_elfs ${elf})
  endforeach()
endif()

set(cg_libs)
set(cg_decls "")
set(cg_rows "")
foreach(name elf IN ZIP_LISTS cg_names cg_elfs)
  kelvane_generate(codegen_prog_${name}
    NAME ${name} OUT_DIR ${cg_gen_dir}/${name} TABLES_SYMBOL kvt_${name}
    GAME_ELF ${elf} SPLIT 2)
  list(APPEND cg_libs codegen_prog_${name})
  string(APPEND cg_decls "extern \"C\" const PsxGeneratedTables kvt_${name};\n")
  string(APPEND cg_rows "    {\"${name}\", \"${elf}\", &kvt_${name}},\n")
endforeach()

file(CONFIGURE OUTPUT ${cg_gen_dir}/programs.cpp CONTENT
"// The guest programs this build translated (written by CMake).
#include \"codegen/guest_programs.h\"
${cg_decls}
const GuestProgram kGuestPrograms[] = {
${cg_rows}};
const size_t kGuestProgramCount = sizeof kGuestPrograms / sizeof kGuestPrograms[0];
")

# A miniature BIOS: ROM code, a shell and a kernel copied to RAM.
set(mb_obj ${cg_guest_dir}/minibios.o)
set(mb_elf ${cg_guest_dir}/minibios.elf)
set(mb_bin ${cg_guest_dir}/minibios.bin)
set(mb_src ${CMAKE_CURRENT_SOURCE_DIR}/codegen/bios)
add_custom_command(
  OUTPUT ${mb_elf} ${mb_bin}
  COMMAND ${CODEGEN_GUEST_CC} -march=r3000 -mabi=32 -EL -mno-abicalls -fno-pic -G0
          -msoft-float -ffreestanding -nostdlib -c ${mb_src}/rom.S -o ${mb_obj}
  COMMAND ${CODEGEN_GUEST_LD} -nostdlib --no-warn-rwx-segments -T ${mb_src}/rom.ld -o ${mb_elf} ${mb_obj}
  COMMAND ${CODEGEN_GUEST_OBJCOPY} -O binary -j .rom -j .shell -j .kernel --gap-fill 0 ${mb_elf} ${mb_bin}
  COMMAND truncate -s 524288 ${mb_bin}
  DEPENDS ${mb_src}/rom.S ${mb_src}/rom.ld
  COMMENT "Guest miniature BIOS"
  VERBATIM)
kelvane_generate(codegen_minibios NAME minibios OUT_DIR ${cg_gen_dir}/minibios
  TABLES_SYMBOL kvt_minibios BIOS_ELF ${mb_elf} BIOS_ROM ${mb_bin} SPLIT 2)

# The list and every translated program, for the tests and the benchmark.
add_library(codegen_programs STATIC ${cg_gen_dir}/programs.cpp)
target_include_directories(codegen_programs PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(codegen_programs PUBLIC psx_include ${cg_libs})
add_custom_target(codegen_guest_elfs DEPENDS ${cg_elfs} ${mb_bin})
add_dependencies(codegen_programs codegen_guest_elfs)

if(TARGET test_codegen)
  target_link_libraries(test_codegen PRIVATE codegen_programs codegen_minibios)
  target_compile_definitions(test_codegen PRIVATE CODEGEN_MINIBIOS_BIN="${mb_bin}")
endif()

add_test(NAME kelvane_cli_unit
         COMMAND $<TARGET_FILE:test_keeper_run> ${Python3_EXECUTABLE} -m unittest discover
                 -s ${CMAKE_CURRENT_SOURCE_DIR}/kelvane -p "test_*.py" -v)
set_tests_properties(kelvane_cli_unit PROPERTIES
  ENVIRONMENT "PYTHONPATH=${CMAKE_SOURCE_DIR}/kelvane;PYTHONDONTWRITEBYTECODE=1")
