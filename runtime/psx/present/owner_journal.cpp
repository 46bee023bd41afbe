// The ownership verdict and journal. The journal's rows are stamped with the machine's clock and
// the session's presentation fence.

#include "runtime/psx/present/owner_journal.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/machine/core/title_identity.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/platform/fs.h"
#include "runtime/psx/gpu/frame_record.h"
#include "runtime/psx/machine/debug/owner_ledger.h"
#include "runtime/psx/present/present_session.h"

namespace psx::present {
namespace {

// Finds which guest writers changed their drawing between two sealed records, and keeps a journal
// of such findings as JSON lines. The verdict sorts each record's primitives into groups by writer
// and ordering table, folds every group into one hash, and reports groups that differ, appear or
// vanish. The journal merges findings into rows per screen, writer and table, so repeated
// intervals only raise a row's counters. Rows refer to screens by index, so the screen must be
// settled before a finding is recorded. Rows outlive a flush, and each flush writes the whole set
// to one path per title and journal.
constexpr const char* kOwners = "owners";
const brisel::Channel kVerdict{"verdict"};

// Folding depends on order: the same values combined in another sequence give a different hash.
std::uint64_t combine(std::uint64_t h, std::uint64_t v) { return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2)); }

// Going through 32 bits stops sign extension: -1 becomes 0xFFFFFFFF, not sixty-four set bits that
// would flood the fields packed above it.
std::uint64_t u32(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Hashes what a primitive looks like, independent of which frame buffer it was drawn into.
// Vertices and the drawing area are taken relative to the drawing offset, so x=330 under offset
// 320 hashes like x=10 under offset 0. Without that, a still picture drawn alternately into two
// buffers would seem to change in every record.
std::uint64_t primitiveHash(const FrameRecord& record, const DrawPrimitive& p) {
  const RecordDrawState& s = p.state;
  std::uint64_t h = 0;
  h = combine(h, p.opcode);
  // The raw vertex count goes into the hash; only the loop below works with the clamped one, which
  // bounds its reads of the vertex array.
  h = combine(h, p.kind + static_cast<std::uint64_t>(p.vertexCount) * 256);
  h = combine(h, u32(p.spriteWidth) | u32(p.spriteHeight) << 16 | std::uint64_t{p.flipX} << 32 |
                     std::uint64_t{p.flipY} << 33);
  const int vertices = std::clamp(p.vertexCount, 0, 4);
  for (int i = 0; i < vertices; ++i) {
    const RecordVertex& v = p.vertices[i];
    h = combine(h, (u32(v.x - s.offsetX) << 32) + u32(v.y - s.offsetY));
    h = combine(h, std::uint64_t{v.v} << 32 | (v.r | v.g << 8 | v.b << 16 | static_cast<std::uint64_t>(v.u) << 24));
    // Bit patterns are folded, not rounded values, so the smallest subpixel difference counts as a
    // change.
    h = combine(h, std::uint64_t{std::bit_cast<std::uint32_t>(v.subX)} << 32 | std::bit_cast<std::uint32_t>(v.subY));
  }
  // The masks keep a negative edge inside its own 16 bits: a left edge of -1 packs as 0xFFFF. The
  // bottom edge needs none, as the shift by 48 pushes its upper half out.
  h = combine(h, (u32(s.areaLeft - s.offsetX) & 0xFFFF) | (u32(s.areaTop - s.offsetY) & 0xFFFF) << 16 |
                     (u32(s.areaRight - s.offsetX) & 0xFFFF) << 32 | u32(s.areaBottom - s.offsetY) << 48);
  h = combine(h, (u32(s.pageX) & 0xFFFF) | u32(s.pageY) << 16 | (u32(s.textureMode) & 0xF) << 32 |
                     (u32(s.blendMode) & 0xF) << 36);
  h = combine(h, p.clutWord);
  // The palette entries are hashed as well as the palette word, so a colour cycle that rewrites a
  // palette in place still counts as a change.
  for (std::uint16_t halfword : record.clut(p)) h = combine(h, halfword);
  return h;
}

struct Stamp {
  std::uint32_t field = 0;
  std::uint64_t fence = 0;
};

// Without a presentation session both values stay 0, and the machine's timing is not read.
Stamp stampOf(const Core& core) {
  const PresentSession* session = psx::sessionOf<PresentSession>(core.parts);
  if (session == nullptr) return {};
  return {static_cast<std::uint32_t>(core.parts->timing.displayField().field), session->presentationFence()};
}

// A non-null result implies that a session exists; decompCommand relies on this when it uses the
// session unchecked.
const psx::host::TitleIdentity* identityOf(const Core& core) {
  const PresentSession* session = psx::sessionOf<PresentSession>(core.parts);
  return session != nullptr ? session->titleIdentity() : nullptr;
}

std::string hex8(std::uint32_t value) { return fmt::format("0x{:08X}", value); }

// 0xFFFF is the value collect gives primitives without a table slot; it is shown as -1 in the log,
// the listing and the JSON.
int tableNumber(std::uint16_t table) { return table == 0xFFFF ? -1 : table; }

// Single quotes around everything, a quote inside as '\''.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

// These names go into the journal's JSON, so renaming one changes the output. With no default
// case, a compiler can warn when an enumerator is left out.
std::string_view ownerReasonName(OwnerReason reason) {
  switch (reason) {
    case OwnerReason::Moving: return "Moving";
    case OwnerReason::Port: return "Port";
    case OwnerReason::ReplayRefused: return "ReplayRefused";
    case OwnerReason::IntervalHeld: return "IntervalHeld";
  }
  return "?";
}

// The empty name for none goes with the callers' test that prints a slash only before a real
// cause.
std::string_view heldCauseName(HeldCause cause) {
  switch (cause) {
    case HeldCause::none: return "";
    case HeldCause::cut: return "cut";
    case HeldCause::staleShown: return "stale-shown";
    case HeldCause::noPrevious: return "no-previous";
    case HeldCause::chainBreak: return "chain-break";
    case HeldCause::notReplayed: return "not-replayed";
  }
  return "?";
}

// Builds the groups of one record, in the order their first primitives appear. A group's key comes
// from the ledger's description of the writer, not from the writer number, so two numbers with the
// same description and table can share a group. Entries other than primitives are skipped.
void OwnershipVerdict::collect(const FrameRecord& record, const OwnerLedger& ledger, std::vector<Group>& groups) {
  groups.clear();
  std::size_t last = 0;
  // Runs of primitives from one writer into one table are the common case: they skip the lookup.
  std::optional<std::pair<std::uint32_t, std::uint16_t>> lastSource;
  for (const RecordEntry& entry : record.entries) {
    const auto* p = std::get_if<DrawPrimitive>(&entry);
    if (p == nullptr) continue;
    const std::pair<std::uint32_t, std::uint16_t> source{p->writer, p->slot ? p->slot->table : 0xFFFF};
    if (lastSource == source) {
      add(groups[last], record, *p);
      continue;
    }
    lastSource = source;
    Group key;
    if (const GuestWriter* w = ledger.writer(p->writer)) {
      key.kind = static_cast<std::uint8_t>(w->kind);
      // The function address identifies the writer where it is known; otherwise the block address
      // stands in.
      key.address = w->function != 0 ? w->function : w->block;
      key.dispatch = w->dispatch;
    }
    key.table = p->slot ? p->slot->table : 0xFFFF;
    Group* group = nullptr;
    // The most recent group is tried before the linear search. The bounds test matters for the
    // first primitive, when there are no groups yet.
    if (last < groups.size() && groups[last].same(key)) {
      group = &groups[last];
    } else {
      for (std::size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].same(key)) {
          group = &groups[i];
          last = i;
          break;
        }
      }
    }
    if (group == nullptr) {
      // Filled in only after the lookup has failed, so these three describe the group's first
      // primitive and play no part in matching.
      key.writer = p->writer;
      key.sample = p->wordAddress;
      key.command = p->opcode;
      last = groups.size();
      group = &groups.emplace_back(key);
    }
    add(*group, record, *p);
  }
}

