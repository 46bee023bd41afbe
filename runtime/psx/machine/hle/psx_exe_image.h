// The PS-X EXE image: a 2,048-byte header followed by text that is copied to one contiguous place
// in main RAM. The header is checked without trusting any of it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/psx/machine/exec/image_catalog.h"

class Core;

namespace psx::cpu {

constexpr uint32_t kPsxExeHeaderBytes = 0x800;
constexpr uint32_t kMainRamBytes = 0x200000;

struct PsxExeHeader {
  uint32_t entry = 0;
  uint32_t globalPointer = 0;
  uint32_t textAddress = 0;
  uint32_t textSize = 0;
  uint32_t stackBase = 0;
  uint32_t stackOffset = 0;
  uint32_t stackTop = 0;       // stackBase + stackOffset, 0 when the image names no stack
  uint32_t textRamOffset = 0;  // physical RAM offset of the text
  uint32_t textEnd = 0;        // textRamOffset + textSize
};

struct PsxExeParse {
  PsxExeHeader header;
  bool ok = false;
  std::string error;  // the refusal, a complete sentence
};

struct PsxExeLoad {
  ImageIdentity image;
  bool loaded = false;
  PsxExeHeader header;
  std::string error;  // empty when loaded
};

// Pure: reads nothing but the bytes and changes nothing.
PsxExeParse readPsxExeImage(std::span<const uint8_t> bytes);

// Copies the text into RAM, registers it as a code image named `imageName` and sets pc, gp and
// (when the image names a stack) sp and fp. A refusal changes nothing in the machine.
PsxExeLoad loadPsxExeImage(Core& core, std::span<const uint8_t> bytes, std::string_view imageName);

// loadPsxExeImage for a program started on its own: a default stack when it names none, and a
// return address that ends the program.
PsxExeLoad loadTopLevelPsxExe(Core& core, std::span<const uint8_t> bytes, std::string_view imageName);

// An address in one of the three RAM segments whose physical form lies below the end of RAM.
bool isMappedMainRam(uint32_t address);

}  // namespace psx::cpu
