#pragma once
// Vertex places: the sub-pixel position and depth the GTE computed for a projected vertex,
// followed while the game moves the integer screen word through registers and memory. A word's
// place is returned only while the word still holds the value it was noted for. Every change
// made while a rollback run is open is logged in the machine's WriteRollback, so a speculative
// redraw leaves no trace here either.

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/psx/gpu/vertex_place.h"

namespace psx {
class WriteRollback;
}

namespace psx::cpu {

class Gte;

// A guest function that starts a face when it loads a word with a given instruction.
struct FaceSort {
  uint32_t function = 0;
  uint32_t loadInstruction = 0;
  float bias = 0;
  float (*scale)(uint32_t loadedValue) = nullptr;
};

// A word a guest load brought in: who loaded it, with which instruction, and its value.
struct LoadedWord {
  uint32_t function;
  uint32_t instruction;
  uint32_t value;
};

class VertexPlaces {
 public:
  struct Stored {
    uint32_t value;
    NotedPlace place;
  };
  struct Carried {
    uint32_t value;
    NotedPlace place;
  };

  static constexpr uint32_t kWordIndexes = 0x80100;  // RAM words, then scratchpad words
  static constexpr uint32_t kBitmapWords = kWordIndexes / 64;

  explicit VertexPlaces(WriteRollback* log) : rollback(log) {}
  VertexPlaces(const VertexPlaces&) = delete;
  VertexPlaces& operator=(const VertexPlaces&) = delete;

  // Word index of a guest address: RAM (any mirror or segment) or scratchpad, else none.
  static std::optional<uint32_t> wordIndex(uint32_t address);

  void track(bool on);
  void note(uint32_t address, uint32_t value, const NotedPlace& place);
  std::optional<NotedPlace> at(uint32_t address, uint32_t value) const;
  bool placed(uint32_t index) const {
    return !wordBits.empty() && ((wordBits[index >> 6] >> (index & 63)) & 1) != 0;
  }
  void unplace(uint32_t index);
  void forgetSpan(uint32_t address, uint32_t length);
  void carry(unsigned reg, uint32_t value, const NotedPlace& place);
  void drop(unsigned reg);
  void loadedPlaced(unsigned reg, const std::optional<NotedPlace>& place, uint32_t value);
  // Makes the span's records and bitmap words survive the innermost rollback run.
  void keepPlaces(uint32_t address, uint32_t length);
  void faceLoaded(const LoadedWord& word);
  NotedPlace inFace(NotedPlace place) const;
  void endFace();

  WriteRollback* rollback;
  bool tracking = false;
  std::vector<uint64_t> wordBits;
  std::vector<Stored> records;
  std::vector<uint32_t> bitEpochs;
  uint32_t carriedMask = 0;
  uint32_t loadedMask = 0;
  Carried carried[32] = {};
  uint32_t carriedEpoch = 0;
  std::vector<FaceSort> faceSorts;
  uint32_t faceLoadMask = 0;
  uint32_t faceKey = 0;
  float faceScale = 0;
  float faceBias = 0;
  uint32_t faceEpoch = 0;

 private:
  void allocate();
  bool runOpen() const;
  void logBytes(const void* host, uint32_t length);
  void logBitmapWord(uint32_t word);
  void logCarried();
  void logFace();
};

static_assert(sizeof(NotedPlace) == 44);
static_assert(sizeof(VertexPlaces::Stored) == 48);

// What the recompiler's memory and COP2 callbacks report, forwarded by the executor while the
// machine runs. `writer` is the guest function on top of the writer latch (0 when none).
//
// A word store: SWC2 of a screen word notes the GTE's place; SW of a register carrying a place
// notes that place (adjusted by the current face when it was loaded inside it).
void storedPlace(VertexPlaces& places, Gte& gte, uint32_t writer, uint32_t instruction,
                 uint32_t address, uint32_t value);
// A load: LW carries a noted place into its register; narrower loads drop the register's place.
void loadedPlace(VertexPlaces& places, uint32_t writer, uint32_t instruction, uint32_t address,
                 uint32_t value);
// A COP2 register move: MFC2 of a screen word carries the GTE's place, other moves out of the
// GTE drop it, and CTC2 into TRZ hands a carried override to the GTE (or clears it).
void transferredPlace(VertexPlaces& places, Gte& gte, uint32_t writer, uint32_t instruction,
                      uint32_t value);

} // namespace psx::cpu