// Since folding depends on order, swapping two primitives of one group changes its hash, while a
// different interleaving with other groups does not. Primitives without a slot leave the bucket
// range untouched.
void OwnershipVerdict::add(Group& group, const FrameRecord& record, const DrawPrimitive& primitive) {
  group.hash = combine(group.hash, primitiveHash(record, primitive));
  group.count += 1;
  if (primitive.slot) {
    group.minimumBucket = std::min(group.minimumBucket, primitive.slot->index);
    group.maximumBucket = std::max(group.maximumBucket, primitive.slot->index);
  }
}

// Returns true when the two records hold the same groups with equal counts and hashes; otherwise
// findings lists the differences. The list is rebuilt on each call.
bool OwnershipVerdict::judge(const FrameRecord& previous, const FrameRecord& current, const OwnerLedger& ledger) {
  // Successive calls usually overlap: after judging 1->2, a call for 2->3 finds record 2's groups
  // in currentGroups and swaps them over instead of hashing that record again. This requires that
  // a sequence number stands for one unchanging record.
  if (judged && judgedSequence == previous.sequence) {
    std::swap(previousGroups, currentGroups);
  } else {
    collect(previous, ledger, previousGroups);
  }
  collect(current, ledger, currentGroups);
  judgedSequence = current.sequence;
  judged = true;
  findings.clear();
  const auto finding = [&](const Group& g, std::uint32_t count) {
    OwnerFinding f;
    f.reason = g.kind != 0 ? OwnerReason::Port : OwnerReason::Moving;
    f.writer = g.writer;
    f.table = g.table;
    // A minimum still at 0xFFFFFFFF means no primitive of the group had a slot; the range then
    // starts at 0.
    f.firstBucket = g.minimumBucket == 0xFFFFFFFF ? 0 : g.minimumBucket;
    f.lastBucket = g.maximumBucket;
    f.count = count;
    f.sample = g.sample;
    f.command = g.command;
    findings.push_back(f);
  };
  for (const Group& g : currentGroups) {
    const auto match = std::find_if(previousGroups.begin(), previousGroups.end(),
                                    [&](const Group& p) { return p.same(g); });
    // The finding carries the size of the whole group, not the number of changed primitives: one
    // moved vertex in a group of 12 reports 12.
    if (match == previousGroups.end() || match->count != g.count || match->hash != g.hash) finding(g, g.count);
  }
  // The first pass cannot see groups that vanished. They are reported with a count of 0 and the
  // buckets and sample of the previous record.
  for (const Group& p : previousGroups) {
    if (std::none_of(currentGroups.begin(), currentGroups.end(), [&](const Group& g) { return g.same(p); }))
      finding(p, 0);
  }
  const bool still = findings.empty();
  brisel::debug(kVerdict, "record={}->{}: {} group(s), {} finding(s), still={}", previous.sequence, current.sequence,
                currentGroups.size(), findings.size(), still);
  return still;
}

