/*
 * Writes and parses the save-state container. StateImage grows one byte vector, a record per add,
 * and seal closes it with a hash; StateFile::open walks the same records, refuses at the first
 * fault it finds and keeps a list of offsets into the bytes it took. Sections are then found by a
 * linear search of that list and returned as views, not copies. Both sides must agree on the
 * record layout: 32 name bytes, 4 length bytes, payload.
 */
#include "runtime/psx/state/state_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "brisel/content.h"
#include "runtime/psx/state/section_table.h"

namespace psx::state {
namespace {

std::uint32_t readU32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

// Lowest byte first, the inverse of readU32; the four bytes must already exist.
void putU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The name field at `at`: its characters up to the first zero, at most 32.
std::string_view nameAt(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // The caller has checked that the record's 36 header bytes are there. A field without a zero
  // gives a 32-character name, which matches no known one.
  const char* field = reinterpret_cast<const char*>(bytes.data() + at);
  return {field, strnlen(field, kNameBytes)};
}

bool knownName(std::string_view name) {
  if (name == section::kTitle || name == section::kDigest) return true;
  return std::find(section::kRequired.begin(), section::kRequired.end(), name) != section::kRequired.end();
}

}  // namespace

bool StateImage::add(std::string_view name, std::span<const std::uint8_t> payload) {
  // A name needs at least one zero after it in its 32-byte field, hence 31 characters at most.
  if (sealed || name.empty() || name.size() >= kNameBytes) return false;
  if (std::find(added.begin(), added.end(), name) != added.end()) return false;
  if (payload.size() > 0xFFFFFFFFull) return false;
  // The header is written with the first section, so an empty image means that nothing was added.
  if (image.empty()) {
    image.resize(kHeaderBytes, 0);
    std::memcpy(image.data(), kStateMagic, sizeof kStateMagic);
    image[8] = static_cast<std::uint8_t>(kStateVersion);
    image[9] = static_cast<std::uint8_t>(kStateVersion >> 8);
  }
  const std::size_t at = image.size();
  // Growing with zeros also pads the name field, so only the name's characters need copying.
  image.resize(at + kNameBytes + 4 + payload.size(), 0);
  std::memcpy(image.data() + at, name.data(), name.size());
  putU32(image, at + kNameBytes, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(image.data() + at + kNameBytes + 4, payload.data(), payload.size());
  added.emplace_back(name);
  // Rewritten on each add, so the header's count matches the records at any moment.
  putU32(image, 12, static_cast<std::uint32_t>(added.size()));
  return true;
}

bool StateImage::seal() {
  if (image.empty() || sealed) return false;
  // Added with a zero payload first, so that the header already counts the digest when the hash is
  // taken; hashing earlier would cover a count that is one too low.
  if (!add(section::kDigest, std::array<std::uint8_t, kDigestBytes>{})) return false;
  // With N bytes before the digest record the image is now N + 68 long. The payload starts at N +
  // 36, and the hash covers the first N bytes.
  const std::size_t payload = image.size() - kDigestBytes;
  const brisel::content::Sha256Digest digest =
      brisel::content::sha256(std::span<const std::uint8_t>(image).first(payload - kNameBytes - 4));
  std::memcpy(image.data() + payload, digest.data(), kDigestBytes);
  sealed = true;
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
  // Reads the 16-bit version together with the two zero bytes after it, so anything other than
  // zero there is refused as well.
  const std::uint32_t version = readU32(bytes, 8);
  if (version != kStateVersion) {
    return fail("format version " + std::to_string(version) + ", this build writes " + std::to_string(kStateVersion));
  }
  const std::uint32_t count = readU32(bytes, 12);
  // At least one section is required, which also makes the list's back() valid after the loop.
  if (count < 1 || count > kMaxSections) {
    return fail("section count " + std::to_string(count) + " outside 1.." + std::to_string(kMaxSections));
  }
  StateFile state;
  std::size_t o = kHeaderBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    // `o` never passes the end, since each length is checked against what remains, so this
    // subtraction cannot wrap.
    if (bytes.size() - o < kNameBytes + 4) {
      return fail("section " + std::to_string(i) + " of " + std::to_string(count) + " starts past the end of the image");
    }
    const std::string name(nameAt(bytes, o));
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
    // The stored offset is that of the payload; its record starts 36 bytes earlier, which the
    // digest check below subtracts again.
    state.list.push_back({name, static_cast<std::uint32_t>(o + kNameBytes + 4), length});
    o += kNameBytes + 4 + length;
  }
  if (const Entry last = state.list.back(); last.name == section::kDigest) {
    if (last.length != kDigestBytes) {
      return fail("the digest section is " + std::to_string(last.length) + " bytes; " + std::to_string(kDigestBytes) +
                  " were needed");
    }
    if (o != bytes.size()) return fail(std::to_string(bytes.size() - o) + " bytes follow the digest section");
    const std::span<const std::uint8_t> all(bytes);
    const brisel::content::Sha256Digest digest = brisel::content::sha256(all.first(last.offset - kNameBytes - 4));
    if (std::memcmp(digest.data(), all.data() + last.offset, kDigestBytes) != 0) {
      return fail("the file does not hash to the digest it carries: it is damaged, or was changed after it was saved");
    }
    // Dropped from the list, so callers see only machine and title sections.
    state.list.pop_back();
    state.digested = true;
  } else if (std::any_of(state.list.begin(), state.list.end(), [](const Entry& e) { return e.name == section::kDigest; })) {
    return fail("the digest section is not the last of the file");
  } else if (bytes.size() - o >= kNameBytes + 4 && nameAt(bytes, o) == section::kDigest) {
    // Older files end with their last section; a digest behind the counted ones means the count
    // was damaged.
    return fail("the section count leaves out the digest section that follows");
  }
  state.file = std::move(bytes);
  return state;
}

// The view points into this object's bytes and is valid only while they live. Nothing is returned
// for an absent name, while a section with an empty payload gives an empty view.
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
