/*
 * Attributes guest memory writes to the guest functions on the host dispatch stack. Tracked stores
 * feed a list of address spans inside the title's packet pool, a last-writer record for each
 * watched word and per-function store statistics; tracked GTE calls feed a per-function count. The
 * commands dispatched by runCommand read these tables back, matching spans against the nodes of
 * the table last received by GPU DMA. resetIfNewFrame clears the spans, so it must be called as
 * frames change for them to describe a single frame, while watched words keep their records across
 * frames.
 */
#include "runtime/psx/machine/debug/ot_attr.h"

#include <algorithm>
#include <string>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/config/parse.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/core/title_services.h"
#include "runtime/psx/machine/gpu-device/ordering_table.h"

namespace {

// Gates the per-function store statistics and the GTE counts. Spans and watched words are recorded
// whether or not it is on.
const brisel::Channel kAttrChannel{"otattr"};

// Watch slots hold physical addresses and spans hold cached-segment ones. A store to 0xA0012340
// becomes 0x00012340 for the slots and 0x80012340 for the spans.
constexpr std::uint32_t kPhysical = 0x1FFFFFFF;
constexpr std::uint32_t kCached = 0x80000000;

// The function the host entered last and the one below it; 0 outside any or past the stack.
struct Origin {
  std::uint32_t fn = 0;
  std::uint32_t caller = 0;
};

// The depth can exceed the array that holds the entered functions, so it is checked against the
// size before it is used as an index.
Origin originOf(const Core& core) {
  const std::int32_t depth = core.hostDispatchDepth;
  if (depth <= 0 || depth > static_cast<std::int32_t>(core.hostDispatchPcs.size())) return {};
  const auto top = static_cast<std::size_t>(depth - 1);
  return {core.hostDispatchPcs[top], top > 0 ? core.hostDispatchPcs[top - 1] : 0};
}

// A missing argument and one that doesn't parse both give no value, so callers handle the two
// cases alike.
std::optional<std::uint32_t> hexWord(std::span<const std::string_view> args, std::size_t index) {
  if (index >= args.size()) return std::nullopt;
  return psx::config::parseUnsigned(args[index], 16);
}

// A watched region's bound as shown: RAM below 2 MiB in its cached-segment form.
std::uint32_t shownBound(std::uint32_t physical) { return physical < 0x200000 ? physical | kCached : physical; }

// The halves of a packet's second word, or (0,0) without one.
std::pair<int, int> firstVertex(std::span<const std::uint32_t> words) {
  // The halves are signed: 0xFFF00010 gives (16,-16).
  if (words.size() < 2) return {0, 0};
  return {static_cast<std::int16_t>(words[1] & 0xFFFF), static_cast<std::int16_t>(words[1] >> 16)};
}

}  // namespace

// Gives the frame number that records are marked with. Until resetIfNewFrame has run there is
// none, so 0 is used and the call is counted, which lets reportFrameContract tell a missing frame
// loop from a run that recorded nothing.
std::uint32_t OtAttr::stamp() {
  if (frame != kNoFrame) return frame;
  preFrameStamps += 1;
  return 0;
}

// Repeated calls with the same number do nothing, so spans gathered within the frame survive them.
// The store statistics and GTE counts aren't touched here; each clears itself at its first record
// with a new stamp.
void OtAttr::resetIfNewFrame(std::uint32_t number) {
  if (number == frame) return;
  frame = number;
  spanCount = 0;
  spanOverflow = 0;
  spansSorted = true;
}

// The upper bound is exclusive. When regions overlap, the one registered first is returned both
// for recording and for lookup, so the two agree on which record belongs to a word.
const OtAttr::WatchSlot* OtAttr::slotOf(std::uint32_t physicalWord) const {
  for (std::uint32_t i = 0; i < watchedRegions; ++i) {
    const WatchSlot& slot = slots[i];
    if (slot.active && slot.lo <= physicalWord && physicalWord < slot.hi) return &slot;
  }
  return nullptr;
}