OwnerJournal::OwnerJournal() {
  rows.reserve(kMaxRows);
  // Room for the maximum up front means adding a screen never reallocates, so views handed out by
  // screenName stay valid.
  screens.reserve(kMaxScreens);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  // Taken once, so later flushes for the same title replace the same file instead of starting new
  // ones.
  stamp = text;
}

// Makes the key's screen current, adding it on first sight. Leaving a screen flushes the rows
// gathered so far, but does not clear them.
void OwnerJournal::observeScreen(Core& core, std::uint64_t key) {
  if (screenKnown && screens[currentScreen].key == key) return;
  if (screenKnown && !rows.empty()) flush(core);
  screenKnown = true;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    if (screens[i].key == key) {
      currentScreen = i;
      return;
    }
  }
  if (screens.size() >= kMaxScreens) {
    // With the table full, an unseen key shares index 0, which keeps currentScreen a valid index.
    currentScreen = 0;
    return;
  }
  const PresentSession* session = psx::sessionOf<PresentSession>(core.parts);
  Screen screen{key, session != nullptr ? session->screenName(core, key) : std::string()};
  // The size before the push is the index the new screen will get.
  currentScreen = screens.size();
  brisel::info(kOwners, "screen {} (key 0x{:X}): {}", currentScreen, key,
               screen.name.empty() ? std::string("(no route)") : screen.name);
  screens.push_back(std::move(screen));
}

