// Section serializer shared by the device cores. The stream grows by doubling from 32 KiB; a
// load searches sections by name from the current position and matches field records to table
// entries by name and size, in one forward pass when they come in table order. Nothing here
// reads or writes outside the stream's block: every length is checked against what remains.

#include "cores/psx/state/state_stream.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kDefaultCapacity = 32768;
constexpr uint32_t kNameBytes = 32;

bool reserve(StateBuffer* sm, uint64_t needed) {
  if (needed <= sm->capacity) return true;
  if (needed > 0xFFFFFFFFull) return false;
  uint64_t cap = sm->capacity;
  if (cap <= 32767) cap = sm->initial_capacity ? sm->initial_capacity : kDefaultCapacity;
  while (cap < needed) {
    cap *= 2;
    if (cap > 0x7FFFFFFFull) {
      cap = 0xFFFFFFFFull;
      break;
    }
  }
  if (cap < needed) return false;
  void* grown = std::realloc(sm->data, static_cast<size_t>(cap));
  if (!grown) return false;
  sm->data = static_cast<uint8_t*>(grown);
  sm->capacity = static_cast<uint32_t>(cap);
  return true;
}

bool write(StateBuffer* sm, const void* bytes, uint32_t n) {
  if (!reserve(sm, uint64_t{sm->position} + n)) return false;
  if (n) std::memcpy(sm->data + sm->position, bytes, n);
  sm->position += n;
  if (sm->position > sm->length) sm->length = sm->position;
  return true;
}

bool writeU32(StateBuffer* sm, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return write(sm, b, 4);
}

// The first 32 characters of a section name, zero-padded (no terminator when it fills all 32).
void sectionName(char (&out)[kNameBytes], const char* name) {
  for (uint32_t i = 0; i < kNameBytes; ++i) out[i] = 0;
  for (uint32_t i = 0; i < kNameBytes && name[i]; ++i) out[i] = name[i];
}

uint32_t readU32At(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes the records of one table (nested tables in place); counts the bytes written.
bool saveTable(StateBuffer* sm, const StateEntry* table, int depth) {
  if (depth > 16) return false;
  for (const StateEntry* e = table; e->size != 0 || e->name != nullptr; ++e) {
    if (e->size == 0 || e->data == nullptr) continue;
    if (e->size == kStateNestedTable) {
      if (!saveTable(sm, static_cast<const StateEntry*>(e->data), depth + 1)) return false;
      continue;
    }
    const size_t len = std::strlen(e->name);
    if (len > 254) return false;
    const uint8_t n = static_cast<uint8_t>(len);
    if (!write(sm, &n, 1) || !write(sm, e->name, n) || !writeU32(sm, e->size) ||
        !write(sm, e->data, e->size))
      return false;
  }
  return true;
}

// A flat view of a table with nested tables expanded, for the in-order name search.
struct FlatEntries {
  static constexpr int kMax = 1024;
  const StateEntry* entries[kMax];
  bool matched[kMax];
  int count = 0;

  bool add(const StateEntry* table, int depth) {
    if (depth > 16) return false;
    for (const StateEntry* e = table; e->size != 0 || e->name != nullptr; ++e) {
      if (e->size == 0 || e->data == nullptr) continue;
      if (e->size == kStateNestedTable) {
        if (!add(static_cast<const StateEntry*>(e->data), depth + 1)) return false;
        continue;
      }
      if (count == kMax) return false;
      matched[count] = false;
      entries[count++] = e;
    }
    return true;
  }
};

int loadSection(StateBuffer* sm, const StateEntry* table, const char* section_name) {
  const uint32_t start = sm->position;
  char wanted[kNameBytes];
  sectionName(wanted, section_name);

  uint32_t pos = start;
  const uint32_t end = sm->length;
  uint32_t body = 0, body_size = 0;
  for (;;) {
    if (pos > end || end - pos < kNameBytes) return 0;  // position untouched
    if (end - pos - kNameBytes < 4) return 0;
    const uint8_t* hdr = sm->data + pos;
    const uint32_t size = readU32At(hdr + kNameBytes);
    const uint32_t after = pos + kNameBytes + 4;
    if (size > end - after) return 0;
    if (std::memcmp(hdr, wanted, kNameBytes) == 0) {
      body = after;
      body_size = size;
      break;
    }
    pos = after + size;
  }

  static thread_local FlatEntries flat;
  flat.count = 0;
  if (!flat.add(table, 0)) return 0;

  int next = 0;  // first entry not yet matched in order
  uint32_t p = body;
  const uint32_t body_end = body + body_size;
  while (p < body_end) {
    const uint8_t name_len = sm->data[p++];
    if (body_end - p < uint32_t{name_len} + 4) return 0;
    const char* name = reinterpret_cast<const char*>(sm->data + p);
    p += name_len;
    const uint32_t size = readU32At(sm->data + p);
    p += 4;
    if (size > body_end - p) return 0;
    for (int i = next; i < flat.count; ++i) {
      const StateEntry* e = flat.entries[i];
      if (flat.matched[i] || std::strlen(e->name) != name_len ||
          std::memcmp(e->name, name, name_len) != 0)
        continue;
      if (e->size == size) {
        std::memcpy(e->data, sm->data + p, size);
        if (e->flags & kStateBoolFlag) {
          auto* b = static_cast<uint8_t*>(e->data);
          for (uint32_t k = 0; k < size; ++k) b[k] = b[k] ? 1 : 0;
        }
        flat.matched[i] = true;
        if (i == next) {
          while (next < flat.count && flat.matched[next]) ++next;
        }
      }
      break;
    }
    p += size;
  }
  sm->position = start;
  return 1;
}

}  // namespace

extern "C" int PSXSS_StateAction(StateBuffer* sm, int load, int /*data_only*/,
                                 const StateEntry* table, const char* section_name) {
  if (!sm || !table || !section_name) return 0;
  if (load) return loadSection(sm, table, section_name);

  char name[kNameBytes];
  sectionName(name, section_name);
  if (!write(sm, name, kNameBytes)) return 0;
  const uint32_t size_at = sm->position;
  if (!writeU32(sm, 0)) return 0;
  const uint32_t records_at = sm->position;
  if (!saveTable(sm, table, 0)) return 0;
  const uint32_t bytes = sm->position - records_at;
  const uint8_t le[4] = {uint8_t(bytes), uint8_t(bytes >> 8), uint8_t(bytes >> 16),
                         uint8_t(bytes >> 24)};
  std::memcpy(sm->data + size_at, le, 4);
  return bytes > 0 ? 1 : 0;
}

extern "C" void PSXSS_FreeBuffer(StateBuffer* sm) {
  if (!sm) return;
  std::free(sm->data);
  *sm = StateBuffer{};
}
