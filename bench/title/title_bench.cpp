// The title module's per-call costs: a guest call run to its return through the resumable call
// (its overhead over the two guest instructions it runs), and the authentication of a boot
// module of the retail size (hash, publish, bind, install).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "brisel/content.h"
#include "game/boot/module_images.h"
#include "game/entry/retail.h"
#include "game/execution/guest_calls.h"
#include "game/runtime/runtime.h"
#include "game/runtime/session.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/game/game.h"

namespace {

constexpr std::uint32_t kRoutine = 0x80030000;

void BM_RunGuestCallToReturn(benchmark::State& state) {
  jostleton::Runtime runtime(jostleton::kRetail);
  auto game = std::make_unique<Game>(runtime);
  Core& core = game->core;
  core.mem_w32(kRoutine, 0x03E00008, psx::cpu::ExecutableWriteSource::module_load);  // jr ra
  core.mem_w32(kRoutine + 4, 0x24020007, psx::cpu::ExecutableWriteSource::module_load);  // addiu v0, zero, 7
  core.imageCatalog().activate("routine", {0x30000, 0x31000}, 1);
  core.gpr[29] = 0x801FFF00;
  for (auto _ : state) {
    benchmark::DoNotOptimize(jostleton::runtime::runGuestCallToReturn(core, kRoutine, kRoutine + 0x100, "bench"));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RunGuestCallToReturn);

void BM_BootModuleAuthentication(benchmark::State& state) {
  jostleton::TitleData data = jostleton::kRetail;
  std::vector<std::uint8_t> bytes(data.boot.bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
  const std::uint32_t witness = data.boot.loadAddress + 0x40;
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(witness >> (8 * i));
  const std::string digest = brisel::content::sha256_hex(brisel::content::sha256(bytes));
  data.boot.expectedDigest = digest;
  data.boot.expectedEntryWord = witness;
  jostleton::Runtime runtime(data);
  auto game = std::make_unique<Game>(runtime);
  Core& core = game->core;
  core.mem_write(data.boot.loadAddress, bytes.data(), bytes.size(), psx::cpu::ExecutableWriteSource::module_load);
  jostleton::session(core).execution.registerOverride(jostleton::runtime::GuestImage::boot, 0x8008ADA4, "note",
                                                       [](Core*) {});
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        jostleton::completeBootImageRead(core, data.boot.lba, data.boot.loadAddress, data.boot.sectors));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BootModuleAuthentication);

}  // namespace