// Merges a finding into the row with the same screen, reason, cause, entry, table and writer, or
// opens a new row. Each call counts as one interval; lost also counts it among the lost ones, by
// which describe sorts.
void OwnerJournal::record(Core& core, const OwnerFinding& finding, bool lost) {
  if (!screenKnown) {
    const PresentSession* session = psx::sessionOf<PresentSession>(core.parts);
    // Rows store the screen index, so a finding that arrives before any observed screen settles
    // one first, with key 0 when there is no session.
    observeScreen(core, session != nullptr ? session->screenKey(core) : 0);
  }
  std::uint8_t kind = 0;
  std::uint32_t block = 0;
  // The finding's entry address serves as the function when the ledger does not know the writer;
  // the image is then looked up from that address.
  std::uint32_t function = finding.code;
  std::uint32_t dispatch = 0;
  psx::cpu::ImageIdentity image;
  std::uint64_t revision = 0;
  if (const GuestWriter* w = core.ownerLedger.writer(finding.writer)) {
    kind = static_cast<std::uint8_t>(w->kind);
    block = w->block;
    function = w->function;
    dispatch = w->dispatch;
    image = w->image;
    revision = w->revision;
  } else if (finding.code != 0) {
    image = core.imageCatalog().resolve(finding.code).value_or(psx::cpu::ImageIdentity{});
  }
  const std::uint32_t place = function != 0 ? function : block;
  // Bucket range, sample and command are left out of the comparison. Findings that differ only
  // there share a row, whose range widens below.
  const auto match = std::find_if(rows.begin(), rows.end(), [&](const OwnerRow& r) {
    return r.screen == currentScreen && r.finding.reason == finding.reason && r.finding.cause == finding.cause &&
           r.finding.code == finding.code && r.finding.table == finding.table && r.kind == kind &&
           (r.function != 0 ? r.function : r.block) == place && r.dispatch == dispatch;
  });
  const Stamp now = stampOf(core);
  OwnerRow* row = nullptr;
  if (match != rows.end()) {
    // Known rows keep counting even when the table is full; only findings that need a new row are
    // dropped, with a single warning.
    row = &*match;
  } else if (rows.size() >= kMaxRows) {
    if (!rowsFullWarned) {
      rowsFullWarned = true;
      brisel::warn(kOwners, "{} rows held; later findings are dropped", kMaxRows);
    }
    return;
  } else {
    row = &rows.emplace_back();
    row->finding = finding;
    row->kind = kind;
    row->block = block;
    row->function = function;
    row->dispatch = dispatch;
    row->image = image;
    row->revision = revision;
    row->screen = currentScreen;
    // Index 0 keeps the first sighting and is set only here; index 1 is overwritten by each later
    // finding.
    row->fields[0] = now.field;
    row->presents[0] = now.fence;
    brisel::info(kOwners, "new row: {}{}{} {} fn={} block={} dispatched={} entry={} ot={}:{}-{} packet={} cmd=0x{:02X} screen={}",
                 ownerReasonName(finding.reason), finding.cause != HeldCause::none ? "/" : "",
                 heldCauseName(finding.cause), writerKindName(static_cast<WriterKind>(kind)), hex8(function),
                 hex8(block), hex8(dispatch), hex8(finding.code), tableNumber(finding.table), finding.firstBucket,
                 finding.lastBucket, hex8(finding.sample), finding.command, screenName(currentScreen));
  }
  // New and matched rows both pass through here. Findings of 12 and then 5 primitives leave
  // intervals at 2, the total at 17 and the maximum at 12.
  row->intervals += 1;
  if (lost) row->intervalsLost += 1;
  row->primitivesTotal += finding.count;
  row->primitivesMaxPerInterval = std::max(row->primitivesMaxPerInterval, finding.count);
  row->finding.firstBucket = std::min(row->finding.firstBucket, finding.firstBucket);
  row->finding.lastBucket = std::max(row->finding.lastBucket, finding.lastBucket);
  row->fields[1] = now.field;
  row->presents[1] = now.fence;
}

