// Picture, VRAM and ordering-table verbs: switch the render path, latch the renderer off as a GPU
// failure would, and look at what is drawn. Captures report what they asked for; the capture
// operations log their own failures.

#include <string>

#include "brisel/log.h"
#include "runtime/psx/debug/debug_verbs.h"
#include "runtime/psx/debug/gpu_debug.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/render/render_device.h"

namespace psx::debug::verbs {

namespace {

// The switch has no default label, so a compiler can warn when a path is added; a value outside
// the enumerators falls through to the question mark.
std::string_view pathName(psx::present::RenderPath path) {
  switch (path) {
    case psx::present::RenderPath::record: return "record";
    case psx::present::RenderPath::device: return "device";
  }
  return "?";
}

}  // namespace

// Changes the path when a second word is given and always ends by replying with the path in force,
// so a bare call is a query.
void renderPath(const Call& call) {
  if (call.args.count() >= 2) {
    const std::string_view word = call.args.word(1);
    if (sameIgnoringCase(word, "record")) {
      call.core.renderPath = psx::present::RenderPath::record;
    } else if (sameIgnoringCase(word, "device")) {
      call.core.renderPath = psx::present::RenderPath::device;
    } else {
      // The path stays as it was, and the closing reply still follows: a wrong word gets two
      // replies, the second naming the unchanged path.
      call.reply(fmt::format("renderpath: '{}' is not a path; valid: record | device", word));
    }
  }
  call.reply(fmt::format("render path = {}", pathName(call.core.renderPath)));
}

// Reports a fault to the device by hand, with gpuFault as the cause and a text naming the control
// channel as its origin. It reads no argument, and no verb here releases the latch.
void latchGpuFault(const Call& call) {
  gameOf(call).device.latchFault(psx::render::FaultCause::gpuFault, "control channel",
                                 "latched through the control channel");
  call.reply("the presentation device is latched off; the session ends at its next step");
}

void setInternalResolution(const Call& call) { unavailable(call, "the internal-resolution setting"); }
void shot(const Call& call) { unavailable(call, "the picture writer"); }
void deviceShot(const Call& call) { unavailable(call, "the render device's capture"); }
void presentShot(const Call& call) { unavailable(call, "the present image readback"); }
void presentSequence(const Call& call) { unavailable(call, "the present sequence capture"); }
void vramRegion(const Call& call) { unavailable(call, "the VRAM picture writer"); }
void vramRaw(const Call& call) { unavailable(call, "the raw VRAM writer"); }
void vramPixels(const Call& call) { unavailable(call, "the renderer's VRAM copy"); }
// Hands dumpScene over uncalled; replyView gets both the call and the view.
void scene(const Call& call) { replyView(call, psx::debug::dumpScene); }
void display(const Call& call) { unavailable(call, "the display view"); }
void otAttribution(const Call& call) { unavailable(call, "ordering-table attribution"); }
void otWhere(const Call& call) { unavailable(call, "the ordering-table walk"); }

}  // namespace psx::debug::verbs
