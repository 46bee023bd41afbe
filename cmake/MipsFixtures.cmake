# Guest fixtures: small MIPS R3000 programs of our own, assembled (or compiled, for .c files) with
# Debian's mipsel-linux-gnu toolchain, linked at 0x80010000 and packed into PS-X EXE files.
#
#   kestrun_mips_exe(NAME <name> SOURCES <files...> [STACK <addr>] [LOAD_ADDRESS <addr>]
#                    [LINKER_SCRIPT <file>])
#
# makes the target fixture_<name> building ${CMAKE_CURRENT_BINARY_DIR}/<name>.exe and sets
# <name>_EXE in the caller's scope to that path. LOAD_ADDRESS links the image there instead.

find_program(MIPS_GCC mipsel-linux-gnu-gcc)
find_program(MIPS_LD mipsel-linux-gnu-ld)
set(KESTRUN_MIPS_FLAGS -march=r3000 -mno-abicalls -fno-pic -msoft-float -G0 -EL)
set(KESTRUN_MIPS_LINKER_SCRIPT "${CMAKE_SOURCE_DIR}/tests/support/mips/psx.ld")
set(KESTRUN_MIPS_INCLUDE "${CMAKE_SOURCE_DIR}/tests/support/mips")

function(kestrun_mips_exe)
  cmake_parse_arguments(ARG "" "NAME;STACK;LOAD_ADDRESS;LINKER_SCRIPT" "SOURCES" ${ARGN})
  if(NOT MIPS_GCC OR NOT MIPS_LD)
    message(FATAL_ERROR "mipsel-linux-gnu-gcc and -ld are needed for guest fixtures; run scripts/bootstrap")
  endif()
  if(NOT ARG_STACK)
    set(ARG_STACK 0x801FFF00)
  endif()
  if(NOT ARG_LINKER_SCRIPT)
    set(ARG_LINKER_SCRIPT "${KESTRUN_MIPS_LINKER_SCRIPT}")
  endif()
  set(outdir "${CMAKE_CURRENT_BINARY_DIR}/mips/${ARG_NAME}")
  set(objects)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE)
    get_filename_component(stem "${src}" NAME)
    set(obj "${outdir}/${stem}.o")
    set(lang_flags)
    if(abs MATCHES "\\.c$")
      set(lang_flags -O1 -ffreestanding -fno-builtin -nostdinc -fno-asynchronous-unwind-tables)
    endif()
    add_custom_command(OUTPUT "${obj}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${outdir}"
      COMMAND "${MIPS_GCC}" ${KESTRUN_MIPS_FLAGS} ${lang_flags} -I "${KESTRUN_MIPS_INCLUDE}"
              -c "${abs}" -o "${obj}"
      DEPENDS "${abs}" IMPLICIT_DEPENDS C "${abs}"
      COMMENT "Assembling guest fixture ${ARG_NAME}: ${stem}" VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  set(load_address)
  if(ARG_LOAD_ADDRESS)
    set(load_address "--defsym=kestrun_load_address=${ARG_LOAD_ADDRESS}")
  endif()
  set(elf "${outdir}/${ARG_NAME}.elf")
  set(exe "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.exe")
  add_custom_command(OUTPUT "${elf}"
    COMMAND "${MIPS_LD}" -EL ${load_address} -T "${ARG_LINKER_SCRIPT}" -nostdlib -o "${elf}" ${objects}
    DEPENDS ${objects} "${ARG_LINKER_SCRIPT}" VERBATIM)
  add_custom_command(OUTPUT "${exe}"
    COMMAND psxexe_pack "${elf}" "${exe}" --stack "${ARG_STACK}"
    DEPENDS "${elf}" psxexe_pack
    COMMENT "Packing guest fixture ${ARG_NAME}.exe" VERBATIM)
  add_custom_target(fixture_${ARG_NAME} ALL DEPENDS "${exe}")
  set(${ARG_NAME}_EXE "${exe}" PARENT_SCOPE)
endfunction()

# The guest workload programs (bench/workloads/programs: freestanding C with a shared entry),
#
#   kestrun_workload_exes(<prefix> <definitions-var> <targets-var>)
#
# builds each in two layouts and sets <definitions-var> to compile definitions
# WORKLOAD_<PROGRAM>_EXE="<path>" and WORKLOAD_<PROGRAM>_SHARED_EXE="<path>" and <targets-var> to
# the fixture targets to depend on:
# - <prefix>_<program>.exe, the usual layout: the image at 0x80010000, its data right behind its
#   code, the stack at the top of RAM;
# - <prefix>_<program>_shared.exe, the shared-page layout: the image begins 0x300 bytes into a
#   1 KiB page and the stack ends where it begins, so the stack's top (every program's frames fit
#   in those 0x300 bytes) shares a page with the first code, as the data does with the last.
set(KESTRUN_WORKLOADS checksum sort vertex copy bytecode decompress switch fnptr)
function(kestrun_workload_exes prefix definitions_var targets_var)
  set(definitions)
  set(targets)
  set(programs "${CMAKE_SOURCE_DIR}/bench/workloads/programs")
  foreach(program IN LISTS KESTRUN_WORKLOADS)
    kestrun_mips_exe(NAME ${prefix}_${program} SOURCES "${programs}/entry.S" "${programs}/${program}.c")
    kestrun_mips_exe(NAME ${prefix}_${program}_shared SOURCES "${programs}/entry.S" "${programs}/${program}.c"
      LOAD_ADDRESS 0x80010300 STACK 0x80010300)
    string(TOUPPER "${program}" upper)
    list(APPEND definitions WORKLOAD_${upper}_EXE="${${prefix}_${program}_EXE}"
      WORKLOAD_${upper}_SHARED_EXE="${${prefix}_${program}_shared_EXE}")
    list(APPEND targets fixture_${prefix}_${program} fixture_${prefix}_${program}_shared)
  endforeach()
  set(${definitions_var} ${definitions} PARENT_SCOPE)
  set(${targets_var} ${targets} PARENT_SCOPE)
endfunction()