// An empty result means that no owners directory is configured, and flush then writes nothing.
std::string OwnerJournal::path(Core& core) const {
  const std::string directory = psx::config::owners_dir();
  if (directory.empty()) return {};
  const psx::host::TitleIdentity* identity = identityOf(core);
  const std::string slug = identity != nullptr ? std::string(identity->slug) : std::string("selector");
  return fmt::format("{}/{}-{}.jsonl", directory, slug, stamp);
}

void OwnerJournal::flush(Core& core) {
  const std::string target = path(core);
  if (target.empty() || rows.empty()) return;
  if (std::string why; writeJsonl(core, target, &why)) {
    brisel::info(kOwners, "{} row(s) across {} screen(s) written to {}", rows.size(), screens.size(), target);
  } else {
    brisel::warn(kOwners, "could not write {}: {}", target, why);
  }
}

// Writes all rows as one text, one JSON object per line, replacing the target as a whole.
bool OwnerJournal::writeJsonl(Core& core, const std::string& target, std::string* why) const {
  Fs::NewFolders folders(target);
  // Prepared before the write because the condition below skips the write when the folder is not
  // ready; this message is then what the caller receives.
  std::string error = folders.why("cannot create the folder of " + target);
  std::string text;
  for (const OwnerRow& row : rows) {
    text += rowJson(core, row);
    text += '\n';
  }
  if (folders.ready() && brisel::platform::write_file_atomically(target, text, error)) {
    // New folders are kept only once the file has been written.
    folders.keep();
    return true;
  }
  if (why != nullptr) *why = std::move(error);
  return false;
}

std::string_view OwnerJournal::screenName(std::uint64_t index) const {
  return index < screens.size() ? std::string_view(screens[index].name) : std::string_view();
}

// Text values must go through jsonString, which adds their quotes; addresses are quoted in the
// format itself. Doubled braces print as single ones, and the arguments must follow the order of
// the placeholders. A missing decomp command becomes a bare null.
std::string OwnerJournal::rowJson(Core& core, const OwnerRow& row) const {
  const psx::host::TitleIdentity* identity = identityOf(core);
  const std::optional<psx::cpu::ImageDescription> description = core.imageCatalog().describe(row.image);
  const std::uint64_t screenKey = row.screen < screens.size() ? screens[row.screen].key : 0;
  const std::string decomp = decompCommand(core, row);
  const OwnerFinding& f = row.finding;
  return fmt::format(
      "{{\"title\":{},\"serial\":{},\"reason\":{},\"cause\":{},\"writer_kind\":{},\"function\":\"{}\","
      "\"block_pc\":\"{}\",\"dispatched\":\"{}\",\"image\":{},\"image_generation\":{},\"entry\":\"{}\","
      "\"ot_table\":{},\"ot_buckets\":[{},{}],\"sample_packet\":\"{}\",\"gp0_command\":\"0x{:02X}\","
      "\"intervals\":{},\"intervals_lost\":{},\"primitives_total\":{},\"primitives_max_per_interval\":{},"
      "\"fields\":[{},{}],\"presents\":[{},{}],\"screen\":{},\"screen_key\":\"0x{:X}\",\"warp\":{},\"decomp\":{}}}",
      jsonString(identity != nullptr ? identity->title : ""), jsonString(identity != nullptr ? identity->serial : ""),
      jsonString(ownerReasonName(f.reason)), jsonString(heldCauseName(f.cause)),
      jsonString(writerKindName(static_cast<WriterKind>(row.kind))), hex8(row.function), hex8(row.block),
      hex8(row.dispatch), jsonString(description ? description->name : ""), row.image.generation, hex8(f.code),
      tableNumber(f.table), f.firstBucket, f.lastBucket, hex8(f.sample), f.command, row.intervals, row.intervalsLost,
      row.primitivesTotal, row.primitivesMaxPerInterval, row.fields[0], row.fields[1], row.presents[0],
      row.presents[1], row.screen, screenKey, jsonString(screenName(row.screen)),
      decomp.empty() ? std::string("null") : jsonString(decomp));
}

