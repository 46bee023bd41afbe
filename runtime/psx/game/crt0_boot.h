#pragma once
// The program's start-up routine (crt0) performed natively: its first instructions are read from
// guest RAM and scanned symbolically for what it would do (clear .bss, set gp, sp and fp, compute
// and store the heap, call the C library's heap set-up); the result is checked and then done by
// native code, with the library call as a guest call. A crt0 of another shape is refused before
// any guest state changes.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class Core;

namespace psx::game {

// What the scan found.
struct Crt0Scan {
  std::string stopReason = "scan limit";  // "scan limit", "jr", "break" or "jal (libcInit)"
  std::uint32_t instructions = 0;
  std::uint32_t zeroWords = 0;
  std::uint32_t bssZeroLo = 0;
  std::uint32_t bssZeroHi = 0;
  std::uint32_t stackTopBase = 0;   // address of the word the stack top is loaded from
  std::int32_t stackBias = 0;
  std::uint32_t stackTopBase2 = 0;  // address of the stack-size word
  std::uint32_t heapBase = 0;
  std::uint32_t gp = 0;
  std::uint32_t libcInit = 0;
  std::uint32_t heapSizeStore = 0;
  std::uint32_t heapBaseStore = 0;
  bool bssZeroLoResolved = false;
  bool bssZeroHiResolved = false;
  bool stackTopBaseResolved = false;
  bool stackBiasResolved = false;
  bool stackTopBase2Resolved = false;
  bool heapBaseResolved = false;
  bool gpResolved = false;
  bool libcInitResolved = false;
  bool prologueResolved = false;
  bool heapSizeStorePresent = false;
  bool heapBaseStorePresent = false;
  bool a1Live = false;
  bool initHeapThunk = false;
  // Where the library call returns to: the instruction after the call's delay slot.
  std::uint32_t returnAddress = 0;

  // The names of the unresolved facts, joined by ", "; empty when everything is resolved.
  std::string unresolved() const;
};

// What will be done.
struct Crt0Plan {
  bool ok = false;
  std::uint32_t bssBegin = 0;
  std::uint32_t bssEnd = 0;
  std::uint32_t stackTop = 0;  // sp and fp
  std::uint32_t gp = 0;
  std::uint32_t a0 = 0;
  std::uint32_t a1 = 0;
  std::uint32_t libcInit = 0;
  bool heapSizeStorePresent = false;
  std::uint32_t heapSizeStore = 0;
  bool heapBaseStorePresent = false;
  std::uint32_t heapBaseStore = 0;
  std::uint32_t heapBase = 0;  // physical
  std::uint32_t returnAddress = 0;
};

// Reads one guest word; asked only for words inside main RAM.
using Crt0WordReader = std::function<std::uint32_t(std::uint32_t)>;

// Whether [address, address + length) lies in main RAM (any of its mirrors), without wrapping.
bool inMainRam(std::uint32_t address, std::uint32_t length);

// Scans at most 96 words from the entry. Only mapped main RAM is read: the scan ends at the first
// word outside it, and the call target's thunk words are read only when they lie inside it.
Crt0Scan scanCrt0(const Crt0WordReader& read, std::uint32_t entry);
Crt0Scan scanCrt0(Core& core, std::uint32_t entry);

// Checks the scan and computes the plan; logs the plan or the refusal on channel "crt0". Besides
// the shape, a plan whose .bss, heap stores or library entry lie outside mapped main RAM is refused.
Crt0Plan planCrt0(const Crt0Scan& scan, std::uint32_t stackWord, std::uint32_t stackSizeWord, std::string_view label);

// Scans and plans against the machine's memory (the two stack words read from guest RAM; a stack
// word outside main RAM refuses). Reads only.
Crt0Plan planCrt0(Core& core, std::uint32_t entry, std::string_view label);

class Crt0Boot {
 public:
  explicit Crt0Boot(std::uint32_t entryAddress) : entry(entryAddress) {}

  // Scans, plans and performs; ends the process with status 1 when the plan is refused.
  void run(Core& core) const;
  // Performs a plan: clears .bss, stores the heap words, sets the registers, calls the library.
  static void perform(Core& core, const Crt0Plan& plan);

  std::uint32_t entry = 0;
};

}  // namespace psx::game
