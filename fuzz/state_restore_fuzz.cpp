// libFuzzer target over save-state loads. Any bytes either open as a state file, with every
// section a view inside the file under a known name, or are refused with one sentence. The same
// input is then loaded into a live synthetic machine (kestrun-synth's executable a few frames in):
//   byte 0       which section the input changes (one past the last: the rest is a whole file;
//                a changed section is sealed into a file with its digest)
//   byte 1       bit 0 set: the rest replaces the section's payload; clear: the rest is a list of
//                6-byte edits of the captured payload (u32 offset, u8 value, u8 op: set, xor,
//                cut the payload there, insert the value there)
// A refused load must leave the machine exactly as it was captured; after a load that succeeds
// the capture is loaded again, so every input starts from the same machine.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/host/title_session.h"
#include "runtime/psx/state/machine_state.h"
#include "runtime/psx/state/section_table.h"
#include "runtime/psx/state/state_file.h"
#include "synth_title.h"

// The machine's host objects live for the whole run; leaks at exit are not what this looks for.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using Bytes = std::vector<std::uint8_t>;
using psx::state::StateFile;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "state_restore_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

// Opens any bytes; a refusal must say why, an opened file must hold its sections in order.
void checkOpen(const Bytes& bytes) {
  StateFile::OpenError error;
  const auto file = StateFile::open(bytes, error);
  if (!file) {
    if (error.text.empty()) fail("open", "refused without a sentence");
    return;
  }
  std::size_t end = psx::state::kHeaderBytes;
  for (const auto& entry : file->entries()) {
    const auto payload = file->section(entry.name);
    if (!payload || payload->size() != entry.length || entry.offset < end || entry.offset + entry.length > bytes.size()) {
      fail("open", "section '" + entry.name + "' is not a view inside the file");
    }
    end = entry.offset + entry.length;
  }
}

// The directory of the card file the loads write; removed when the run ends.
std::string& cardDirectory() {
  static std::string path;
  return path;
}

struct Machine {
  Machine() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "state_restore_fuzz.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("setup", "no temporary directory");
    cardDirectory() = pattern;
    // The log would cost more than the code under test; what this checks it checks itself.
    brisel::set_sink([](brisel::Level, std::string_view) {});
    std::atexit([] { std::filesystem::remove_all(cardDirectory()); });
    psx::config::set_runtime("KESTRUN_CARD", pattern + "/card.mcr");
    psx::config::set_runtime("KESTRUN_PAD_RECORD", "0");
    if (!title.loaded()) fail("setup", std::string("cannot read ") + SYNTH_EXE);
    catalog = kestrun::synth::makeCatalog(title);
    availability.identity = &catalog->titles().front();
    availability.executable = "scratch/bin/synthetic/KEST_000.02";
    availability.bytes = title.exe();
    session = std::make_unique<psx::host::TitleSession>(*catalog, availability,
                                                        psx::host::TitleSession::Role::Window, false, process.services);
    if (!session->boot()) fail("setup", "the synthetic title did not boot");
    for (int i = 0; i < 6; ++i) session->step();
    good = capture();
    StateFile::OpenError error;
    auto file = StateFile::open(good, error);
    if (!file) fail("setup", error.text);
    for (const psx::state::SectionRow& row : psx::state::kSections) {
      const auto payload = *file->section(row.name);
      payloads.emplace_back(payload.begin(), payload.end());
    }
  }

  Bytes capture() {
    std::string error;
    auto bytes = psx::state::MachineState(*session->game()).capture(error);
    if (!bytes) fail("capture", error);
    return std::move(*bytes);
  }
  bool restore(const Bytes& bytes, std::string& error) {
    const auto outcome = psx::state::MachineState(*session->game()).restore(bytes, error);
    if (outcome.has_value() == !error.empty()) fail("restore", "the outcome and the sentence disagree: " + error);
    return outcome.has_value();
  }

  // The good capture with one section's payload replaced, sealed again so that the load reaches
  // the section's decoder.
  Bytes withSection(std::size_t index, const Bytes& payload) const {
    psx::state::StateImage image;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      image.add(psx::state::kSections[i].name, i == index ? payload : payloads[i]);
    }
    image.seal();
    return image.take();
  }

  const kestrun::synth::SynthTitle title{SYNTH_EXE};
  std::unique_ptr<psx::host::TitleCatalog> catalog;
  psx::host::TitleAvailability availability;
  kestrun::synth::HeadlessServices process;
  std::unique_ptr<psx::host::TitleSession> session;
  Bytes good;
  std::vector<Bytes> payloads;  // the good capture's, in table order
};

Bytes edited(Bytes payload, const std::uint8_t* edits, std::size_t size) {
  for (std::size_t at = 0; at + 6 <= size; at += 6) {
    const std::uint32_t word = std::uint32_t{edits[at]} | std::uint32_t{edits[at + 1]} << 8 |
                               std::uint32_t{edits[at + 2]} << 16 | std::uint32_t{edits[at + 3]} << 24;
    const std::size_t offset = payload.empty() ? 0 : word % payload.size();
    const std::uint8_t value = edits[at + 4];
    switch (edits[at + 5] % 4) {
      case 0: if (!payload.empty()) payload[offset] = value; break;
      case 1: if (!payload.empty()) payload[offset] ^= value; break;
      case 2: payload.resize(offset); break;
      case 3: payload.insert(payload.begin() + static_cast<std::ptrdiff_t>(offset), value); break;
    }
  }
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkOpen(Bytes(data, data + size));
  if (size < 2) return 0;
  static Machine* machine = new Machine();  // never destroyed: its threads run until exit

  const std::size_t section = data[0] % (psx::state::kSectionCount + 1);
  const Bytes rest(data + 2, data + size);
  Bytes state;
  if (section == psx::state::kSectionCount) {
    state = rest;
  } else {
    const Bytes payload = (data[1] & 1) != 0 ? rest : edited(machine->payloads[section], rest.data(), rest.size());
    state = machine->withSection(section, payload);
  }
  std::string error;
  if (machine->restore(state, error)) {
    if (!machine->restore(machine->good, error)) fail("restore", "the good capture was refused: " + error);
  } else if (machine->capture() != machine->good) {
    fail("restore", "a refused load changed the machine: " + error);
  }
  return 0;
}
