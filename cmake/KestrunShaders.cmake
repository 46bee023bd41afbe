# SPIR-V shaders built at build time: each GLSL source is compiled by glslang for Vulkan 1.0,
# checked by spirv-val and embedded as a generated spv_g_<name>_<stage>.cpp that defines the
# word-aligned byte array spv_g_<name>_<stage> and its size spv_g_<name>_<stage>_size.

find_program(KESTRUN_GLSLANG NAMES glslangValidator REQUIRED)
find_program(KESTRUN_SPIRV_VAL NAMES spirv-val REQUIRED)

# kestrun_spirv(OUT_VAR source...): appends the generated sources to OUT_VAR.
function(kestrun_spirv out)
  set(generated ${${out}})
  foreach(source IN LISTS ARGN)
    get_filename_component(abs "${source}" ABSOLUTE)
    get_filename_component(file "${source}" NAME)
    string(REPLACE "." "_" symbol "spv_g_${file}")
    set(spv "${CMAKE_CURRENT_BINARY_DIR}/shaders/${file}.spv")
    set(cpp "${CMAKE_CURRENT_BINARY_DIR}/shaders/${symbol}.cpp")
    add_custom_command(
      OUTPUT "${cpp}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/shaders"
      COMMAND "${KESTRUN_GLSLANG}" -V --target-env vulkan1.0 --quiet "-I${CMAKE_SOURCE_DIR}" -o "${spv}" "${abs}"
      COMMAND "${KESTRUN_SPIRV_VAL}" "${spv}"
      COMMAND "${CMAKE_COMMAND}" "-DINPUT=${spv}" "-DOUTPUT=${cpp}" "-DSYMBOL=${symbol}" "-DSOURCE=${file}"
              -P "${CMAKE_SOURCE_DIR}/cmake/embed_spirv.cmake"
      DEPENDS "${abs}" "${CMAKE_SOURCE_DIR}/cmake/embed_spirv.cmake" ${KESTRUN_SHADER_INCLUDES}
      COMMENT "Compiling shader ${file}"
      VERBATIM)
    list(APPEND generated "${cpp}")
  endforeach()
  set(${out} ${generated} PARENT_SCOPE)
endfunction()

# kestrun_spirv_variant(OUT_VAR source name define...): one more module from a source, compiled
# with the defines and embedded as spv_g_<name> (name with dots made underscores, e.g.
# record_depth.frag -> spv_g_record_depth_frag).
function(kestrun_spirv_variant out source name)
  set(generated ${${out}})
  get_filename_component(abs "${source}" ABSOLUTE)
  string(REPLACE "." "_" symbol "spv_g_${name}")
  set(spv "${CMAKE_CURRENT_BINARY_DIR}/shaders/${name}.spv")
  set(cpp "${CMAKE_CURRENT_BINARY_DIR}/shaders/${symbol}.cpp")
  set(defines)
  foreach(define IN LISTS ARGN)
    list(APPEND defines "-D${define}")
  endforeach()
  add_custom_command(
    OUTPUT "${cpp}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/shaders"
    COMMAND "${KESTRUN_GLSLANG}" -V --target-env vulkan1.0 --quiet "-I${CMAKE_SOURCE_DIR}" ${defines} -o "${spv}" "${abs}"
    COMMAND "${KESTRUN_SPIRV_VAL}" "${spv}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${spv}" "-DOUTPUT=${cpp}" "-DSYMBOL=${symbol}" "-DSOURCE=${name}"
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_spirv.cmake"
    DEPENDS "${abs}" "${CMAKE_SOURCE_DIR}/cmake/embed_spirv.cmake" ${KESTRUN_SHADER_INCLUDES}
    COMMENT "Compiling shader ${name}"
    VERBATIM)
  list(APPEND generated "${cpp}")
  set(${out} ${generated} PARENT_SCOPE)
endfunction()
