#pragma once
// Text views of what the game draws: the scene, a classified display list of one guest ordering
// table (fills, VRAM copies and semi-transparent untextured polygons, with totals), and the display.

#include <cstdint>
#include <cstdio>
#include <span>

class Core;

namespace psx::debug {

// What a scene counted.
struct SceneCounts {
  int poly = 0;
  int rect = 0;
  int line = 0;
  int fill = 0;
  int vramcopy = 0;
  int upload = 0;
  int env = 0;
  int hostPackets = 0;
};

// Classifies one run of GP0 words into the counters, writing a line for each fill, VRAM copy and
// semi-transparent untextured polygon; a line primitive ends the run.
void classifyWords(std::span<const std::uint32_t> words, SceneCounts& counts, std::FILE* out);

// Writes the scene of the ordering table at `head`.
void writeScene(Core& core, std::uint32_t head, std::FILE* out);

// Logs the scene of the table at `head`, line by line, on channel "scene".
void logScene(Core& core, std::uint32_t head);

// Writes the scene of the table the machine last received through GPU DMA.
void dumpScene(Core& core, std::FILE* out);

// Writes the software GPU's displayed VRAM rectangle with its video standard and colour depth,
// and the drawing area's origin.
void dumpDisplay(Core& core, std::FILE* out);

// The display presenter's picture count, or 0 for a machine without a Game.
int pictureCount(const Core& core);

}  // namespace psx::debug
