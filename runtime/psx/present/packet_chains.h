#pragma once
// Captures the packet chain a re-run of the game's draw code built: from its head, every packet's
// words with the GTE place of each word, host-held packets attached to its nodes in the order the
// ordering-table walk would draw them, into flat arrays for the packet decoder. The chain is
// followed by the front end's ordering-table cursor, so a chain that loops is caught by the same
// checkpoint cycle check with doubling distance as a guest draw list; a re-drawn chain is only
// speculative, so its loop ends the capture with a warning instead of a draw fault.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/psx/machine/cpu/gte.h"
#include "runtime/psx/gpu/gp0_decode.h"

class Core;

namespace psx::present {

class HostMemory;

// Where the walker reads words: host ranges first when it has them, else guest memory.
struct EmitMemory {
  Core& core;
  const HostMemory* held = nullptr;

  void readWords(std::uint32_t address, std::span<std::uint32_t> out) const;
  void readPlaces(std::uint32_t address, std::span<std::optional<psx::cpu::GtePlace>> out) const;
  // The routine that stored the placed words when all placed words name the same one; else 0.
  std::uint32_t placingSite(std::uint32_t address, std::span<const std::uint32_t> words) const;
};

class PacketChainWalker {
 public:
  PacketChainWalker(EmitMemory memory, std::uint32_t limit, std::uint32_t rangeBase, std::uint32_t rangeBytes)
      : memory(memory), limit(limit), rangeBase(rangeBase), rangeBytes(rangeBytes) {}

  // Appends the chain's packets, words and places in drawing order; clears nothing first. False
  // when the chain loops (what was captured up to the loop stays).
  bool capture(std::uint32_t head, std::vector<psx::gpu::CapturedPacket>& packets, std::vector<std::uint32_t>& words,
               std::vector<std::optional<psx::cpu::GtePlace>>& places);

  EmitMemory memory;
  std::uint32_t limit = 0;
  std::uint32_t rangeBase = 0;
  std::uint32_t rangeBytes = 0;  // 0: no range check
  std::uint32_t walked = 0;      // over every chain this walker captured
  std::array<std::uint32_t, 255> words{};
  std::array<std::optional<psx::cpu::GtePlace>, 255> places{};

 private:
  void hostPackets(std::uint32_t node, bool after, std::vector<psx::gpu::CapturedPacket>& packets,
                   std::vector<std::uint32_t>& words, std::vector<std::optional<psx::cpu::GtePlace>>& places);
};

}  // namespace psx::present
