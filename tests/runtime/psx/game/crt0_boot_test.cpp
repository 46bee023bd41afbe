// The native crt0: the scan and plan over crt0 variants in guest RAM, and the boot it performs.
#include "runtime/psx/game/crt0_boot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/machine_fixture.h"
#include "support/mips_words.h"

namespace kestrun::test {
namespace {

using namespace mips;  // NOLINT: instruction encoders

constexpr std::uint32_t kEntry = 0x80010000;
constexpr std::uint32_t kLibrary = 0x80011000;
constexpr std::uint32_t kBssLo = 0x80012000;
constexpr std::uint32_t kBssHi = 0x80012100;
// The low halves of the data addresses and of kGpValue are below 0x8000. Loads, stores and addiu
// sign-extend their 16 bits, so a plain shift by 16 gives the right lui value only while that
// holds.
constexpr std::uint32_t kStackWord = 0x80013000;
constexpr std::uint32_t kStackSizeWord = 0x80013004;
constexpr std::uint32_t kHeapSizeVar = 0x80013010;  // heap size, then heap base
constexpr std::uint32_t kTrace = 0x80013020;        // call count, a0, a1
constexpr std::uint32_t kHeap = 0x80100000;
constexpr std::uint32_t kGpValue = 0x80017FF0;
constexpr std::int32_t kBias = -0x10;

// A crt0 of the usual shape, as a list of instructions the cases edit.
struct Crt0Source {
  // The loop proper is the last five words: the branch offset of -4 counts from the delay slot at
  // index 8 and lands on the sw at index 4. Indices 0 to 3 load the two bounds, and the cases
  // below overwrite them by index.
  std::vector<std::uint32_t> bssLoop = {
      lui(kV0, kBssLo >> 16), ori(kV0, kV0, kBssLo & 0xFFFF), lui(kV1, kBssHi >> 16), ori(kV1, kV1, kBssHi & 0xFFFF),
      sw(kZero, 0, kV0),      addiu(kV0, kV0, 4),             sltu(kAt, kV0, kV1),    bne(kAt, kZero, -4),
      0,
  };
  // Loads the stack word, adds the bias and sets the top bit: 0x00200000 becomes 0x001FFFF0 and
  // then sp = 0x801FFFF0. The zero after lw fills the load delay slot.
  std::vector<std::uint32_t> stack = {
      lui(kT0, kStackWord >> 16), lw(kT0, kStackWord & 0xFFFF, kT0), 0, addiu(kT0, kT0, kBias),
      lui(kT2, 0x8000),           or_(kSp, kT0, kT2),
  };
  // The shift pair drops the top three address bits, turning 0x80100000 into 0x00100000, so that
  // the heap base can be subtracted from a physical stack address. Index 11, the lui for the heap
  // stores, is replaced by one of the cases.
  std::vector<std::uint32_t> heap = {
      lui(kA0, kHeap >> 16),      ori(kA0, kA0, kHeap & 0xFFFF),  sll(kA0, kA0, 3),  srl(kA0, kA0, 3),
      lui(kT3, kStackSizeWord >> 16), lw(kT3, kStackSizeWord & 0xFFFF, kT3),
      lui(kT0, kStackWord >> 16), lw(kT0, kStackWord & 0xFFFF, kT0), 0,
      subu(kA1, kT0, kT3),        subu(kA1, kA1, kA0),
      lui(kAt, kHeapSizeVar >> 16), sw(kA1, kHeapSizeVar & 0xFFFF, kAt), sw(kA0, (kHeapSizeVar & 0xFFFF) + 4, kAt),
      lui(kGp, kGpValue >> 16),   addiu(kGp, kGp, kGpValue & 0xFFFF),
  };
  // The addiu sits in the delay slot of the jal and so runs before the library does, which then
  // sees a0 moved on by 4.
  std::vector<std::uint32_t> tail = {jal(kLibrary), addiu(kA0, kA0, 4), brk()};