void OtAttr::refreshPool(Core& core) {
  // Cleared before asking, so a title without a pool is not asked again until something marks the
  // pool stale.
  poolStale = false;
  const psx::gpu::PacketPoolExtent declared =
      core.parts != nullptr ? core.parts->host.packetPool() : psx::gpu::PacketPoolExtent{};
  if (declared.declared) {
    pool = declared;
    return;
  }
  pool = {};
  if (!noPoolWarned) {
    noPoolWarned = true;
    brisel::warn("otattr", "the title declares no packet pool, so packet attribution sees nothing");
  }
}

// Records one store in up to three tables: the function's statistics, the watched words it touches
// and the packet-pool spans. The pool part comes last because it returns early, which would
// otherwise skip the other two.
void OtAttr::trackStoreSlow(Core* core, GuestSpan store) {
  const std::uint32_t stamped = stamp();
  const Origin origin = originOf(*core);
  const std::uint32_t address = store.address & kPhysical;

  if (kAttrChannel.enabled()) {
    // The first store with a new stamp empties the table, so the counts cover one frame.
    if (fnStatFrame != stamped) {
      fnStatFrame = stamped;
      fnStatCount = 0;
      fnStatOverflow = 0;
    }
    const std::uint32_t page = store.address & 0x1FFFF000;
    FnStat* const end = fnStats.data() + fnStatCount;
    FnStat* stat = std::find_if(fnStats.data(), end, [&](const FnStat& s) { return s.fn == origin.fn; });
    if (stat != end) {
      // Distinct pages are listed up to kMaxPages; beyond that a flag records that the list is
      // incomplete. traceCommand uses both to judge how widely the function writes.
      stat->stores += 1;
      const auto pagesEnd = stat->pages.begin() + stat->pageCount;
      if (std::find(stat->pages.begin(), pagesEnd, page) == pagesEnd) {
        if (stat->pageCount < kMaxPages) {
          stat->pages[stat->pageCount++] = page;
        } else {
          stat->pagesOverflowed = true;
        }
      }
    } else if (fnStatCount < static_cast<std::int32_t>(kMaxFnStats)) {
      FnStat& added = fnStats[static_cast<std::size_t>(fnStatCount++)];
      added = FnStat{origin.fn, 1, {page}, 1, false};
    } else {
      fnStatOverflow += 1;
    }
  }

  // A zero length would make the last-word calculation step back below the address.
  if (watchedRegions != 0 && store.length != 0) {
    // Both ends are rounded down to words, so a partly written word counts as written. Four bytes
    // at 0x1003 mark the words 0x1000 and 0x1004.
    const std::uint32_t last = (address + store.length - 1) & ~3u;
    for (std::uint32_t w = store.address & 0x1FFFFFFC; w <= last; w += 4) {
      // Later stores overwrite the record, so it names the last writer. A slot's records start at
      // its first index: with first 8 and lo 0x1000, word 0x1008 uses record 10.
      if (const WatchSlot* slot = slotOf(w)) words[slot->first + (w - slot->lo) / 4] = {origin.fn, origin.caller, stamped};
    }
  }

  if (poolStale) refreshPool(*core);
  const GuestSpan cached{address | kCached, store.length};
  // A store for which readFrom holds records no span and just marks the pool stale. The extent is
  // fetched again at the next tracked store.
  if (pool.readFrom(cached)) {
    poolStale = true;
    return;
  }
  if (!pool.overlaps(cached)) return;
  const std::uint32_t lo = cached.address;
  const std::uint32_t hi = lo + store.length;
  if (spanCount > 0) {
    Span& lastSpan = spans[static_cast<std::size_t>(spanCount - 1)];
    // A store by the same function and caller that starts inside the last span, or exactly at its
    // end, extends it. Words written at 0x80100000 and 0x80100004 thus share the span
    // [0x80100000,0x80100008), which keeps the pc of the first store. The max stops a rewrite
    // inside the span from shortening it.
    if (lastSpan.fn == origin.fn && lastSpan.caller == origin.caller && lastSpan.lo <= lo && lo <= lastSpan.hi) {
      lastSpan.hi = std::max(lastSpan.hi, hi);
      return;
    }
  }
  // Once full, the table keeps its earlier spans and counts the ones it drops, so reports can say
  // that it overflowed.
  if (spanCount == static_cast<std::int32_t>(kMaxSpans)) {
    spanOverflow += 1;
    return;
  }
  // One start address below its predecessor's rules out binary search in spanAt until the next
  // frame reset.
  if (spanCount > 0 && lo < spans[static_cast<std::size_t>(spanCount - 1)].lo) spansSorted = false;
  spans[static_cast<std::size_t>(spanCount++)] = {lo, hi, origin.fn, origin.caller, core->pc};
}

