#pragma once
// The save and load operations of the machine's sections. A save appends its payload to a
// writer (false, with a sentence, only where the section says so); a read decodes a payload into
// the staged machine and checks it, changing nothing live; an apply moves the staged value into
// the machine and fails only for the loaders that load in place (checked again by the guard of
// the machine state).

#include <string>

#include "cores/psx/state/blob.h"

class Game;

namespace psx::state {

struct StagedMachine;

using psx::platform::BlobReader;
using psx::platform::BlobWriter;

#define KESTRUN_STATE_SECTION(Name)                                            \
  bool write##Name##Section(Game& game, BlobWriter& out, std::string& error); \
  bool read##Name##Section(Game& game, BlobReader& in, StagedMachine& staged, std::string& error); \
  bool apply##Name##Section(Game& game, StagedMachine& staged, std::string& error);

KESTRUN_STATE_SECTION(Cpu)
KESTRUN_STATE_SECTION(Ram)
KESTRUN_STATE_SECTION(Images)
KESTRUN_STATE_SECTION(Scratchpad)
KESTRUN_STATE_SECTION(Gte)
KESTRUN_STATE_SECTION(Gpu)
KESTRUN_STATE_SECTION(Spu)
KESTRUN_STATE_SECTION(Mdec)
KESTRUN_STATE_SECTION(Cdc)
KESTRUN_STATE_SECTION(Timing)
KESTRUN_STATE_SECTION(Dma)
KESTRUN_STATE_SECTION(Hle)
KESTRUN_STATE_SECTION(Sio)
KESTRUN_STATE_SECTION(Card)
KESTRUN_STATE_SECTION(Cd)

#undef KESTRUN_STATE_SECTION

}  // namespace psx::state
