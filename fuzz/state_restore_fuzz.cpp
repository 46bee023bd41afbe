// libFuzzer target over the save-state container: any bytes either open, with every section a
// view inside the file under a known name, or are refused with one sentence. The restore of each
// section on a live machine is run over seeded mutations by the state tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/psx/state/section_table.h"
#include "runtime/psx/state/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  psx::state::StateFile::OpenError error;
  const auto file = psx::state::StateFile::open(bytes, error);
  if (!file) {
    if (error.text.empty()) std::abort();
    return 0;
  }
  std::size_t end = psx::state::kHeaderBytes;
  for (const auto& entry : file->entries()) {
    const auto payload = file->section(entry.name);
    if (!payload || payload->size() != entry.length || entry.offset < end || entry.offset + entry.length > size) {
      std::abort();
    }
    end = entry.offset + entry.length;
  }
  return 0;
}
