#include "runtime/psx/state/state_file.h"

#include <algorithm>
#include <cstring>

#include "runtime/psx/state/section_table.h"

namespace psx::state {
namespace {

std::uint32_t readU32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

void putU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool knownName(std::string_view name) {
  if (name == section::kTitle) return true;
  return std::find(section::kRequired.begin(), section::kRequired.end(), name) != section::kRequired.end();
}

}  // namespace

bool StateImage::add(std::string_view name, std::span<const std::uint8_t> payload) {
  if (name.empty() || name.size() >= kNameBytes) return false;
  if (std::find(added.begin(), added.end(), name) != added.end()) return false;
  if (payload.size() > 0xFFFFFFFFull) return false;
  if (image.empty()) {
    image.resize(kHeaderBytes, 0);
    std::memcpy(image.data(), kStateMagic, sizeof kStateMagic);
    image[8] = static_cast<std::uint8_t>(kStateVersion);
    image[9] = static_cast<std::uint8_t>(kStateVersion >> 8);
  }
  const std::size_t at = image.size();
  image.resize(at + kNameBytes + 4 + payload.size(), 0);
  std::memcpy(image.data() + at, name.data(), name.size());
  putU32(image, at + kNameBytes, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(image.data() + at + kNameBytes + 4, payload.data(), payload.size());
  added.emplace_back(name);
  putU32(image, 12, static_cast<std::uint32_t>(added.size()));
  return true;
}

std::optional<StateFile> StateFile::open(std::vector<std::uint8_t> bytes, OpenError& error) {
  error.text.clear();
  auto fail = [&](std::string text) {
    error.text = std::move(text);
    return std::optional<StateFile>{};
  };
  if (bytes.size() < kHeaderBytes) return fail("shorter than the 16-byte header");
  if (std::memcmp(bytes.data(), kStateMagic, sizeof kStateMagic) != 0) return fail("magic is not PSXSTATE");
  const std::uint32_t version = readU32(bytes, 8);
  if (version != kStateVersion) {
    return fail("format version " + std::to_string(version) + ", this build writes " + std::to_string(kStateVersion));
  }
  const std::uint32_t count = readU32(bytes, 12);
  if (count < 1 || count > kMaxSections) {
    return fail("section count " + std::to_string(count) + " outside 1.." + std::to_string(kMaxSections));
  }
  StateFile state;
  std::size_t o = kHeaderBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - o < kNameBytes + 4) {
      return fail("section " + std::to_string(i) + " of " + std::to_string(count) + " starts past the end of the image");
    }
    const char* field = reinterpret_cast<const char*>(bytes.data() + o);
    const std::string name(field, strnlen(field, kNameBytes));
    if (name.empty()) return fail("section " + std::to_string(i) + " has an empty name");
    if (!knownName(name)) return fail("unknown section '" + name + "'");
    const std::uint32_t length = readU32(bytes, o + kNameBytes);
    const std::size_t remain = bytes.size() - o - kNameBytes - 4;
    if (length > remain) {
      return fail("section '" + name + "' claims " + std::to_string(length) + " bytes but only " +
                  std::to_string(remain) + " remain");
    }
    for (const Entry& seen : state.list) {
      if (seen.name == name) return fail("section '" + name + "' appears twice");
    }
    state.list.push_back({name, static_cast<std::uint32_t>(o + kNameBytes + 4), length});
    o += kNameBytes + 4 + length;
  }
  state.file = std::move(bytes);
  return state;
}

std::optional<std::span<const std::uint8_t>> StateFile::section(std::string_view name) const {
  for (const Entry& entry : list) {
    if (entry.name == name) return std::span<const std::uint8_t>(file).subspan(entry.offset, entry.length);
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> StateFile::titlePayload() const { return section(section::kTitle); }

std::vector<std::string> StateFile::names() const {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Entry& entry : list) out.push_back(entry.name);
  return out;
}

}  // namespace psx::state