  // The parts must stay in this order, since the scan reads straight on from the entry and the
  // instruction counts in the refusals depend on it.
  std::vector<std::uint32_t> words() const {
    std::vector<std::uint32_t> all = bssLoop;
    for (const auto* part : {&stack, &heap, &tail}) all.insert(all.end(), part->begin(), part->end());
    return all;
  }
};

// Counts its calls and keeps a0 and a1.
const std::vector<std::uint32_t> kLibraryRoutine = {
    lui(kT0, kTrace >> 16), lw(kT1, kTrace & 0xFFFF, kT0),         0,
    addiu(kT1, kT1, 1),     sw(kT1, kTrace & 0xFFFF, kT0),         sw(kA0, (kTrace & 0xFFFF) + 4, kT0),
    sw(kA1, (kTrace & 0xFFFF) + 8, kT0), jr(kRa),                   0,
};

// The stack word that gives a heap of `size` bytes with the usual stack size.
constexpr std::uint32_t kStackSize = 0x8000;
// Solves the plan's sum, size = word + bias - stack size - heap base, for the word. A size of
// 0x800000 needs 0x00908010, the value quoted in the refusal. The 64-bit argument is cut to 32
// bits, so 0x1000000000 gives the same word as a size of 0.
std::uint32_t stackWordForHeap(std::int64_t size) {
  return static_cast<std::uint32_t>(size - kBias + kStackSize + (kHeap & 0x1FFFFFFF));
}

class Crt0Test : public MachineTest {
 protected:
  // Writes the crt0, the library routine and the two stack words into guest RAM and registers the
  // code as an image. Cases may call it repeatedly, as each call writes all of these again.
  void load(const Crt0Source& source, std::uint32_t stackWord = 0x00200000) {
    put(kEntry, source.words());
    put(kLibrary, kLibraryRoutine);
    core.mem_w32(kStackWord, stackWord, psx::cpu::ExecutableWriteSource::module_load);
    core.mem_w32(kStackSizeWord, kStackSize, psx::cpu::ExecutableWriteSource::module_load);
    // The pattern reaches two words past either end of .bss, so a boot that clears too little or
    // too much can be seen.
    for (std::uint32_t at = kBssLo - 8; at < kBssHi + 8; at += 4) {
      core.mem_w32(at, 0xA5A5A5A5, psx::cpu::ExecutableWriteSource::module_load);
    }
    // The image range is given in physical addresses, 0x10000 to 0x11100, and takes in both the
    // crt0 and the library routine.
    core.imageCatalog().activate("crt0", {kEntry & 0x1FFFFFFF, (kLibrary & 0x1FFFFFFF) + 0x100}, 0x1234);
  }

