// Directory records are untrusted disc data: a record too short to hold its fixed part, one whose
// name would run past its own length, or one that would run past the sector ends the walk of that
// sector, so nothing is ever read outside the record or the sector. A directory's size comes from
// the disc too: at most kMaxDirectorySectors of it are read.
#include "runtime/psx/cd/iso9660.h"

#include <algorithm>
#include <array>
#include <vector>

namespace psx::cd {

namespace {

constexpr size_t kSectorBytes = 2048;
constexpr size_t kRecordFixedBytes = 33;  // the name follows at byte 33
constexpr size_t kMaxComponent = 63;
// 512 KiB of records, thousands of names: more than any CD directory holds.
constexpr uint64_t kMaxDirectorySectors = 256;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The record's name up to its ";version" suffix must equal the component up to its own.
bool nameMatches(const uint8_t* name, size_t nameLength, std::string_view component) {
  size_t i = 0;
  for (; i < nameLength && name[i] != ';'; ++i)
    if (i >= component.size() || upper(char(name[i])) != upper(component[i])) return false;
  return i == component.size() || component[i] == ';';
}

std::optional<DiscFileExtent> scanDirectory(const DiscFileExtent& dir, std::string_view component,
                                            const DataSectorReader& read,
                                            std::array<uint8_t, kSectorBytes>& sector) {
  const uint64_t sectors = std::min((uint64_t(dir.size) + kSectorBytes - 1) / kSectorBytes, kMaxDirectorySectors);
  for (uint64_t s = 0; s < sectors; ++s) {
    uint64_t lba = uint64_t(dir.lba) + s;
    if (lba > UINT32_MAX || !read(uint32_t(lba), sector.data())) break;
    size_t at = 0;
    while (at < kSectorBytes) {
      size_t length = sector[at];
      if (length < kRecordFixedBytes + 1 || at + length > kSectorBytes) break;
      const uint8_t* record = sector.data() + at;
      size_t nameLength = record[32];
      if (kRecordFixedBytes + nameLength > length) break;
      if (nameMatches(record + kRecordFixedBytes, nameLength, component))
        return DiscFileExtent{le32(record + 2), le32(record + 10)};
      at += length;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<DiscFileExtent> findIso9660File(std::string_view path, const DataSectorReader& read) {
  std::vector<std::string_view> components;
  for (size_t at = 0; at < path.size();) {
    if (isSeparator(path[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    components.push_back(path.substr(at, end - at));
    at = end;
  }
  if (components.empty()) return std::nullopt;
  for (auto c : components)
    if (c.size() > kMaxComponent) return std::nullopt;

  std::array<uint8_t, kSectorBytes> sector{};
  if (!read(16, sector.data()) || sector[0] != 1) return std::nullopt;
  DiscFileExtent current{le32(sector.data() + 158), le32(sector.data() + 166)};
  for (size_t i = 0; i < components.size(); ++i) {
    auto found = scanDirectory(current, components[i], read, sector);
    if (!found) return std::nullopt;
    if (i + 1 == components.size()) return found;
    current = *found;  // descend; the directory flag is not required
  }
  return std::nullopt;
}

}  // namespace psx::cd
