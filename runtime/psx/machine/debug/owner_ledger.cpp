// The draw-ownership ledger. Stores are the hot path: a range fill of one id, found by comparing
// the code place with the one of the previous call. Writers are interned in an open-addressing
// table of twice the writer limit, so it is at most half full; a writer's code image is resolved
// only when it is new or the image catalog changed since it was last confirmed.

#include "runtime/psx/machine/debug/owner_ledger.h"

#include <algorithm>

#include "brisel/log.h"
#include "runtime/psx/machine/core/core.h"

namespace psx::present {
namespace {

const brisel::Channel kOwnersChannel{"owners"};

}  // namespace

std::string_view writerKindName(WriterKind kind) {
  switch (kind) {
    case WriterKind::guest: return "guest";
    case WriterKind::block_dma: return "block-dma";
    case WriterKind::mmio_gp0: return "mmio-gp0";
    case WriterKind::load_image: return "load-image";
  }
  return "?";
}

OwnerLedger::OwnerLedger(Core& machine) : core(machine), owners(kRamWords), index(kIndexSlots) {
  writers.reserve(kMaxWriters);
}

std::uint32_t OwnerLedger::port(WriterKind kind) {
  const psx::cpu::GuestWriterLatch& latch = core.writerLatch;
  const std::int32_t depth = core.hostDispatchDepth;
  const std::uint32_t dispatch =
      depth >= 1 && depth <= 256 ? core.hostDispatchPcs[static_cast<std::size_t>(depth - 1)] : 0;
  const std::uint32_t block = latch.blockPc;
  const std::uint32_t function = latch.current();
  const std::uint64_t revision = core.imageCatalog().revision();
  if (cachedId != 0 && revision == cachedRevision && kind == cachedWriter.kind && block == cachedWriter.block &&
      function == cachedWriter.function && dispatch == cachedWriter.dispatch) {
    return cachedId;
  }
  cachedWriter = GuestWriter{kind, block, function, dispatch, {}, 0};
  cachedRevision = revision;
  cachedId = intern(cachedWriter);
  return cachedId;
}

psx::cpu::ImageIdentity OwnerLedger::identityOf(std::uint32_t block) const {
  return core.imageCatalog().resolve(block).value_or(psx::cpu::ImageIdentity{});
}

std::uint32_t OwnerLedger::intern(const GuestWriter& w) {
  const std::uint64_t revision = core.imageCatalog().revision();
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
  const std::uint64_t h = ((std::uint64_t{w.block} * kGolden ^ w.function) * kGolden ^ w.dispatch) * kGolden;
  const auto low = static_cast<std::uint32_t>(h);
  std::uint32_t slot = (low ^ static_cast<std::uint32_t>(w.kind) ^ static_cast<std::uint32_t>(h >> 29)) &
                       (kIndexSlots - 1);
  bool resolved = false;
  psx::cpu::ImageIdentity identity;
  while (index[slot] != 0) {
    const std::uint32_t id = index[slot];
    GuestWriter& e = writers[id - 1];
    if (e.kind == w.kind && e.block == w.block && e.function == w.function && e.dispatch == w.dispatch) {
      if (e.revision == revision) return id;
      if (!resolved) {
        identity = identityOf(w.block);
        resolved = true;
      }
      if (e.image == identity) {
        e.revision = revision;
        return id;
      }
    }
    slot = (slot + 1) & (kIndexSlots - 1);
  }
  if (writers.size() >= kMaxWriters) {
    if (!warned) {
      warned = true;
      brisel::warn(kOwnersChannel.name(), "{} writers interned; later writers are reported as the first",
                   kMaxWriters);
    }
    return 1;
  }
  if (!resolved) identity = identityOf(w.block);
  writers.push_back(GuestWriter{w.kind, w.block, w.function, w.dispatch, identity, revision});
  const auto id = static_cast<std::uint32_t>(writers.size());
  index[slot] = id;
  return id;
}

void OwnerLedger::clear() {
  std::fill(owners.begin(), owners.end(), 0);
  core.writerLatch.depth = 0;
  core.writerLatch.blockPc = 0;
  core.writerLatch.lastRa = 1;
  cachedId = 0;
}

}  // namespace psx::present