// Counts a GTE call for the function on top of the dispatch stack, with the same lazy per-frame
// clearing as the store statistics. Functions that find the table full add to the overflow count
// instead.
void OtAttr::trackGte(Core* core) {
  if (!kAttrChannel.enabled()) return;
  const std::uint32_t stamped = stamp();
  if (stamped != gteFrame) {
    gteFrame = stamped;
    gteCount = 0;
    gteOverflow = 0;
  }
  const std::uint32_t fn = originOf(*core).fn;
  GteCount* const end = gteCounts.data() + gteCount;
  GteCount* entry = std::find_if(gteCounts.data(), end, [&](const GteCount& c) { return c.fn == fn; });
  if (entry != end) {
    entry->count += 1;
  } else if (gteCount < static_cast<std::int32_t>(kMaxGteFns)) {
    gteCounts[static_cast<std::size_t>(gteCount++)] = {fn, 1};
  } else {
    gteOverflow += 1;
  }
}

const OtAttr::Span* OtAttr::spanAt(std::uint32_t address) const {
  const auto covers = [address](const Span& s) { return s.lo <= address && address < s.hi; };
  // With more than 8 spans in order, upper_bound finds the first span starting beyond the address,
  // and the one before it is tested. With starts at 0x80100000 and 0x80100040, address 0x80100010
  // tests the first of them.
  if (spanCount > 8 && spansSorted) {
    const Span* const end = spans.data() + spanCount;
    const Span* after = std::upper_bound(spans.data(), end, address,
                                         [](std::uint32_t x, const Span& s) { return x < s.lo; });
    return after != spans.data() && covers(*(after - 1)) ? after - 1 : nullptr;
  }
  // Searches from the newest span back, so where spans overlap the latest recorded writer wins.
  for (std::int32_t i = spanCount - 1; i >= 0; --i) {
    if (covers(spans[static_cast<std::size_t>(i)])) return &spans[static_cast<std::size_t>(i)];
  }
  return nullptr;
}

void OtAttr::attributeOne(std::uint32_t address, const LineSink& line) const {
  // Spans are stored in cached-segment form, so a physical address typed by the user has to gain
  // that bit to match.
  const std::uint32_t x = address | kCached;
  if (const Span* span = spanAt(x)) {
    line(fmt::format("0x{:08X} <- fn=0x{:08X} caller=0x{:08X} (span [0x{:08X},0x{:08X}))", x, span->fn, span->caller,
                     span->lo, span->hi));
  } else {
    line(fmt::format("0x{:08X}: no span covers it ({} spans this frame{})", x, spanCount,
                     spanOverflow != 0 ? ", the table overflowed" : ""));
  }
}

