# The fuzz targets that run a machine of the main build, and the files of the main build's libraries
# each compiles again with coverage and the sanitizers, linked ahead of those libraries (so the
# libraries' own copies are never pulled in). Read by fuzz/CMakeLists.txt and by the main build,
# which keeps these files out of its unity units: a unit holding one of them beside a file the
# target needs would bring a second copy into the link. Paths are under KESTRUN_ROOT.
set(MACHINE_FUZZ_TARGETS state_restore_fuzz chd_fuzz memcard_fuzz xa_sector_fuzz ui_markup_fuzz saved_logo_fuzz
  exe_load_fuzz debug_verb_fuzz)
set(R "${KESTRUN_ROOT}/runtime/psx")
file(GLOB state_restore_fuzz_SOURCES CONFIGURE_DEPENDS "${R}/state/*.cpp")
set(chd_fuzz_SOURCES "${R}/cd/disc.cpp" "${R}/cd/hunk_reader.cpp" "${R}/cd/iso9660.cpp")
set(memcard_fuzz_SOURCES "${R}/machine/platform/memcard.cpp" "${R}/machine/platform/memcard_files.cpp")
set(xa_sector_fuzz_SOURCES "${R}/cd/xa_stream.cpp")
set(ui_markup_fuzz_SOURCES "${KESTRUN_ROOT}/libs/ui-tree/src/ui_node.cpp" "${R}/game/menu/menu_document.cpp"
  "${R}/game/menu/menu_pane.cpp" "${R}/game/menu/menu_row.cpp" "${R}/game/menu/menu_tab_bar.cpp"
  "${R}/game/menu/menu_readouts.cpp" "${R}/game/menu/menu_prompts.cpp")
set(saved_logo_fuzz_SOURCES "${R}/host/saved_logo.cpp" "${R}/catalog/title_disc.cpp")
set(exe_load_fuzz_SOURCES "${R}/catalog/executable_selection.cpp" "${R}/machine/hle/psx_exe_image.cpp"
  "${R}/machine/hle/psx_exe_load.cpp")
set(debug_verb_fuzz_SOURCES "${R}/debug-surface/endpoint.cpp" "${R}/debug-surface/debug_commands.cpp"
  "${R}/debug-surface/memory_verbs.cpp" "${R}/debug-surface/picture_verbs.cpp" "${R}/debug-surface/run_verbs.cpp"
  "${R}/debug-surface/input_verbs.cpp")