// Sorts pointers, so the rows keep their recorded order, and the stable sort leaves ties in that
// order. The heading counts all rows, even when limit cuts the list short.
std::string OwnerJournal::describe(std::uint64_t limit) const {
  std::vector<const OwnerRow*> order;
  order.reserve(rows.size());
  for (const OwnerRow& row : rows) order.push_back(&row);
  std::stable_sort(order.begin(), order.end(),
                   [](const OwnerRow* a, const OwnerRow* b) { return a->intervalsLost > b->intervalsLost; });
  std::string text = fmt::format("{} row(s), most intervals lost first\n", rows.size());
  for (std::size_t i = 0; i < order.size() && i < limit; ++i) {
    const OwnerRow& r = *order[i];
    text += fmt::format(
        "{:>6} lost {:>6} seen {}{}{} {} fn={} block={} dispatched={} entry={} ot={}:{}-{} prims/interval<={} "
        "screen='{}'\n",
        r.intervalsLost, r.intervals, ownerReasonName(r.finding.reason), r.finding.cause != HeldCause::none ? "/" : "",
        heldCauseName(r.finding.cause), writerKindName(static_cast<WriterKind>(r.kind)), hex8(r.function),
        hex8(r.block), hex8(r.dispatch), hex8(r.finding.code), tableNumber(r.finding.table), r.finding.firstBucket,
        r.finding.lastBucket, r.primitivesMaxPerInterval, screenName(r.screen));
  }
  return text;
}

std::string OwnerJournal::decompCommand(Core& core, const OwnerRow& row) const {
  const psx::host::TitleIdentity* identity = identityOf(core);
  if (identity == nullptr || (row.block == 0 && row.function == 0)) return {};
  const std::optional<psx::cpu::ImageDescription> description = core.imageCatalog().describe(row.image);
  if (!description) return {};
  // The mask strips the segment bits, since the ranges are compared as physical addresses:
  // 0x80010000 becomes 0x00010000. An image whose first range begins at the title's text address
  // is taken as the boot executable.
  const bool boot =
      !description->ranges.empty() && description->ranges.front().begin == (identity->textAddress & 0x1FFFFFFF);
  const std::optional<SourceImage> image =
      psx::sessionOf<PresentSession>(core.parts)->sourceImage(core, description->name, boot);
  if (!image) return {};
  std::string executable = image->executable;
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  // Shortens the path relative to the working directory; if that directory cannot be read, the
  // path stays as it was.
  if (!error) executable = std::filesystem::path(image->executable).lexically_proximate(cwd).string();
  std::string command = fmt::format("scripts/decomp --image-name {} --image {}", shellQuoted(image->slug),
                                    shellQuoted(executable));
  if (row.function != 0) command += " --target " + hex8(row.function);
  // Added only when the block says more than the function does. A row with no function gets this
  // option alone.
  if (row.block != 0 && row.block != row.function) command += " --function-at " + hex8(row.block);
  command += " --out " + shellQuoted("scratch/decomp/" + image->slug);
  return command;
}

// Returns the text with its surrounding quotes, so callers add none.
std::string OwnerJournal::jsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace psx::present
