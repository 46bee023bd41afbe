// The titles the program offers: each title's identity (how its boot executable is recognised and
// found), where executables are provisioned and which runtime runs each title; and the run budget
// that ends a headless run by itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "runtime/psx/machine/core/title_identity.h"

namespace psx::game {
class GameRuntime;
}

namespace psx::config {
struct Config;
}

namespace psx::host {

class TitleCatalog {
 public:
  virtual ~TitleCatalog() = default;
  virtual std::string_view productName() const = 0;
  virtual std::filesystem::path provisioningRoot() const = 0;
  virtual std::span<const TitleIdentity> titles() const = 0;
  virtual psx::game::GameRuntime& runtime(size_t index) const = 0;
};

class SingleTitleCatalog final : public TitleCatalog {
 public:
  // A null runtime is a broken contract: logged, then the process aborts.
  SingleTitleCatalog(const TitleIdentity& identity, std::filesystem::path root,
                     std::unique_ptr<psx::game::GameRuntime> runtime);
  ~SingleTitleCatalog() override;

  std::string_view productName() const override { return identity_.title; }
  std::filesystem::path provisioningRoot() const override { return root_; }
  std::span<const TitleIdentity> titles() const override { return {&identity_, 1}; }
  psx::game::GameRuntime& runtime(size_t index) const override;

 private:
  const TitleIdentity& identity_;
  std::filesystem::path root_;
  std::unique_ptr<psx::game::GameRuntime> runtime_;
};

struct RunBudgetInputs {
  int64_t nativeFrames = 0;
  bool debugEndpoint = false;
  bool padReplay = false;  // a pad replay or resume is requested
  bool padResume = false;  // it is a resume, which hands the pad to the player
  bool repl = false;
  bool window = false;
};

// How many host steps the process may take (0: uncapped), shared by all its sessions.
struct RunBudget {
  static constexpr uint64_t kHeadlessSteps = 120;

  uint64_t limit = 0;
  uint64_t used = 0;
  // A hidden pad replay without a budget ends where the replay stops driving the pad.
  bool endsWithReplay = false;

  // Reads the knobs and the launch configuration, decides, and logs the limit.
  static RunBudget fromConfig(const psx::config::Config& config);
  static RunBudget decide(const RunBudgetInputs& inputs);
};

}  // namespace psx::host
