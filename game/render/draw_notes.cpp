/*
 * Wraps guest routines so that the draw replay learns what is drawn and the generation table
 * learns which components were made anew. The registers an override needs are read before the
 * original runs, since that routine may overwrite them. Component draws go through one helper that
 * notes and then calls, while the allocation and initialisation overrides call first and then
 * advance generations, which stand still during a replay.
 */
#include "game/render/draw_notes.h"

#include "game/execution/guest_calls.h"
#include "game/runtime/session.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"

namespace jostleton::render {
namespace {

using psx::cpu::kA0;
using psx::cpu::kA1;
using psx::cpu::kA2;
using psx::cpu::kA3;
using psx::cpu::kV0;
using runtime::GuestImage;
using Kind = ComponentMotion::Kind;

constexpr std::uint32_t kComponentSize = 168;
constexpr std::uint32_t kCurrentOrderingTable = 0x8005B68C;
constexpr std::uint32_t kAllocatedHead = 0x80058ACC;
constexpr std::uint32_t kAnimationNode = 0x80058B70;
constexpr std::uint32_t kBootStaticComponent = 0x8009AD94;

void resident(Core& core, std::uint32_t address) { runtime::callOriginal(core, GuestImage::resident, address); }

// Notes before the routine runs, so a nested draw is noted after its caller; of several notes for
// one component, sampling keeps the last one's kind.
void drawn(Core* core, std::uint32_t address, std::uint32_t component, Kind kind) {
  session(*core).drawReplay.noteDrawn(component, kind);
  resident(*core, address);
}

// Panels and quads whose word +0 has bit 28 set are screen records.
Kind screenKind(Core& core, std::uint32_t component, Kind screen) {
  return (core.mem_r32(component) & 0x10000000) != 0 ? screen : Kind::plain;
}

// Redrawing a frame in a replay must not make a component count as re-created, so nothing advances
// then.
void begin(Core& core, std::uint32_t component) {
  Session& state = session(core);
  if (!state.drawReplay.replaying()) state.incarnations.begin(component);
}

// Components lie 168 bytes apart: a count of 3 begins first, first + 168 and first + 336, and a
// count of 0 begins nothing.
void beginRun(Core& core, std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) begin(core, first + i * kComponentSize);
}

// The records linked from the allocation head, as many as the routine returned.
void allocatedList(Core* core, std::uint32_t address) {
  // Read before the call, so the walk starts at the record that was the head then and follows the
  // links at +92 as the routine left them. A null link ends it early, even below the returned
  // count.
  const std::uint32_t head = core->mem_r32(kAllocatedHead);
  resident(*core, address);
  const std::uint32_t n = core->gpr[kV0];
  if (head == 0 || n == 0) return;
  std::uint32_t record = head;
  for (std::uint32_t i = 0; i < n && record != 0; ++i) {
    begin(*core, record);
    record = core->mem_r32(record + 92);
  }
}

// Only the block's address is saved beforehand; its count at +24 and first component at +28 are
// read as the routine left them.
void placed(Core* core, std::uint32_t address) {
  const std::uint32_t p = core->gpr[kA0];
  resident(*core, address);
  beginRun(*core, core->mem_r32(p + 28), core->mem_r32(p + 24));
}

// The component starts 8 bytes into the node that was current before the call.
void animationNode(Core* core, std::uint32_t address) {
  const std::uint32_t node = core->mem_r32(kAnimationNode);
  resident(*core, address);
  if (node != 0) begin(*core, node + 8);
}

}  // namespace

void modelDraw(Core* core) { drawn(core, 0x80019A60, core->gpr[kA3], Kind::model); }
void rootTransform(Core* core) { drawn(core, 0x8001ACC0, core->gpr[kA0], Kind::model); }
void textComponentDraw(Core* core) { drawn(core, 0x8001C448, core->gpr[kA0], Kind::text); }
void panelComponentDraw(Core* core) {
  drawn(core, 0x8001C690, core->gpr[kA0], screenKind(*core, core->gpr[kA0], Kind::screenPanel));
}
void quadComponentDraw(Core* core) {
  drawn(core, 0x8001C7FC, core->gpr[kA0], screenKind(*core, core->gpr[kA0], Kind::screenQuad));
}

void deriveView(Core* core) {
  session(*core).drawReplay.noteSelected(core->gpr[kA0]);
  resident(*core, 0x80014540);
}

void textureScroll(Core* core) {
  const std::uint32_t scroll = core->gpr[kA0];
  const std::uint32_t table = core->gpr[kA1];
  // Taken before the routine can change the current table or this word; sampling later reads the
  // packet's words through the noted address.
  const std::uint32_t packet = core->mem_r32(core->mem_r32(kCurrentOrderingTable) + 0x4008);
  resident(*core, 0x80028F28);
  session(*core).drawReplay.noteScrolled(scroll, table, packet);
}

void entityComponentAlloc(Core* core) { allocatedList(core, 0x80018F3C); }
void listComponentAlloc(Core* core) { allocatedList(core, 0x8001D48C); }

void bufferComponentInit(Core* core) {
  const std::uint32_t count = core->gpr[kA1];
  const std::uint32_t first = core->gpr[kA2];
  resident(*core, 0x8001D3B0);
  beginRun(*core, first, count);
}

void placedComponentAlloc(Core* core) { placed(core, 0x8001D6B4); }
void placedComponentInit(Core* core) { placed(core, 0x8001E0A8); }
void animationNodeType0(Core* core) { animationNode(core, 0x80021A1C); }
void animationNodeType3(Core* core) { animationNode(core, 0x80021798); }
void animationNodeType5(Core* core) { animationNode(core, 0x8002128C); }

void bootStaticComponentInit(Core* core) {
  runtime::callOriginal(*core, GuestImage::boot, 0x8007EB68);
  begin(*core, kBootStaticComponent);
}

}  // namespace jostleton::render
