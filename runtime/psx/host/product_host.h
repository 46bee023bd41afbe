// The product host: decides from the command line what the process runs (the catalog's only
// title, an executable named on the command line, or the title selector), prepares a packaged
// run, provisions and checks the boot executable, keeps the long-lived process objects, runs title
// sessions to their end and turns the way they ended into the exit status.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/psx/catalog/first_run_setup.h"
#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/host/title_session.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/render_device.h"

namespace psx::host {

class ProductHost final {
 public:
  // The objects that live as long as the process once created, in construction order.
  struct Process {
    explicit Process(const TitleCatalog& catalog, const psx::config::Config& launch);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    psx::config::Config config;
    psx::render::RenderDevice renderDevice;
    std::string productName;
    bool quitRequested = false;
    psx::input::HostInput hostInput;
    RunBudget budget;
    SessionServices services;
    psx::platform::Watchdog watchdog;
  };

  // Reads the launch configuration from the environment.
  explicit ProductHost(const TitleCatalog& catalog);
  ~ProductHost();
  ProductHost(const ProductHost&) = delete;
  ProductHost& operator=(const ProductHost&) = delete;

  // Runs what the command line asks for and returns the exit status.
  int run(int argc, char** argv);
  int runAsAsked(int argc, char** argv);

  int runOnlyTitle();
  int runSelector();
  int runExecutable(const std::filesystem::path& executable);
  void printUsage(const char* program) const;
  bool enterUserData(const std::filesystem::path& packageRoot) const;
  // The setup of each title in turn until one saves a usable disc; how the last one ended.
  SetupOutcome firstRun() const;
  static int setupStatus(SetupOutcome outcome);
  // Refuses a scratch folder that is a link, or a folder in it that the run's writers use by
  // default: the run's card, states, dumps and executable stay in the run's own folder. False,
  // with the reason logged, when one is.
  bool scratchFolderIsOwn() const;
  // Removes what interrupted whole-file writes of earlier runs left: in the titles' per-user
  // directories, the settings' folder and the GPU-fault marker's the temporaries of the run's own
  // files there, by their names, wherever the folder is reached through; beside the provisioned
  // executables and at every depth of the scratch folder, the run's own folders, every temporary of
  // a dead writer (a link there is not followed, which the log says). A card or settings file named
  // elsewhere sweeps its own temporaries when it is opened.
  void removeStaleTemporaries() const;
  Process& process();
  int endOnDrawFault();
  // The status of a session that has ended, decided before it is torn down; its last words are
  // said. A draw fault's 3 is told to the player once the session is gone (endOnDrawFault).
  static int endStatus(EndReason reason, const TitleSession& session);
  static EndReason runToEnd(TitleSession& session);

 private:
  const TitleCatalog& catalog;
  psx::config::Config launch;
  std::unique_ptr<Process> process_;
};

}  // namespace psx::host
