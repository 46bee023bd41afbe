// Interpreter: coprocessor 0 and 2 instructions, SYSCALL and BREAK.
#include "recompiler/callbacks.h"
#include "recompiler/interp.h"

uint32_t int_CP0(interpreter* in) {
  const uint32_t w = in->op->c;
  switch (op_rs(w)) {
    case OP_CP_MFC:
    case OP_CP_CFC:
      if (op_rt(w)) int_gpr(in)[op_rt(w)] = dynarec_mfc(in->state, w);
      return int_next(in);
    case OP_CP_MTC:
    case OP_CP_CTC: {
      const uint32_t rd = op_rd(w);
      dynarec_mtc(in->state, w, uint8_t(rd), int_gpr(in)[op_rt(w)]);
      // A write to SR or Cause may make an interrupt pending: leave at the next instruction.
      if ((rd == 12 || rd == 13) && !(in->op->flags & DYNAREC_NO_DS) && !in->delay_slot) {
        in->cycles += in->state->cycles_per_opcode;
        return int_finish(in, in->op->pc + 4);
      }
      return int_next(in);
    }
    case OP_CP0_RFE:
      dynarec_rfe(in->state);
      return int_next(in);
    default:
      dynarec_cp(in->state, w);
      return int_next(in);
  }
}

uint32_t int_CP2(interpreter* in) {
  const uint32_t w = in->op->c;
  if (op_funct(w) == 0) {
    switch (op_rs(w)) {
      case OP_CP_MFC:
      case OP_CP_CFC:
        if (op_rt(w)) int_gpr(in)[op_rt(w)] = dynarec_mfc(in->state, w);
        return int_next(in);
      case OP_CP_MTC:
      case OP_CP_CTC:
        dynarec_mtc(in->state, w, uint8_t(op_rd(w)), int_gpr(in)[op_rt(w)]);
        return int_next(in);
      default:
        break;
    }
  }
  dynarec_cp(in->state, w);
  return int_next(in);
}

// SYSCALL and BREAK end the run at their own PC; the host raises the exception from there.
uint32_t int_special_SYSCALL(interpreter* in) {
  const uint32_t w = in->op->c;
  uint32_t flags = op_funct(w) == OP_SPECIAL_SYSCALL ? DYNAREC_EXIT_SYSCALL : DYNAREC_EXIT_BREAK;
  if (in->delay_slot) flags |= DYNAREC_EXIT_IN_DELAY_SLOT;
  dynarec_set_exit_flags(in->state, flags);
  in->cycles += in->state->cycles_per_opcode;
  return int_finish(in, in->op->pc);
}