// Totals the drawing nodes of the last table by the function that wrote them. Nodes without a
// covering span show up as the difference between drawing and attributed. With no table received,
// the walk is skipped and the summary still prints, with zero nodes.
void OtAttr::attributeTable(Core& core, const LineSink& line) const {
  struct Row {
    std::uint32_t fn;
    std::int32_t packets;
  };
  std::vector<Row> rows;
  std::uint32_t drawing = 0;
  std::uint32_t attributed = 0;
  std::uint64_t hostPackets = 0;
  const std::uint32_t head = core.lastDma2ListHead;
  if (head != 0) {
    psx::gpu::OrderingTableWalk walk(core, head, psx::gpu::WalkUse::look);
    do {
      hostPackets += walk.packetsBefore().size();
      // In a do-while loop, continue still evaluates the condition, so the walk advances past
      // empty nodes.
      if (walk.count() == 0) continue;
      drawing += 1;
      // A node begins with its link word, so the lookup uses the first command word, 4 bytes
      // further on.
      const Span* span = spanAt((walk.cursor.node.address + 4) | kCached);
      if (span == nullptr) continue;
      attributed += 1;
      auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.fn == span->fn; });
      if (row == rows.end()) {
        rows.push_back({span->fn, 1});
      } else {
        row->packets += 1;
      }
    } while (walk.advance());
  }
  // Functions with equal counts keep the order in which the walk met them.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.packets > b.packets; });
  line(fmt::format(
      "frame {} OT@0x{:08X}: {} drawing nodes, {} attributed, {} UNATTRIBUTED, {} host packets ({} spans{}); watch "
      "slots {}/{} words {}/{}",
      frame, (head & 0x1FFFFC) | kCached, drawing, attributed, drawing - attributed, hostPackets, spanCount,
      spanOverflow != 0 ? ", TABLE OVERFLOWED" : "", watchedRegions, kMaxSlots, wordsUsed, kMaxWords));
  for (const Row& row : rows) line(fmt::format("  fn=0x{:08X}  {} packet(s)", row.fn, row.packets));
}

void OtAttr::packetsCommand(Core& core, const LineSink& line) const {
  const std::uint32_t head = core.lastDma2ListHead;
  if (head == 0) {
    line("no ordering table walked yet this run");
    return;
  }
  psx::gpu::OrderingTableWalk walk(core, head, psx::gpu::WalkUse::look);
  do {
    // visited already includes the current node, so positions start at 0.
    const std::uint32_t position = static_cast<std::uint32_t>(walk.cursor.visited - 1);
    const std::uint32_t node = walk.cursor.node.address | kCached;
    for (const std::uint32_t packet : walk.packetsBefore()) {
      const std::span<const std::uint32_t> words = walk.packetWords(packet);
      const auto [x, y] = firstVertex(words);
      line(fmt::format("  [{:4}] host packet before 0x{:08X} op=0x{:02X} n={} v0=({},{})", position, node,
                       words.empty() ? 0 : words[0] >> 24, words.size(), x, y));
    }
    const std::uint32_t count = walk.count();
    if (count == 0) continue;
    const std::span<const std::uint32_t> words(walk.words.data(), count);
    // A node without a span is still listed, with fn and caller shown as 0.
    const Span* span = spanAt((walk.cursor.node.address + 4) | kCached);
    const auto [x, y] = firstVertex(words);
    line(fmt::format("  [{:4}] packet=0x{:08X} op=0x{:02X} n={} v0=({},{}) moved={} fn=0x{:08X} caller=0x{:08X}",
                     position, node, words[0] >> 24, count, x, y, walk.movedX, span != nullptr ? span->fn : 0,
                     span != nullptr ? span->caller : 0));
  } while (walk.advance());
  line(fmt::format("GTE RTPS/RTPT calls this frame by fn ({} fn(s){}):", gteCount, gteOverflow != 0 ? ", overflowed" : ""));
  for (std::int32_t i = 0; i < gteCount; ++i) {
    const GteCount& entry = gteCounts[static_cast<std::size_t>(i)];
    line(fmt::format("  fn=0x{:08X} count={}", entry.fn, entry.count));
  }
}

