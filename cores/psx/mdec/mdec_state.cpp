// State save of the MDEC core: one "MDEC" section, the state record's fields in record order.
//
// A load goes into a staging copy of the running state (fields the section lacks keep their
// values) and replaces the running state only when every position the state machine indexes
// with is in range and the FIFOs are consistent, so a corrupt state never reaches past a table
// and a refused load leaves the core untouched.

#include <cstddef>

#include "brisel/log.h"
#include "cores/psx/mdec/mdec_internal.h"
#include "cores/psx/state/state_stream.h"

namespace mdec_core {
namespace {

constexpr int kEntries = 31;

struct StateTable {
  StateEntry entries[kEntries + 1];
};

void buildTable(StateTable& t, MDEC_State& s) {
  int n = 0;
  const auto add = [&](void* data, uint32_t size, const char* name, uint32_t flags = 0) {
    t.entries[n++] = StateEntry{data, size, flags, name};
  };
  add(&s.ClockCounter, 4, "ClockCounter");
  add(&s.MDRPhase, 4, "MDRPhase");
  add(s.in_fifo.data, sizeof s.in_fifo.data, "in_fifo.data");
  add(&s.in_fifo.read_pos, 4, "in_fifo.read_pos");
  add(&s.in_fifo.write_pos, 4, "in_fifo.write_pos");
  add(&s.in_fifo.in_count, 4, "in_fifo.in_count");
  add(s.out_fifo.data, sizeof s.out_fifo.data, "out_fifo.data");
  add(&s.out_fifo.read_pos, 4, "out_fifo.read_pos");
  add(&s.out_fifo.write_pos, 4, "out_fifo.write_pos");
  add(&s.out_fifo.in_count, 4, "out_fifo.in_count");
  add(s.block_y, sizeof s.block_y, "block_y");
  add(s.block_cb, sizeof s.block_cb, "block_cb");
  add(s.block_cr, sizeof s.block_cr, "block_cr");
  add(&s.Control, 4, "Control");
  add(&s.Command, 4, "Command");
  add(&s.InCommand, 1, "InCommand", kStateBoolFlag);
  add(s.quant_matrices, sizeof s.quant_matrices, "quant_matrices");
  add(&s.QMIndex, 4, "QMIndex");
  add(s.idct_matrix, sizeof s.idct_matrix, "idct_matrix");
  add(&s.IDCTMIndex, 4, "IDCTMIndex");
  add(&s.QScale, 1, "QScale");
  add(s.coefficients, sizeof s.coefficients, "coefficients");
  add(&s.CoeffIndex, 4, "CoeffIndex");
  add(&s.DecodeWB, 4, "DecodeWB");
  add(s.pixel_buffer, sizeof s.pixel_buffer, "pixel_buffer");
  add(&s.PixelBufferReadOffset, 4, "PixelBufferReadOffset");
  add(&s.PixelBufferCount32, 4, "PixelBufferCount32");
  add(&s.InCounter, 2, "InCounter");
  add(&s.RAMOffsetY, 1, "RAMOffsetY");
  add(&s.RAMOffsetCounter, 1, "RAMOffsetCounter");
  add(&s.RAMOffsetWWS, 1, "RAMOffsetWWS");
  t.entries[n] = StateEntry{nullptr, 0, 0, nullptr};
}

bool fifoConsistent(const MDEC_FIFO& f) {
  return f.read_pos < 32 && f.write_pos < 32 && f.in_count <= 32 &&
         (f.read_pos + f.in_count) % 32 == f.write_pos;
}

// The reason a staged state cannot run, or null.
const char* refusal(const MDEC_State& s) {
  if (s.MDRPhase > 12 || (s.MDRPhase & 1) != 0) return "run phase";
  if (!fifoConsistent(s.in_fifo)) return "input FIFO position or count";
  if (!fifoConsistent(s.out_fifo)) return "output FIFO position or count";
  if (s.CoeffIndex > 63) return "coefficient index";
  if (s.DecodeWB > 5) return "block number";
  if (s.RAMOffsetWWS != 0 && s.RAMOffsetWWS != 4 && s.RAMOffsetWWS != 6) return "DMA words per row";
  if (s.RAMOffsetCounter > s.RAMOffsetWWS) return "DMA words left in the row";
  if (s.PixelBufferCount32 > 48 || s.PixelBufferReadOffset > s.PixelBufferCount32) return "pixel buffer offset or count";
  if (s.QMIndex > 127) return "quantisation upload index";
  if (s.IDCTMIndex > 63) return "IDCT upload index";
  return nullptr;
}

}  // namespace
}  // namespace mdec_core

using namespace mdec_core;

extern "C" int MDEC_StateAction(StateBuffer* sm, int load, int data_only) {
  if (sm == nullptr) return 0;
  static StateTable table;
  if (!load) {
    buildTable(table, *mdec_current);
    return PSXSS_StateAction(sm, 0, data_only, table.entries, "MDEC");
  }
  MDEC_State staged = *mdec_current;
  buildTable(table, staged);
  if (!PSXSS_StateAction(sm, 1, data_only, table.entries, "MDEC")) return 0;
  if (const char* bad = refusal(staged)) {
    brisel::warn("mdec", "MDEC state load refused: {} out of range (phase {}, coefficient {}, block {}).", bad,
                 staged.MDRPhase, staged.CoeffIndex, staged.DecodeWB);
    return 0;
  }
  *mdec_current = staged;
  return 1;
}
