/*
 * Reading takes two passes. The first walks the instruction stream and records decorations,
 * pointer types and variables in maps keyed by result id, since SPIR-V places decorations before
 * the ids they target are defined. The second joins those maps for each id that has a set
 * decoration, so a variable without one is not listed, and resources come out in ascending id
 * order.
 */
#pragma once
// A small SPIR-V reader for the shader tests: the module's entry points and every descriptor
// resource with its (set, binding) decorations, classed as sampler, uniform buffer or storage
// buffer.

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace spirv_reflect {

enum class Kind { sampler, uniformBuffer, storageBuffer, other };

struct Resource {
  Kind kind = Kind::other;
  std::uint32_t set = 0;
  std::uint32_t binding = 0;
};

struct Module {
  // Set only once the whole stream has been walked; while it is false, entryPoints may be partly
  // filled but resources is empty.
  bool valid = false;
  std::vector<std::string> entryPoints;
  bool originUpperLeft = false;
  std::vector<Resource> resources;
};

inline Module read(const std::uint8_t* bytes, std::size_t size) {
  Module out;
  if (size < 20 || size % 4 != 0) return out;
  std::vector<std::uint32_t> words(size / 4);
  // Copied into words so that the caller's bytes need no 4-byte alignment.
  std::memcpy(words.data(), bytes, size);
  if (words[0] != 0x07230203) return out;
  std::map<std::uint32_t, std::uint32_t> sets, bindings, pointerClass, pointee;
  std::map<std::uint32_t, std::uint32_t> variableType, variableClass;
  std::map<std::uint32_t, bool> block, bufferBlock, sampledImage;
  for (std::size_t at = 5; at < words.size();) {
    const std::uint32_t count = words[at] >> 16;
    const std::uint32_t op = words[at] & 0xFFFF;
    // A zero count would never advance the loop, and one past the end would read outside the
    // words. The word 0x00040047 gives count 4, op 71.
    if (count == 0 || at + count > words.size()) return out;
    const std::uint32_t* w = &words[at];
    switch (op) {
      case 15: {  // OpEntryPoint
        const char* name = reinterpret_cast<const char*>(w + 3);
        out.entryPoints.emplace_back(name, strnlen(name, (count - 3) * 4));
        break;
      }
      case 16:  // OpExecutionMode
        if (count >= 3 && w[2] == 7) out.originUpperLeft = true;
        break;
      case 71:  // OpDecorate
        if (count >= 4 && w[2] == 34) sets[w[1]] = w[3];
        if (count >= 4 && w[2] == 33) bindings[w[1]] = w[3];
        if (w[2] == 2) block[w[1]] = true;
        if (w[2] == 3) bufferBlock[w[1]] = true;
        break;
      case 27: sampledImage[w[1]] = true; break;  // OpTypeSampledImage
      case 32:                                     // OpTypePointer
        pointerClass[w[1]] = w[2];
        pointee[w[1]] = w[3];
        break;
      case 59:  // OpVariable
        variableType[w[2]] = w[1];
        variableClass[w[2]] = w[3];
        break;
      default: break;
    }
    at += count;
  }
  for (const auto& [id, set] : sets) {
    Resource r;
    r.set = set;
    // A missing binding becomes ~0u so that it cannot pass for binding 0.
    r.binding = bindings.count(id) != 0 ? bindings[id] : ~0u;
    // Ids never recorded read as 0 or false through operator[], which ends in Kind::other.
    const std::uint32_t type = pointee[variableType[id]];
    switch (variableClass[id]) {
      case 0: r.kind = sampledImage[type] ? Kind::sampler : Kind::other; break;  // UniformConstant
      // BufferBlock marks a storage buffer in the Uniform class: variable 3 of type 16 pointing to
      // 11, with 11 so decorated, is one.
      case 2: r.kind = bufferBlock[type] ? Kind::storageBuffer : block[type] ? Kind::uniformBuffer : Kind::other; break;
      case 12: r.kind = Kind::storageBuffer; break;  // StorageBuffer
      default: break;
    }
    out.resources.push_back(r);
  }
  out.valid = true;
  return out;
}

}  // namespace spirv_reflect
