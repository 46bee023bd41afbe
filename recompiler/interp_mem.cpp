// Interpreter: loads and stores, all through dynarec_rw. Loads write rt at once (the optimizer has
// already reordered readers of a delayed load); a load into r0 still performs the access.
#include "recompiler/callbacks.h"
#include "recompiler/interp.h"

namespace {

uint32_t* learn_flags(interpreter* in) {
  return (in->load_delay || !in->b) ? nullptr : &in->op->flags;
}

}  // namespace

uint32_t int_load(interpreter* in) {
  const uint32_t w = in->op->c;
  uint32_t* gpr = int_gpr(in);
  uint32_t v = dynarec_rw(in->state, w, gpr[op_rs(w)], gpr[op_rt(w)], learn_flags(in), in->b);
  int_set(in, op_rt(w), v);
  return int_next(in);
}

uint32_t int_LWC2(interpreter* in) {
  const uint32_t w = in->op->c;
  uint32_t* gpr = int_gpr(in);
  dynarec_rw(in->state, w, gpr[op_rs(w)], gpr[op_rt(w)], learn_flags(in), in->b);
  return int_next(in);
}

uint32_t int_store(interpreter* in) {
  const uint32_t w = in->op->c;
  uint32_t* gpr = int_gpr(in);
  const bool smc = in->b && (in->op->flags & DYNAREC_SMC);
  dynarec_rw(in->state, w, gpr[op_rs(w)], gpr[op_rt(w)], smc ? &in->op->flags : learn_flags(in),
             in->b);
  // A store into its own block: leave the block at the next instruction so that the changed code
  // is read again. A store moved in front of its branch cannot leave before the branch runs.
  if (smc && !in->delay_slot && !(in->op->flags & DYNAREC_NO_DS)) {
    const uint32_t next = in->op->pc + 4;
    dynarec_invalidate(in->state, next, 4);
    in->cycles += in->state->cycles_per_opcode;
    return int_finish(in, next);
  }
  return int_next(in);
}
