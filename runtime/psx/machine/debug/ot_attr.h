#pragma once
// Ordering-table attribution: which guest function wrote a GPU packet or a guest word. While
// channel "otattr" is on or a watch is registered, the machine hands every guest store here, and
// the GTE every projection; per logic frame the tables keep the spans of the title's packet pool
// with the function that stored them, the last writer of every watched word, per-function store
// statistics and per-function projection counts. The `otattr` debug verb reports from them. Every
// table is fixed-size: no tracked store allocates.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "brisel/zeroed.h"
#include "runtime/psx/machine/core/guest_span.h"
#include "runtime/psx/machine/core/title_services.h"

class Core;

class OtAttr {
 public:
  using LineSink = std::function<void(std::string_view)>;

  static constexpr std::uint32_t kNoFrame = 0xFFFFFFFF;
  static constexpr std::size_t kMaxSpans = 65'536;
  static constexpr std::size_t kMaxGteFns = 512;
  static constexpr std::size_t kMaxSlots = 8;
  static constexpr std::size_t kMaxWords = 16'384;
  static constexpr std::size_t kMaxFnStats = 256;
  static constexpr std::size_t kMaxPages = 8;

  struct Span {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;  // exclusive
    std::uint32_t fn = 0;
    std::uint32_t caller = 0;
    std::uint32_t pc = 0;
  };
  struct StoreOrigin {
    std::uint32_t fn = 0;
    std::uint32_t caller = 0;
    std::uint32_t frame = 0;
  };
  struct WordRec {
    std::uint32_t fn = 0;
    std::uint32_t caller = 0;
    std::uint32_t frame = kNoFrame;  // never written since its watch was registered
  };
  struct FnStat {
    std::uint32_t fn = 0;
    std::uint32_t stores = 0;
    std::array<std::uint32_t, kMaxPages> pages{};
    std::uint32_t pageCount = 0;
    bool pagesOverflowed = false;
  };
  struct WatchSlot {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;  // physical, exclusive
    std::uint32_t first = 0;
    bool active = false;
  };
  struct GteCount {
    std::uint32_t fn = 0;
    std::uint32_t count = 0;
  };

  // Feeds.
  void trackStoreSlow(Core* core, GuestSpan store);
  void trackGte(Core* core);
  void resetIfNewFrame(std::uint32_t number);

  // The `otattr` verb: `words` are the command line's words, the verb first.
  void runCommand(Core& core, std::span<const std::string_view> words, const LineSink& line);
  void attributeOne(std::uint32_t address, const LineSink& line) const;
  void attributeTable(Core& core, const LineSink& line) const;
  void packetsCommand(Core& core, const LineSink& line) const;
  void watchCommand(std::span<const std::string_view> args, const LineSink& line);
  void traceCommand(std::span<const std::string_view> args, const LineSink& line) const;
  void whoCommand(std::span<const std::string_view> args, const LineSink& line) const;
  // Logs whether the frame loop declared frames.
  void reportFrameContract(const char* label) const;

  // The span covering a cached-segment address, or null.
  const Span* spanAt(std::uint32_t address) const;

  // --- members, in this order ---
  psx::gpu::PacketPoolExtent pool;
  bool poolStale = true;
  bool noPoolWarned = false;
  std::uint32_t frame = kNoFrame;
  std::uint64_t preFrameStamps = 0;
  brisel::ZeroedTable<Span> spans{kMaxSpans};
  std::int32_t spanCount = 0;
  std::uint32_t spanOverflow = 0;
  bool spansSorted = true;
  std::uint32_t gteFrame = kNoFrame;
  std::array<GteCount, kMaxGteFns> gteCounts{};
  std::int32_t gteCount = 0;
  std::uint32_t gteOverflow = 0;
  std::array<WatchSlot, kMaxSlots> slots{};
  // The registered watch slots; the machine tests it before every store.
  std::uint32_t watchedRegions = 0;
  std::int32_t wordsUsed = 0;
  std::uint32_t watchRejected = 0;
  std::array<WordRec, kMaxWords> words{};
  std::uint32_t fnStatFrame = kNoFrame;
  std::array<FnStat, kMaxFnStats> fnStats{};
  std::int32_t fnStatCount = 0;
  std::uint32_t fnStatOverflow = 0;

 private:
  std::uint32_t stamp();
  const WatchSlot* slotOf(std::uint32_t physicalWord) const;
  void refreshPool(Core& core);
};