  void put(std::uint32_t at, const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      core.mem_w32(at + static_cast<std::uint32_t>(i * 4), words[i], psx::cpu::ExecutableWriteSource::module_load);
    }
  }
};

struct PlanCase {
  const char* name;
  // Applied to a fresh Crt0Source, so no edit carries over to another case.
  std::function<void(Crt0Source&)> edit;
  std::int64_t heapSize;  // sets the stack word; 0 keeps the usual one
  const char* refusal;    // nullptr: a plan
};

TEST_F(Crt0Test, VariantsGiveAPlanOrTheExactRefusal) {
  // 0x00200000 - 0x10 - 0x8000 - 0x00100000 = 0xF7FF0.
  const std::uint32_t usualHeap = 0x00200000 + static_cast<std::uint32_t>(kBias) - kStackSize - (kHeap & 0x1FFFFFFF);
  // The counts in the refusals follow from the parts. Before the heap part lie 15 instructions,
  // two of them zero. With 70 zeros inserted, a scan of 96 gets 11 instructions into the heap
  // part, one more of them zero, hence 73; gp and the call are never reached. An inserted jr is
  // itself counted as the 16th. The heap sizes probe both sides of the limit: 0x7FFFFF passes and
  // 0x800000 does not, while -4 shows up as the unsigned 0xFFFFFFFC.
  const PlanCase cases[] = {
      {"usual shape", [](Crt0Source&) {}, 0, nullptr},
      {"largest heap", [](Crt0Source&) {}, 0x7FFFFF, nullptr},
      {"a delay slot that does not step a0", [](Crt0Source& s) { s.tail[1] = 0; }, 0, nullptr},
      {"a heap one byte too large", [](Crt0Source&) {}, 0x800000,
       "Crt0Boot: refusing: heap size 0x800000 from mem[0x80013000]=0x00908010 bias -16 - mem[0x80013004]=0x00008000 - "
       "0x00100000"},
      {"an empty heap", [](Crt0Source&) {}, 0x1000000000,  // wraps to a size of 0
       "Crt0Boot: refusing: heap size 0x0 from mem[0x80013000]=0x00108010 bias -16 - mem[0x80013004]=0x00008000 - "
       "0x00100000"},
      {"a negative heap", [](Crt0Source&) {}, -4,
       "Crt0Boot: refusing: heap size 0xFFFFFFFC from mem[0x80013000]=0x0010800C bias -16 - mem[0x80013004]=0x00008000 - "
       "0x00100000"},
      {"a call beyond the scan",
       [](Crt0Source& s) { s.heap.insert(s.heap.begin(), 70, 0); },
       0,
       "Crt0Boot: refusing: the scan stopped on scan limit after 96 instruction(s) (73 zero) without resolving prologue, "
       "gp, libcInit"},
      {"a return before the call",
       [](Crt0Source& s) { s.heap.insert(s.heap.begin(), {jr(kRa), 0}); },
       0,
       "Crt0Boot: refusing: the scan stopped on jr after 16 instruction(s) (2 zero) without resolving prologue, "
       "stackTopBase2, heapBase, gp, libcInit"},
      {"a .bss outside main RAM",
       [](Crt0Source& s) {
         // Both bounds move to 0x1F801000 and up, so the span stays ordered and aligned and only
         // its place is wrong.
         s.bssLoop[0] = lui(kV0, 0x1F80);
         s.bssLoop[1] = ori(kV0, kV0, 0x1000);
         s.bssLoop[2] = lui(kV1, 0x1F80);
         s.bssLoop[3] = ori(kV1, kV1, 0x1100);
       },
       0, "Crt0Boot: refusing: .bss [0x1F801000, 0x1F801100) lies outside main RAM"},
      {"a .bss that is not word-aligned", [](Crt0Source& s) { s.bssLoop[3] = ori(kV1, kV1, 0x2102); }, 0,
       "Crt0Boot: refusing: .bss [0x80012000, 0x80012102) is not a word-aligned span"},
      {"a library entry outside main RAM", [](Crt0Source& s) { s.tail[0] = jal(0x80A00000); }, 0,
       "Crt0Boot: refusing: the library entry 0x80A00000 lies outside main RAM"},
      {"a heap store outside main RAM",
       [](Crt0Source& s) { s.heap[11] = lui(kAt, 0x1F80); },
       0, "Crt0Boot: refusing: the heap-size store 0x1F803010 lies outside main RAM"},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Crt0Source source;
    c.edit(source);
    load(source, c.heapSize != 0 ? stackWordForHeap(c.heapSize) : 0x00200000);
    // Copied after load(), so that the comparison covers just what planCrt0 does; planning may
    // read guest RAM but not write it.
    const std::vector<std::uint8_t> before(core.ram.begin(), core.ram.end());
    LogCapture log;
    const psx::game::Crt0Plan plan = psx::game::planCrt0(core, kEntry, "Crt0Boot");
    EXPECT_TRUE(std::equal(before.begin(), before.end(), core.ram.begin())) << "the plan changed guest RAM";
    if (c.refusal != nullptr) {
      EXPECT_FALSE(plan.ok);
      EXPECT_TRUE(log.has("crt0:error", c.refusal)) << c.refusal;
      continue;
    }
    ASSERT_TRUE(plan.ok);
    EXPECT_EQ(plan.bssBegin, kBssLo);
    EXPECT_EQ(plan.bssEnd, kBssHi);
    // The plan's a0 is a full 0x80000000 address and already holds the 4 from the delay slot,
    // unless an edit took that step out, as the value for that case is the same.
    EXPECT_EQ(plan.a0, (kHeap & 0x1FFFFFFF) + 4 + 0x80000000);
    EXPECT_EQ(plan.a1, c.heapSize != 0 ? static_cast<std::uint32_t>(c.heapSize) : usualHeap);
    EXPECT_EQ(plan.gp, kGpValue);
    EXPECT_EQ(plan.libcInit, kLibrary);
    EXPECT_TRUE(log.contains("heap-size store 0x80013010 | heap-base store 0x80013014"));
  }
}

// Adds a second compare against 0x80014000 and a second zero store at 0x80014040. Were the later
// ones to win, the .bss bounds would come out as these two addresses.
TEST_F(Crt0Test, OnlyTheFirstBoundAndTheFirstZeroStoreCount) {
  Crt0Source source;
  source.heap.insert(source.heap.begin(), {lui(kS0, 0x8001), ori(kS0, kS0, 0x4000), sltu(kAt, kV0, kS0),
                                           sw(kZero, 0x40, kS0)});
  load(source);
  const psx::game::Crt0Scan scan = psx::game::scanCrt0(core, kEntry);
  EXPECT_EQ(scan.stopReason, "jal (libcInit)");
  EXPECT_EQ(scan.bssZeroLo, kBssLo);
  EXPECT_EQ(scan.bssZeroHi, kBssHi);
  // An empty list means that the scan found every part a plan needs.
  EXPECT_EQ(scan.unresolved(), "");
}

TEST_F(Crt0Test, TheBootClearsBssStoresTheHeapSetsRegistersAndCallsTheLibraryOnce) {
  load(Crt0Source{});
  LogCapture log;
  psx::game::Crt0Boot(kEntry).run(core);
  for (std::uint32_t at = kBssLo; at < kBssHi; at += 4) ASSERT_EQ(core.mem_r32(at), 0u) << std::hex << at;
  // The words just below and just above .bss keep their pattern: the end address is exclusive.
  EXPECT_EQ(core.mem_r32(kBssLo - 4), 0xA5A5A5A5u);
  EXPECT_EQ(core.mem_r32(kBssHi), 0xA5A5A5A5u);
  const std::uint32_t heapSize = 0x00200000 - 0x10 - kStackSize - 0x00100000;
  EXPECT_EQ(core.mem_r32(kHeapSizeVar), heapSize);
  EXPECT_EQ(core.mem_r32(kHeapSizeVar + 4), 0x80100000u);
  EXPECT_EQ(core.gpr[psx::cpu::kGp], kGpValue);
  // The biased stack word with the 0x80000000 segment added; fp starts out equal to sp.
  EXPECT_EQ(core.gpr[psx::cpu::kSp], 0x801FFFF0u);
  EXPECT_EQ(core.gpr[psx::cpu::kFp], 0x801FFFF0u);
  // load() does not set the call counter, so 1 relies on the word being zero in the fixture's RAM.
  // The two words after it hold the arguments the routine really received.
  EXPECT_EQ(core.mem_r32(kTrace), 1u);
  EXPECT_EQ(core.mem_r32(kTrace + 4), 0x80100004u);
  EXPECT_EQ(core.mem_r32(kTrace + 8), heapSize);
  EXPECT_TRUE(log.has("crt0",
                      "Crt0Boot: bss [0x80012000,0x80012100) | sp=fp=0x801FFFF0 (mem[0x80013000]=0x00200000 bias -16) | "
                      "gp=0x80017FF0 | libcInit 0x80011000(a0=0x80100004, a1=0xF7FF0; InitHeap thunk no, a1 live yes) | "
                      "heap-size store 0x80013010 | heap-base store 0x80013014"));
}

TEST_F(Crt0Test, ARefusedPlanEndsTheBootWithNothingChanged) {
  Crt0Source source;
  // With the call replaced by a return the scan ends without a library entry, so there is no plan.
  source.tail[0] = jr(kRa);
  load(source);
  // The boot ends the process, so EXPECT_EXIT runs it in a child and matches the exit code and the
  // text on stderr.
  EXPECT_EXIT(psx::game::Crt0Boot(kEntry).run(core), ::testing::ExitedWithCode(1),
              "boot aborted at crt0 0x80010000; no guest state was modified");
}

}  // namespace
}  // namespace kestrun::test
