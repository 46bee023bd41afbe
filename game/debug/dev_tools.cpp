/*
 * Carries out an armed request over many frames with pad taps, a few guest memory writes and one
 * guest call. arm checks the request against guest memory and resets the driver; applyArmed then
 * reads the guest's state afresh on each call and moves on by at most one stage. DevArena waits
 * for the menu overlay, accepts the mode, holds the cursor on the entry until the guest reports
 * the selection, and ends once the menu screen pointer leaves the overlay. DevPause taps one
 * button, or repeats Start until a guest flag shows the page open. Success and abandonment both
 * reset the driver.
 */
#include "game/debug/dev_tools.h"

#include <fmt/format.h>

#include "brisel/log.h"
#include "game/execution/guest_words.h"
#include "game/execution/measured_call.h"
#include "runtime/psx/machine/exec/executable_write_source.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/game/game.h"

namespace jostleton::debug {
namespace {

constexpr const char* kArenaChannel = "jostleton-arena";
constexpr const char* kPauseChannel = "jostleton-pause";
// Upper bound of the page walk; the walks stop earlier at the first page that fails valid.
constexpr std::uint32_t kPages = 16;
// The word expected at offset 4 of a screen record, checked before the record is taken for a menu
// screen.
constexpr std::uint32_t kScreenMarker = 0x800B7458;
constexpr std::uint32_t kSelectBattleType = 0x800B6CF4;
constexpr std::uint32_t kModeAcceptReturn = 0x800B53C8;
constexpr std::uint32_t kModeCursor = 0x800B95F0;
constexpr std::uint32_t kArenaCursorPage = 0x8005A64A;
constexpr std::uint32_t kArenaCursorIndex = 0x8005A64B;
constexpr std::uint32_t kArenaSelection = 0x8009E5DC;
constexpr std::uint32_t kMenuScreen = 0x8009F8A4;
constexpr std::uint32_t kPauseScene = 0x8009F720;
constexpr std::uint32_t kGuestFlags = 0x8005A624;
constexpr std::uint16_t kStart = 0x0008;
constexpr std::uint16_t kCross = 0x4000;
// Kept in step with DevPause::kActionNames. Entry 0 is 0 because opening the page goes through
// kStart and its own wait, not through this mask.
constexpr std::array<std::uint16_t, 6> kActionMasks = {0, 0x0010, 0x0040, 0x0080, 0x0020, 0x4000};

// Inclusive at both ends, since kMenuImageEnd is the last byte and not one past it.
bool inMenuWindow(std::uint32_t address) {
  return address >= guest::kMenuImageBase && address <= guest::kMenuImageEnd;
}

struct Page {
  std::uint32_t entries = 0;
  std::uint32_t count = 0;
};

// Pointers and counts interleave in 8-byte records, the count 4 bytes after its pointer. Page 2
// has its pointer at 0x800BA334 and its count at 0x800BA338.
Page page(Core& core, std::uint32_t p) {
  return {core.mem_r32(guest::kArenaPageTable + 8 * p), core.mem_r32(guest::kArenaPageCounts + 8 * p)};
}

// A count outside 1 to 8 or a pointer outside the menu window ends the table, which also keeps the
// entry loops short when the slot holds something else.
bool valid(const Page& p) { return inMenuWindow(p.entries) && p.count >= 1 && p.count <= 8; }

// Residency is inferred from page 0 having a plausible pointer and count; no image identity is
// consulted.
bool menuResident(Core& core) { return valid(page(core, 0)); }

// Records are 6 bytes long with the type halfword first, so arena 3 is read at 0x8004DDE2. arm
// takes a type of 0 to mean that the arena does not exist.
std::uint16_t arenaType(Core& core, std::uint32_t arena) { return core.mem_r16(guest::kArenaTable + 6 * arena); }

struct Entry {
  std::uint32_t page = 0, index = 0, mode = 0;
};

// The first entry for the arena, of the mode word `key` unless it is 0.
std::optional<Entry> findEntry(Core& core, std::uint32_t arena, std::uint32_t key) {
  // An entry is four words, with the mode at offset 0 and the arena at offset 4. The mode word
  // counts from 1: key 1 finds a battle entry, key 2 a tournament entry.
  for (std::uint32_t p = 0; p < kPages; ++p) {
    const Page at = page(core, p);
    if (!valid(at)) break;
    for (std::uint32_t i = 0; i < at.count; ++i) {
      const std::uint32_t entry = at.entries + 16 * i;
      const std::uint32_t mode = core.mem_r32(entry);
      if (core.mem_r32(entry + 4) == arena && (key == 0 || mode == key)) return Entry{p, i, mode};
    }
  }
  return std::nullopt;
}

void tap(Core& core, std::uint16_t mask) { core.game->pad.injectButtons(mask, psx::input::InjectedPress::tap, 4, 0); }

const char* modeName(bool tournament) { return DevArena::kModeNames[tournament ? 1 : 0]; }

}  // namespace

std::string DevArena::list(Core& core) {
  if (!menuResident(core)) {
    return fmt::format(
        "the menu overlay is not resident (0x{:08X} holds 0x{:08X}): its arena table at 0x{:08X} is only readable "
        "while the menu owns the slot",
        guest::kMenuImageBase, core.mem_r32(guest::kMenuImageBase), guest::kArenaPageTable);
  }
  std::string text =
      fmt::format("menu arena table at 0x{:08X} / counts 0x{:08X}", guest::kArenaPageTable, guest::kArenaPageCounts);
  std::uint32_t entries = 0;
  // The same walk as findEntry, so the listing shows the entries a request can be matched against.
  for (std::uint32_t p = 0; p < kPages; ++p) {
    const Page at = page(core, p);
    if (!valid(at)) break;
    for (std::uint32_t i = 0; i < at.count; ++i) {
      const std::uint32_t entry = at.entries + 16 * i;
      const std::uint32_t arena = core.mem_r32(entry + 4);
      text += fmt::format("\n  arena {:2}  page {} index {}  mode {}  name 0x{:08X}  str 0x{:08X}  type 0x{:04X}", arena,
                          p, i, core.mem_r32(entry), core.mem_r32(entry + 8), core.mem_r32(entry + 12),
                          arenaType(core, arena));
      ++entries;
    }
  }
  return text + fmt::format("\n{} arena entry(s)", entries);
}

// The type check comes before the reset, so a refused request leaves an earlier armed one in
// place. The entry looked up here only shapes the reply: the table may not be loaded yet, and
// stage 1 looks it up again.
std::string DevArena::arm(Core& core, std::uint32_t wanted, std::optional<std::uint32_t> mode) {
  if (arenaType(core, wanted) == 0) {
    return fmt::format("refused: arena {} is not in the guest's level table at 0x{:08X}", wanted, guest::kArenaTable);
  }
  const std::optional<Entry> entry = findEntry(core, wanted, mode ? *mode + 1 : 0);
  *this = DevArena{};
  armed = true;
  arena = wanted;
  tournament = mode && *mode == 1;
  if (entry) {
    tablePage = entry->page;
    tableIndex = entry->index;
    return fmt::format(
        "armed: arena {} ({}, table page {} index {}) — the frame driver will run the game's own menu flow and select it",
        arena, modeName(tournament), tablePage, tableIndex);
  }
  return fmt::format(
      "armed: arena {} ({}) — the menu overlay is not resident right now, so the frame driver will select it when the "
      "menu returns",
      arena, modeName(tournament));
}

void DevArena::applyArmed(Core& core, std::uint32_t frame) {
  if (!armed) return;
  // Zero doubles as "not started", so a request first applied at frame 0 counts from the next
  // frame.
  if (startFrame == 0) startFrame = frame;
  const std::uint32_t elapsed = frame - startFrame;
  const std::uint32_t screen = core.mem_r32(kMenuScreen);
  // The last frame of the budget still runs: a request started at frame 100 is tried up to frame
  // 2500 and abandoned at 2501.
  if (elapsed > kFrameBudget) {
    brisel::info(kArenaChannel,
                 "arena {} abandoned at f{} after {} frame(s): current menu screen 0x{:08X}, guest arena selection "
                 "0x{:08X}",
                 arena, frame, kFrameBudget, screen, core.mem_r32(kArenaSelection));
    disarm();
    return;
  }
  const std::uint32_t target = tournament ? guest::kTournamentMatchScreen : guest::kSelectBattleTypeBattleScreen;
  std::uint32_t flow = 0;
  if (inMenuWindow(target) && core.mem_r32(target + 4) == kScreenMarker) {
    // Looks for the lowest word in the overlay that points at the target screen; the address of
    // that word, not the screen's, is the flow argument for the mode accept routine. flow stays 0
    // if the target lacks the marker or nothing points to it.
    for (std::uint32_t at = guest::kMenuImageBase; at <= 0x800BB2A8; at += 4) {
      if (core.mem_r32(at) == target) {
        flow = at;
        break;
      }
    }
  }
  // Used for the log line only. The test for 0 keeps a missing screen from being read through.
  const bool selectBattleType =
      screen != 0 && core.mem_r32(screen + 4) == kScreenMarker && core.mem_r32(screen) == kSelectBattleType;
  if (screen != lastScreen) {
    lastScreen = screen;
    brisel::info(kArenaChannel, "arena {} at f{}: menu screen 0x{:08X}{}", arena, frame, screen,
                 selectBattleType ? " (SELECT BATTLE TYPE)" : "");
  }
  const Page first = page(core, 0);
  // A new stage takes effect on the next call, giving the game a frame to react in between.
  switch (stage) {
    case 0:
      if (menuResident(core)) {
        stage = 1;
      } else if (core.game->pad.recorder.replayDriving()) {
        brisel::info(kArenaChannel,
                     "arena {} not applied at f{}: a pad replay owns input, so Start cannot leave the attract demo",
                     arena, frame);
        // Every abandonment drops the whole request, so it has to be armed again.
        disarm();
      } else if (elapsed % 90 == 0) {
        // The remainder is also 0 on the first frame, so Start goes out at once and then at 90,
        // 180 and so on until the overlay appears.
        tap(core, kStart);
        brisel::info(kArenaChannel,
                     "arena {} at f{}: the menu overlay is not resident, so Start was pressed through the pad to leave "
                     "the attract demo (arena page 0 is 0x{:08X} with {} entry/entries)",
                     arena, frame, first.entries, first.count);
      }
      break;
    case 1: {
      if (!menuResident(core)) {
        // The wait is silent for the first 120 frames of the request, then logged on each frame.
        if (elapsed >= 120) {
          brisel::info(kArenaChannel, "arena {} waiting at f{} for the MENU overlay: arena page 0 is 0x{:08X} with {} "
                       "entry/entries", arena, frame, first.entries, first.count);
        }
        break;
      }
      if (flow == 0) {
        brisel::info(kArenaChannel, "arena {} ({}) abandoned at f{}: the menu overlay has no flow table reaching 0x{:08X}",
                     arena, modeName(tournament), frame, target);
        disarm();
        break;
      }
      // The exact mode is required now. Its encodings differ: battle is 0 in arm, 1 as table key
      // and 0 as cursor; tournament is 1, 2 and 2.
      const std::optional<Entry> entry = findEntry(core, arena, tournament ? 2 : 1);
      if (!entry) {
        brisel::info(kArenaChannel,
                     "arena {} ({}) abandoned at f{}: the menu's own table offers no such entry (page 0 is 0x{:08X} "
                     "with {} entry/entries)",
                     arena, modeName(tournament), frame, first.entries, first.count);
        disarm();
        break;
      }
      tablePage = entry->page;
      tableIndex = entry->index;
      const std::uint32_t cursor = tournament ? guest::kModeCursorTournament : guest::kModeCursorBattle;
      // The cursor has to hold the requested mode before the game's accept routine is called.
      w32(core, kModeCursor, cursor);
      measuredGuestCall(core, guest::kModeAccept, kModeAcceptReturn, 4, flow);
      // Leaving stage 1 at once keeps the accept routine from being run a second time for the same
      // request.
      stage = 2;
      brisel::info(kArenaChannel,
                   "arena {} at f{}: mode cursor {} and the game's own flow step 0x{:08X} ran with flow 0x{:08X}, "
                   "from menu screen 0x{:08X} (table page {} index {})",
                   arena, frame, cursor, guest::kModeAccept, flow, screen, tablePage, tableIndex);
      break;
    }
    case 2:
      // Both cursor bytes are rewritten on each frame and ahead of the tap, so the confirm falls
      // on the requested entry even if the menu has moved its cursor.
      core.mem_w8(kArenaCursorPage, static_cast<std::uint8_t>(tablePage), psx::cpu::ExecutableWriteSource::mapped_store);
      core.mem_w8(kArenaCursorIndex, static_cast<std::uint8_t>(tableIndex),
                  psx::cpu::ExecutableWriteSource::mapped_store);
      if (elapsed % 30 == 0) tap(core, kCross);
      if (core.mem_r32(kArenaSelection) == arena) {
        stage = 3;
        brisel::info(kArenaChannel,
                     "arena {} ({}) committed at f{} by the game's own menu flow: guest arena selection 0x{:08X}, "
                     "arena cursor {:02X}/{:02X}, on menu screen 0x{:08X}",
                     arena, modeName(tournament), frame, core.mem_r32(kArenaSelection), core.mem_r8(kArenaCursorPage),
                     core.mem_r8(kArenaCursorIndex), screen);
      }
      break;
    default:
      // The selection is made by now; Cross is still tapped to get through whatever screens
      // remain. The screen tested below was read at the start of this call, before the tap.
      if (elapsed % 30 == 0) tap(core, kCross);
      if (!inMenuWindow(screen)) {
        brisel::info(kArenaChannel,
                     "arena {} ({}) entered at f{}: the menu flow left the overlay at menu screen 0x{:08X} with guest "
                     "arena selection 0x{:08X}",
                     arena, modeName(tournament), frame, screen, core.mem_r32(kArenaSelection));
        disarm();
      }
      break;
  }
}

// Bit 0 of the guest flags tells whether the page is open; open needs it clear, the other actions
// need it set. chosen indexes the mask and name tables, so it must be below 6.
std::string DevPause::arm(Core& core, std::uint32_t chosen) {
  const bool open = (core.mem_r32(kGuestFlags) & 1) != 0;
  if (chosen == 0 && open) return "refused: the pause page is already open";
  if (chosen != 0 && !open) return "refused: the pause page is not open, send `pause open` first";
  *this = DevPause{};
  kind = chosen == 0 ? 1 : 2;
  buttonMask = kActionMasks[chosen];
  action = kActionNames[chosen];
  return "armed: the frame driver presses the pad at the next frame boundary";
}

void DevPause::applyArmed(Core& core, std::uint32_t frame) {
  if (kind == 0) return;
  // A separate flag marks the start here, so frame 0 is a valid start frame.
  if (!started) {
    started = true;
    startFrame = frame;
  }
  const std::uint32_t elapsed = frame - startFrame;
  if (kind == 2) {
    tap(core, buttonMask);
    // Logged before disarm, which sets the action name back to empty.
    brisel::info(kPauseChannel, "pause {} pressed at f{}", action, frame);
    disarm();
    return;
  }
  const std::uint32_t flags = core.mem_r32(kGuestFlags);
  // Tested before any tap, so no further Start is sent once the page is open.
  if ((flags & 1) != 0) {
    brisel::info(kPauseChannel, "pause open at f{} after {} frame(s): guest flags 0x{:08X}", frame, elapsed, flags);
    disarm();
  } else if (elapsed <= kFrameBudget) {
    // Start is held back until the expected scene is up, and then waits for a multiple of 30: a
    // scene reached 31 frames in gets its first tap at 60.
    if (core.mem_r32(guest::kSceneTransition) == kPauseScene && elapsed % 30 == 0) {
      tap(core, kStart);
      brisel::info(kPauseChannel, "pause open: Start pressed at f{}", frame);
    }
  } else {
    brisel::info(kPauseChannel, "pause open abandoned at f{} after {} frame(s): scene 0x{:08X}, guest flags 0x{:08X}",
                 frame, kFrameBudget, core.mem_r32(guest::kSceneTransition), flags);
    disarm();
  }
}

}  // namespace jostleton::debug
