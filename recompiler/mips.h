// The optimizer's meta-instructions (encodings the R3000 leaves unused) on top of the R3000 fields
// and codes.
#pragma once

#include <cstdint>

#include "recompiler/mips_fields.h"

// Primary codes of the meta-instructions and of the host trap.
enum mips_meta_op : uint32_t {
  OP_META_MULT2 = 0x19, OP_META_MULTU2 = 0x1A, OP_META_LWU = 0x1B, OP_META_SWU = 0x1C,
  OP_HOST_TRAP = 0x3B, OP_META = 0x3C,
};

// Meta functions of OP_META (low 5 bits).
enum mips_meta : uint32_t {
  OP_META_MOV = 0x00, OP_META_EXTC = 0x01, OP_META_EXTS = 0x02, OP_META_COM = 0x03,
};

constexpr uint32_t mips_meta(uint32_t fn, uint32_t rd, uint32_t rs, uint32_t rt = 0) {
  return OP_META << 26 | rs << 21 | rt << 16 | rd << 11 | fn;
}