void OtAttr::watchCommand(std::span<const std::string_view> args, const LineSink& line) {
  const std::optional<std::uint32_t> address = hexWord(args, 0);
  const std::optional<std::uint32_t> length = hexWord(args, 1);
  if (!address || !length || *length == 0) {
    line("usage: otattr watch <addr-hex> <len-hex>");
    return;
  }
  const std::uint32_t lo = *address & kPhysical;
  // In 64 bits: a length near 2^32 must not wrap to a handful of words.
  if (*length > 0x200000 || std::uint64_t{lo} + *length > 0x20000000) {
    line(fmt::format("otattr watch: {} bytes at {:08x} is outside RAM", *length, *address));
    return;
  }
  // Rounds up to whole words: 6 bytes need 2 records.
  const std::uint64_t needed = (std::uint64_t{*length} + 3) / 4;
  // Both limits are checked before anything changes, so a rejected watch leaves the slots and the
  // record count as they were.
  if (watchedRegions >= kMaxSlots || static_cast<std::uint64_t>(wordsUsed) + needed > kMaxWords) {
    watchRejected += 1;
    line(fmt::format("watch REJECTED (slots={}/{} wordsUsed={}/{} overflow={}) — free a slot or shrink the region",
                     watchedRegions, kMaxSlots, wordsUsed, kMaxWords, watchRejected));
    return;
  }
  const std::uint32_t index = watchedRegions;
  // Records are handed out consecutively. With 8 already used, a 16-byte region gets first index 8
  // and raises the count to 12.
  slots[index] = {lo, lo + *length, static_cast<std::uint32_t>(wordsUsed), true};
  wordsUsed += static_cast<std::int32_t>(needed);
  watchedRegions = index + 1;
  line(fmt::format("watch[{}] = [0x{:08X},0x{:08X}) ({} words) — slots {}/{}, {}/{} words used", index, shownBound(lo),
                   shownBound(lo + *length), *length / 4, watchedRegions, kMaxSlots, wordsUsed, kMaxWords));
}

void OtAttr::traceCommand(std::span<const std::string_view> args, const LineSink& line) const {
  const std::optional<std::uint32_t> address = hexWord(args, 0);
  if (!address) {
    line("usage: otattr trace <addr-hex>");
    return;
  }
  const std::uint32_t w = *address & 0x1FFFFFFC;
  const WatchSlot* slot = slotOf(w);
  if (slot == nullptr) {
    line(fmt::format("trace 0x{:08X}: NOT in any watched region — `otattr watch <addr> <len>` first", *address));
    return;
  }
  const WordRec& rec = words[slot->first + (w - slot->lo) / 4];
  // kNoFrame marks a record that no store has filled in.
  if (rec.frame == kNoFrame) {
    line(fmt::format("trace 0x{:08X}: watched, but NEVER WRITTEN since registration", *address));
    return;
  }
  line(fmt::format("trace 0x{:08X} (word 0x{:08X}): last writer fn=0x{:08X} caller=0x{:08X} frame={}", *address, w,
                   rec.fn, rec.caller, rec.frame));
  const FnStat* const end = fnStats.data() + fnStatCount;
  // Statistics last one frame and are gathered while the channel is on, but the word's record
  // outlives both conditions, so the writer may have no entry here.
  const FnStat* stat = std::find_if(fnStats.data(), end, [&](const FnStat& s) { return s.fn == rec.fn; });
  if (stat == end) {
    line("  no per-fn store stat for this fn this frame; trace in the frame the write happened");
    return;
  }
  // Up to two known pages count as a direct writer; three pages, or a page list that overflowed,
  // point to a copy loop.
  const bool direct = !stat->pagesOverflowed && stat->pageCount < 3;
  line(fmt::format("  fn=0x{:08X} made {} store(s) over {} distinct 4KB page(s){} -> {}", stat->fn, stat->stores,
                   stat->pageCount, stat->pagesOverflowed ? "+" : "",
                   direct ? "a direct, single-destination writer"
                          : "a copy/batch loop: decompile it for its source, then `otattr watch` that"));
}

