# Writes a SPIR-V module as a C++ byte array. Run as:
#   cmake -DINPUT=<module.spv> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -DSOURCE=<glsl file> -P embed_spirv.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    "
       body "${body}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${SOURCE} by the build; do not edit.\n"
  "#include <cstdint>\n\n"
  "namespace psx::render {\n\n"
  "extern const std::uint8_t ${SYMBOL}[];\n"
  "extern const std::uint32_t ${SYMBOL}_size;\n"
  "alignas(4) const std::uint8_t ${SYMBOL}[] = {\n    ${body}\n};\n"
  "const std::uint32_t ${SYMBOL}_size = ${bytes};\n\n"
  "}  // namespace psx::render\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
