#pragma once
// The shared section serializer of the C-linkage device cores. A core lists its persistent
// fields in a table of StateEntry records; PSXSS_StateAction writes them into a growable
// StateBuffer as one named section, or finds that section again and copies the fields back.
//
// Section: 32-byte zero-padded name, u32 byte count, then one record per field:
//   u8 name length, the name (no terminator), u32 size, the field's bytes (little-endian).

#include <cstdint>

extern "C" {

struct StateBuffer {
  uint8_t* data;             // malloc'ed block, null when empty
  uint32_t position;         // where the next read or write happens
  uint32_t length;           // valid bytes
  uint32_t capacity;         // size of the block
  uint32_t initial_capacity; // first capacity to allocate; 0 means 32768
};

struct StateEntry {
  void* data;
  uint32_t size;  // kStateNestedTable: data points at another table
  uint32_t flags; // kStateBoolFlag: one boolean per byte
  const char* name;
};

// Returns 1 on success, 0 on failure; data_only is accepted and ignored.
int PSXSS_StateAction(StateBuffer* sm, int load, int data_only, const StateEntry* table,
                      const char* section_name);

// Frees the block and zeroes every field.
void PSXSS_FreeBuffer(StateBuffer* sm);

}  // extern "C"

inline constexpr uint32_t kStateNestedTable = 0xFFFFFFFFu;
inline constexpr uint32_t kStateBoolFlag = 0x08000000u;