void OtAttr::whoCommand(std::span<const std::string_view> args, const LineSink& line) const {
  const std::optional<std::uint32_t> address = hexWord(args, 0);
  if (!address) {
    line("usage: otattr who <addr-hex> [len-hex]");
    return;
  }
  const std::uint64_t length = hexWord(args, 1).value_or(4);
  // Computed in 64 bits so that a range reaching the top of the address space doesn't wrap and end
  // the loop at once.
  const std::uint64_t end = std::uint64_t{*address} + length;
  line(fmt::format("who 0x{:08X}..0x{:08X} (word-granular, coalesced runs):", *address, static_cast<std::uint32_t>(end)));
  struct Run {
    std::uint32_t lo, hi;
    WordRec rec;
  };
  std::optional<Run> open;
  bool printed = false;
  // Prints the open run, if there is one, and closes it. Calling it again is harmless, so it
  // serves run changes, an unwatched word and the end of the range.
  const auto flush = [&] {
    if (!open) return;
    printed = true;
    if (open->rec.frame == kNoFrame) {
      line(fmt::format("  [0x{:08X},0x{:08X}) NEVER WRITTEN since watch registered", open->lo, open->hi));
    } else {
      line(fmt::format("  [0x{:08X},0x{:08X}) fn=0x{:08X} caller=0x{:08X} frame={}", open->lo, open->hi, open->rec.fn,
                       open->rec.caller, open->rec.frame));
    }
    open.reset();
  };
  // Starts at the word containing the address: 4 bytes from 0x80010002 cover the words 0x80010000
  // and 0x80010004.
  for (std::uint64_t word = *address & ~3u; word < end; word += 4) {
    const std::uint32_t w = static_cast<std::uint32_t>(word) & kPhysical;
    const WatchSlot* slot = slotOf(w);
    // The first unwatched word ends the listing, after the run before it has been printed.
    if (slot == nullptr) {
      flush();
      printed = true;
      line(fmt::format("  [0x{:08X},0x{:08X}) NOT WATCHED — run `otattr watch` first", w, w + 4));
      return;
    }
    const WordRec& rec = words[slot->first + (w - slot->lo) / 4];
    // A word joins the run when function, caller and frame all match and it directly follows the
    // previous word. The last test matters where masking to a physical address wraps round to 0.
    if (!open || open->rec.fn != rec.fn || open->rec.caller != rec.caller || open->rec.frame != rec.frame ||
        open->hi != w) {
      flush();
      open = Run{w, w, rec};
    }
    open->hi = w + 4;
  }
  flush();
  // Reached with a zero length at an aligned address, where the loop doesn't run.
  if (!printed) line("  (nothing in range)");
}

void OtAttr::runCommand(Core& core, std::span<const std::string_view> args, const LineSink& line) {
  const std::string_view sub = args.size() > 1 ? args[1] : std::string_view{};
  // Handlers get the arguments after the subcommand, so their index 0 is the address.
  const std::span<const std::string_view> rest = args.size() > 2 ? args.subspan(2) : std::span<const std::string_view>{};
  if (sub == "packets") {
    packetsCommand(core, line);
  } else if (sub == "watch") {
    watchCommand(rest, line);
  } else if (sub == "trace") {
    traceCommand(rest, line);
  } else if (sub == "who") {
    // Any other word is tried as a hexadecimal address, and whatever fails to parse, including no
    // subcommand, gives the table summary.
    whoCommand(rest, line);
  } else if (const std::optional<std::uint32_t> address = psx::config::parseUnsigned(sub, 16)) {
    attributeOne(*address, line);
  } else {
    attributeTable(core, line);
  }
}

// Reports whether the frame numbering the tables depend on was in place. A known frame means
// success even when some stamps came before it; stamps without a frame mean mixed data and a
// warning; neither means there was nothing to judge.
void OtAttr::reportFrameContract(const char* label) const {
  const std::string_view name = label != nullptr && *label != '\0' ? label : "run";
  if (frame != kNoFrame) {
    brisel::info("otattr", "{}: frame-loop contract SATISFIED — resetIfNewFrame reached frame {} after {} pre-frame stamp(s)",
                 name, frame, preFrameStamps);
  } else if (preFrameStamps != 0) {
    brisel::warn("otattr",
                 "{}: frame-loop contract FAILED — {} table stamp(s) occurred but nothing called OtAttr::resetIfNewFrame. "
                 "The span / watch / per-fn tables were stamped frame 0 and never reset; their contents span the whole "
                 "run, not one frame.",
                 name, preFrameStamps);
  } else {
    brisel::info("otattr",
                 "{}: frame-loop contract NOT EXERCISED — 0 table stamps and 0 declared frames; there is no per-frame data "
                 "to certify",
                 name);
  }
}
