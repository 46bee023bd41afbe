#pragma once
// The machine's one memory card: a raw image file of 1,024 frames of 128 bytes, and the BIOS file
// services the game saves through on the device "bu".
//
// Image layout: frame 0 is the header ("MC", checksum at byte 127); frames 1-15 are the directory
// frames, frame n describing the file that starts in block n; blocks 1-15 (64 frames each) hold
// the file data, all 64 frames of a block (8,192 bytes; a file's first frame is its title frame,
// which the game writes as data like any other). A file of several blocks is a chain: its first directory frame is in use
// (0x51), the following ones are continuation (0x52) and end (0x53) frames, and bytes 8-9 of each
// link to the next block (0-based block number, 0xFFFF for none).

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/machine/platform/card_snapshot.h"
#include "runtime/psx/machine/platform/card_syscall_log.h"

class Core;
namespace psx {
struct MachineParts;
}

// One open card file, descriptors 3 to 10.
struct CardFileSlot {
  std::uint32_t open = 0;
  std::uint32_t block = 0;     // the directory frame (1-15) that describes the file
  std::uint32_t position = 0;  // file position in bytes
  std::uint32_t size = 0;      // the size recorded in the directory frame when opened
  // The blocks the file owns, in order; reads and writes never leave them.
  std::uint32_t blockCount = 0;
  std::array<std::uint8_t, 15> blocks{};
};

class Memcard {
 public:
  static constexpr std::uint32_t kFrames = 1024;
  static constexpr std::uint32_t kFrameBytes = 128;
  static constexpr std::uint32_t kImageBytes = kFrames * kFrameBytes;
  static constexpr std::uint32_t kDirectoryFrames = 15;
  static constexpr std::uint32_t kBlockDataBytes = 64 * kFrameBytes;
  static constexpr std::uint32_t kFirstDescriptor = 3;
  static constexpr std::uint32_t kFileSlots = 8;
  static constexpr std::uint8_t kStateFree = 0xA0;
  static constexpr std::uint8_t kStateInUse = 0x51;
  static constexpr std::uint8_t kStateLinkMiddle = 0x52;
  static constexpr std::uint8_t kStateLinkEnd = 0x53;
  static constexpr const char* kDefaultPath = "scratch/saves/card.mcr";

  using Frame = std::array<std::uint8_t, kFrameBytes>;

  explicit Memcard(psx::MachineParts* owner = nullptr) : parts(owner) {}
  ~Memcard();
  Memcard(const Memcard&) = delete;
  Memcard& operator=(const Memcard&) = delete;

  // KESTRUN_CARD, else the title's card path, else kDefaultPath.
  static std::string resolvePath(std::string_view titleCardPath);
  // The first 2,048 bytes of a blank card: the header and 15 free directory frames.
  static std::array<std::uint8_t, 16 * kFrameBytes> formattedDirectory();
  // A whole blank card: the formatted directory, then zeros.
  static std::vector<std::uint8_t> blankImage();

  // Opens, creates or extends the image; nothing when it is open already.
  void init();
  bool isOpen() const { return opened; }
  // Frames are read from and written to the card held in memory; written frames reach the disk
  // with the next commit.
  bool readFrame(std::uint32_t frame, std::span<std::uint8_t, kFrameBytes> buffer);
  bool writeFrame(std::uint32_t frame, std::span<const std::uint8_t, kFrameBytes> bytes);
  // Writes the whole image over the file through the safe write when frames changed since the
  // last commit, so the file always holds a whole card, old or new. False when that write failed
  // (the changes stay pending and the next commit tries again).
  bool commit();
  // The end of an emulated field: a burst of frame writes has ended when a field passes without
  // one, and the card is committed then.
  void endField();
  psx::input::CardSnapshot snapshot();

  // BIOS file services; false when the function is not served.
  bool dispatchBiosA0(std::uint32_t function, Core* core);
  bool dispatchBiosB0(std::uint32_t function, Core* core);
  // Installs the device "bu" in the kernel device table.
  void install();
  // Writes a new file of `size` bytes (rounded up to whole blocks) into the directory; the first
  // directory frame, or -1 when the name is empty or the card lacks the free blocks.
  int dirCreate(std::string_view name, std::uint32_t size);
  bool dirScanNext(Core* core, std::uint32_t entryAddress);
  void restoreScanCursor(std::string_view pattern, std::uint32_t cursor);
  // A save state's card: the image (kImageBytes) and the open files, whose block chains are
  // rebuilt from the image's directory. The file on disk follows with saveRestoredImage.
  void adoptState(std::span<const std::uint8_t> cardImage, const std::array<CardFileSlot, kFileSlots>& slots);
  // Writes the card held in memory over the card file when they differ, after keeping the file
  // that was there as "<path>.bak"; both through the safe write. False with the reason when either
  // write failed.
  bool saveRestoredImage(std::string& error);

  // --- members, in this order ---
  psx::MachineParts* parts = nullptr;
  std::vector<std::uint8_t> image;  // the whole file while open, at least kImageBytes
  std::string path;
  psx::platform::card::SyscallLog syscallLog;
  std::array<CardFileSlot, kFileSlots> fileSlots{};
  std::array<char, 64> scanPattern{};
  std::uint32_t scanCursor = 16;

 private:
  std::string titleCardPath() const;
  bool openExisting();
  bool createBlank();
  void fail(const std::string& reason);
  void deliverCardEvents(bool ok);
  CardFileSlot* slotFor(std::uint32_t descriptor);
  std::uint32_t chainOf(std::uint32_t block, std::array<std::uint8_t, 15>& blocks);
  int findFile(std::string_view name);
  // Frame of byte p of a slot's file; 0 when p lies past the file's blocks.
  static std::uint32_t frameOf(const CardFileSlot& slot, std::uint32_t p);
  bool transfer(CardFileSlot& slot, Core& core, std::uint32_t guest, std::uint32_t length, bool toCard);
  void serveOpen(Core& core);
  void serveSeek(Core& core);
  void serveRead(Core& core);
  void serveWrite(Core& core);
  void serveClose(Core& core);
  void serveFirstFile(Core& core);
  void serveNextFile(Core& core);
  void serveErase(Core& core);
  void serveRawWrite(Core& core);
  void serveRawRead(Core& core);

  bool refused = false;  // the image path names something that is not a card; not retried
  bool opened = false;
  bool pending = false;           // frames written since the last commit
  bool writtenThisField = false;  // a frame was written since the last field ended
  bool saveFailing = false;  // the last commit's write failed (logged once, until one succeeds)
  bool failing = false;      // the card could not be opened (logged once, until it opens)
};
