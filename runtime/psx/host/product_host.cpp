#include "runtime/psx/host/product_host.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>

#include "brisel/cvar.h"
#include "brisel/log.h"
#include "brisel/platform.h"
#include "brisel/text.h"
#include "runtime/psx/catalog/executable_selection.h"
#include "runtime/psx/catalog/first_run_setup.h"
#include "runtime/psx/catalog/title_disc.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/config/parse.h"
#include "runtime/psx/debug-surface/debug_surface.h"
#include "runtime/psx/debug/memcensus.h"
#include "runtime/psx/host/picker_content.h"
#include "runtime/psx/host/picker_runtime.h"
#include "runtime/psx/host/picker_session.h"
#include "runtime/psx/host/saved_logo.h"
#include "runtime/psx/host/setup_screen.h"
#include "runtime/psx/input/pad_record_replay.h"
#include "runtime/psx/machine/platform/fs.h"
#include "runtime/psx/machine/platform/memcard.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/display_loss.h"
#include "runtime/psx/render/driver_cache.h"

namespace {
const brisel::Channel kCfgChannel{"cfg"};
const brisel::Channel kCliChannel{"cli"};
const brisel::Channel kBootChannel{"boot"};
const brisel::Channel kHostChannel{"host"};
constexpr const char* kScratchFolder = Fs::kScratchFolder;
}  // namespace

namespace psx::host {

ProductHost::Process::Process(const TitleCatalog& catalog, const psx::config::Config& launch)
    : config(launch), productName(catalog.productName()), budget(RunBudget::fromConfig(config)) {
  psx::debug::armMemoryCensus();
  services.config = &config;
  services.renderDevice = &renderDevice;
  services.hostInput = &hostInput;
  services.quitRequested = &quitRequested;
  services.budget = &budget;
  hostInput.bindQuitFlag(&quitRequested);
  renderDevice.windowTitle = productName.c_str();
  // The disc settings count as used even when this run finds its executable without the disc.
  for (const TitleIdentity& title : catalog.titles())
    psx::config::note_launch_names({title.discEnvVar, "KESTRUN_DISC"});
  psx::config::report_once();
  brisel::info(kCfgChannel.name(), "launch config: {}", config.describe());
}

ProductHost::ProductHost(const TitleCatalog& titles) : catalog(titles), launch(psx::config::Config::fromEnvironment()) {}

// The process objects go first; the launch configuration after them.
ProductHost::~ProductHost() { process_.reset(); }

ProductHost::Process& ProductHost::process() {
  if (process_ == nullptr) process_ = std::make_unique<Process>(catalog, launch);
  return *process_;
}

// The run's teardown ends once the process objects are gone, every device closed or left: until
// then an interrupt's fallback, or the bound of a run that reached its end, ends the process
// whatever the teardown meets. From there on the watchdog is quiet through the exit (under a
// sanitizer, the leak check at exit alone can outlast an interrupt's fallback).
int ProductHost::run(int argc, char** argv) {
  const int status = runAsAsked(argc, argv);
  process_.reset();
  psx::platform::Watchdog::endingInOrder();
  return status;
}

int ProductHost::runAsAsked(int argc, char** argv) {
  // A write past a file size limit (ulimit -f) fails and is said by its writer, the log's too,
  // rather than ending the run without a word: the first log line may be such a write, and so is
  // the driver cache's probe below.
  brisel::platform::fail_writes_past_file_size_limit();
  const char* program = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "product";
  if (launch.package) {
    psx::config::applyPackagedDefaults(launch.package->share);
  } else {
    // A program run from its build tree finds the UI's files there unless KESTRUN_ASSET_DIR says
    // otherwise; a tree without them changes nothing.
    std::error_code ec;
    const std::filesystem::path tree(KESTRUN_BUILD_TREE);
    if (std::filesystem::is_directory(tree / "assets" / "ui", ec))
      brisel::cvar::find("KESTRUN_ASSET_DIR")->apply(tree.string(), brisel::cvar::Layer::Default);
  }
  // From here on SIGINT and SIGTERM ask for an orderly end, also while the first-run setup is up.
  psx::platform::Watchdog::catchInterrupts();
  // Before any window or device, while no thread of the process reads the environment (the
  // watchdog's running clock, the only one started yet, never does).
  psx::render::switchOffUnusableDriverCache();
  // Why a run did not do what it was asked is said at exit, after the knob report's audit, so that
  // it is the last line.
  brisel::keep_last_words();
  if (argc <= 1) return catalog.titles().size() == 1 ? runOnlyTitle() : runSelector();
  const std::string tested = argc == 2 ? argv[1] : "";
  if (tested == "--help" || tested == "-h") {
    printUsage(program);
    return 0;
  }
  if (argc > 2 || (!tested.empty() && tested.front() == '-')) {
    brisel::error(kCliChannel.name(), "unexpected arguments; see {} --help", program);
    return 2;
  }
  if (!scratchFolderIsOwn()) return 2;
  removeStaleTemporaries();
  return runExecutable(std::filesystem::path(tested));
}

void ProductHost::printUsage(const char* program) const {
  const std::filesystem::path root = catalog.provisioningRoot();
  const std::span<const TitleIdentity> titles = catalog.titles();
  brisel::info(kCliChannel.name(), "Usage: {} [executable]", std::filesystem::path(program).filename().string());
  if (titles.size() == 1) {
    brisel::info(kCliChannel.name(), "With no argument: {} from {}.", titles.front().title,
                 titles.front().defaultExecutable(root).string());
  } else {
    brisel::info(kCliChannel.name(), "With no argument: the {} title selector over {}, then the chosen title, in this process.",
                 catalog.productName(), root.string());
  }
  brisel::info(kCliChannel.name(), "With an executable: run exactly that serial-identified executable (maintainer override).");
  brisel::info(kCliChannel.name(), "Titles:");
  for (const TitleIdentity& title : titles) brisel::info(kCliChannel.name(), "  {} ({})", title.title, title.serial);
  std::string settings;
  for (const TitleIdentity& title : titles) {
    if (title.discEnvVar) settings += std::string(title.discEnvVar) + " or ";
  }
  brisel::info(kCliChannel.name(),
               "Disc: set {}KESTRUN_DISC (in the environment or in ./.env) to the path of your CHD "
               "disc image, or put the image in the working directory.",
               settings);
  brisel::info(kCliChannel.name(), "Options: -h, --help  Show this help and exit.");
}

int ProductHost::runOnlyTitle() {
  const TitleIdentity& identity = catalog.titles().front();
  if (launch.package && !enterUserData(launch.package->root)) return 2;
  if (!scratchFolderIsOwn()) return 2;
  removeStaleTemporaries();
  const std::filesystem::path executable = identity.defaultExecutable(catalog.provisioningRoot());
  if (provisionExecutable(identity, executable) == ProvisionOutcome::Missing) {
    const SetupOutcome outcome = FirstRunSetup(identity, makeSetupScreen).run(psx::config::show_window());
    if (outcome != SetupOutcome::DiscSaved) return setupStatus(outcome);
    provisionExecutable(identity, executable);
  }
  return runExecutable(executable);
}

int ProductHost::runExecutable(const std::filesystem::path& executable) {
  SelectionResult selection = selectExecutableFile(executable, catalog.titles());
  if (selection.kind != SelectionKind::Selected) {
    brisel::error(kBootChannel.name(), "{}", brisel::text::printable(selection.message));
    if (!selection.detail.empty())
      brisel::error(kBootChannel.name(), "{}", brisel::text::printable(selection.detail));
    return 2;
  }
  TitleAvailability availability;
  availability.identity = selection.identity;
  availability.index = selection.index;
  availability.executable = executable;
  availability.bytes = std::move(selection.bytes);
  Process& objects = process();
  EndReason reason;
  int status = 0;
  {
    TitleSession session(catalog, availability, TitleSession::Role::Window, false, objects.services);
    reason = runToEnd(session);
    status = endStatus(reason, session);
    psx::platform::Watchdog::tearingDown(status);
  }
  return reason == EndReason::DrawFault ? endOnDrawFault() : status;
}

// 0 only for a run that did what it was asked; whatever ended it otherwise, its last line says why.
// The session's own end decides: a signal that comes once it has ended changes nothing.
int ProductHost::endStatus(EndReason reason, const TitleSession& session) {
  const TitleIdentity& title = session.title();
  if (reason == EndReason::StartFailed) return session.startRefusalStatus();
  if (reason == EndReason::DrawFault) return 3;
  if (reason == EndReason::DisplayLost) {
    brisel::last_words(kHostChannel.name(), psx::render::displayLossNotice(
                                                psx::render::displayLost().value_or("the display server")));
    return psx::render::kDisplayLostStatus;
  }
  if (session.interrupted) {
    brisel::last_words(kHostChannel.name(), fmt::format("{} was interrupted (SIGINT or SIGTERM)", title.title));
    return psx::platform::kInterruptExitStatus;
  }
  if (const std::string replayRefused = session.replayRefusal(); !replayRefused.empty()) {
    brisel::last_words(kHostChannel.name(), fmt::format("{} did not replay its pad recording: {}", title.title,
                                                        brisel::text::printable(replayRefused)));
    return 2;
  }
  return 0;
}

// Once the run ends no picture is due: the caller bounds the session's teardown (the watchdog's
// tearingDown) when the process ends with it, or stands the watchdog down until the next run.
EndReason ProductHost::runToEnd(TitleSession& session) {
  if (!session.boot()) {
    brisel::last_words(kBootChannel.name(),
                       fmt::format("{} could not be started: {}", session.title().title,
                                   brisel::text::printable(session.startRefusal())));
    return EndReason::StartFailed;
  }
  session.claimDebugEndpoint();
  while (session.endReason == EndReason::None) session.step();
  return session.endReason;
}

// The process ends with status 3 whether or not the player answers: the box waits a bounded time,
// the watchdog does not end it meanwhile, and the debug endpoint's port is free before the box's
// process starts.
int ProductHost::endOnDrawFault() {
  const psx::platform::Watchdog::StandDownScope ending;
  psx::debug::closeEndpoint();
  const psx::render::RenderDevice& device = process().renderDevice;
  device.reportFaultToPlayer();
  brisel::last_words(kHostChannel.name(), device.faultNotice());
  return 3;
}

bool ProductHost::enterUserData(const std::filesystem::path& packageRoot) const {
  std::string refusal = "no user-data directory";
  const std::optional<std::filesystem::path> self = brisel::platform::executable_path();
  std::optional<std::filesystem::path> directory;
  if (self) directory = brisel::platform::user_data_directory(self->stem().string());
  if (self && directory && brisel::platform::ensure_user_data_directory(*directory, refusal)) {
    if (::chdir(directory->c_str()) != 0) {
      brisel::error(kHostChannel.name(), "cannot enter {}: {}", directory->string(), std::strerror(errno));
      return false;
    }
    brisel::info(kHostChannel.name(), "packaged run from {}; data in {}", packageRoot.string(), directory->string());
    return true;
  }
  brisel::error(kHostChannel.name(), "{} cannot keep its data: {}", catalog.productName(), refusal);
  return false;
}

bool ProductHost::scratchFolderIsOwn() const {
  // The folders the run's own writers use unless a knob names others: the provisioned
  // executables, the card, the pad session recordings and dumps, the screenshots, the snapshots and
  // the census, the frame dumps and the owners journal. Each is checked from the scratch folder
  // down, as far as it exists; a link made there later is refused by the write.
  std::vector<std::string> folders{kScratchFolder};
  for (const TitleIdentity& title : catalog.titles())
    folders.push_back(title.defaultExecutable(catalog.provisioningRoot()).parent_path().string());
  for (const std::string& file :
       {Memcard::resolvePath({}), std::string(psx::input::PadRecordReplay::kDefaultSink)})
    folders.push_back(std::filesystem::path(file).parent_path().string());
  for (const char* folder : {"scratch/screenshots", "scratch/raw", "scratch/framedump"})
    folders.emplace_back(folder);
  folders.push_back(psx::config::owners_dir());
  for (const std::string& folder : folders) {
    const std::optional<Fs::Link> link = Fs::scratchLink(folder);
    if (!link) continue;
    brisel::error(kHostChannel.name(),
                  "{} is a link (to {}): the run keeps its card, states, dumps and executable in "
                  "its own folder and writes nothing through a link, so it does not start; make {} "
                  "a folder",
                  link->path, link->target, link->path);
    return false;
  }
  return true;
}

void ProductHost::removeStaleTemporaries() const {
  // The per-user folders hold files of other programs beside ours (the home may be shared or
  // synced, reached through a link), so there only the temporaries of our own files are taken, by
  // their names, wherever the folder is reached through. The settings' file counts also when this
  // run (a hidden one) keeps its settings in memory, and so does the GPU-fault marker.
  std::vector<std::filesystem::path> ownFiles;
  for (const TitleIdentity& title : catalog.titles()) {
    if (auto user = brisel::platform::user_data_directory(title.slug)) {
      ownFiles.push_back(*user / SavedDisc::kFileName);
      ownFiles.push_back(*user / SavedLogo::kFileName);
    }
  }
  if (auto settings = psx::config::user_settings_path()) ownFiles.push_back(*settings);
  if (auto marker = psx::render::faultMarkerPlace()) ownFiles.push_back(*marker);
  std::vector<std::filesystem::path> removed;
  for (const std::filesystem::path& file : ownFiles) {
    for (std::filesystem::path& stale : brisel::platform::remove_stale_temporaries_of(file))
      removed.push_back(std::move(stale));
  }
  // The run's own folders, where everything is the run's (its card, states, recordings, dumps and
  // what a verb names), at every depth: the provisioned executables' and scratch/. A link in them
  // is not followed, and the log says so.
  std::vector<std::filesystem::path> directories;
  for (const TitleIdentity& title : catalog.titles()) {
    const std::filesystem::path executable = title.defaultExecutable(catalog.provisioningRoot());
    directories.push_back(executable.has_parent_path() ? executable.parent_path() : ".");
  }
  std::error_code ec;
  directories.push_back(kScratchFolder);
  constexpr auto kOptions = std::filesystem::directory_options::skip_permission_denied;
  for (std::filesystem::recursive_directory_iterator it(kScratchFolder, kOptions, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kindError;
    if (!it->is_directory(kindError)) continue;
    if (it->is_symlink(kindError)) {
      brisel::info(kHostChannel.name(),
                   "the sweep of what unfinished writes left does not follow {}: it is a link",
                   it->path().string());
      continue;
    }
    directories.push_back(it->path());
  }
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  for (const std::filesystem::path& directory : directories) {
    for (std::filesystem::path& stale : brisel::platform::remove_stale_temporaries(directory))
      removed.push_back(std::move(stale));
  }
  for (const std::filesystem::path& stale : removed)
    brisel::info(kHostChannel.name(), "removed {}, left by a write that did not finish",
                 stale.string());
}

// A setup that did not end with a disc ends the run like the other refusals at start; a signal as
// it does everywhere.
int ProductHost::setupStatus(SetupOutcome outcome) {
  return outcome == SetupOutcome::Interrupted ? psx::platform::kInterruptExitStatus : 2;
}

SetupOutcome ProductHost::firstRun() const {
  SetupOutcome last = SetupOutcome::Failed;
  bool any = false;
  for (const TitleIdentity& title : catalog.titles()) {
    last = FirstRunSetup(title, makeSetupScreen).run(psx::config::show_window());
    if (last == SetupOutcome::Interrupted) return last;
    if (last != SetupOutcome::DiscSaved) continue;
    if (provisionExecutable(title, title.defaultExecutable(catalog.provisioningRoot())) != ProvisionOutcome::Missing)
      any = true;
  }
  return any ? SetupOutcome::DiscSaved : last;
}

// A catalog of other than one title starts with the title selector; a title chosen there runs in
// the window, and a return to the selector or the end of its run brings the selector back.
int ProductHost::runSelector() {
  Process& objects = process();
  if (launch.package && !enterUserData(launch.package->root)) return 2;
  if (!scratchFolderIsOwn()) return 2;
  removeStaleTemporaries();
  PickerRuntime runtime;
  const std::filesystem::path root = catalog.provisioningRoot();
  for (const TitleIdentity& title : catalog.titles()) provisionExecutable(title, title.defaultExecutable(root));
  const auto probe = [&] { return TitleAvailabilityProbe(root, catalog.titles()).probe(); };
  std::vector<TitleAvailability> found = probe();
  const bool anyAvailable =
      std::any_of(found.begin(), found.end(), [](const TitleAvailability& title) { return title.missing == 0; });
  if (!anyAvailable) {
    if (const SetupOutcome outcome = firstRun(); outcome != SetupOutcome::DiscSaved) {
      brisel::last_words(kHostChannel.name(), "the title selector has no title to offer: the setup ended without a disc");
      return setupStatus(outcome);
    }
    found = probe();
  }
  const std::string names = psx::config::picker_titles();
  std::vector<std::string> filter;
  for (std::string_view name : psx::config::splitList(names, ", \t")) filter.emplace_back(name);
  for (;;) {
    const PickerContent content(found, filter);
    PickerResult result;
    {
      PickerSession selector(runtime, catalog, content, objects.services);
      result = selector.run();
      if (result.kind == PickerResult::Kind::DrawFault) {
        psx::platform::Watchdog::tearingDown(3);
      } else if (result.kind == PickerResult::Kind::DisplayLost) {
        brisel::last_words(kHostChannel.name(), psx::render::displayLossNotice(
                                                    psx::render::displayLost().value_or("the display server")));
        psx::platform::Watchdog::tearingDown(psx::render::kDisplayLostStatus);
      } else if (result.kind == PickerResult::Kind::Left || result.session == nullptr) {
        if (result.interrupted)
          brisel::last_words(kHostChannel.name(),
                             "the title selector was interrupted (SIGINT or SIGTERM)");
        psx::platform::Watchdog::tearingDown(
            result.interrupted ? psx::platform::kInterruptExitStatus : 0);
      }
    }
    if (result.kind == PickerResult::Kind::DrawFault) return endOnDrawFault();
    if (result.kind == PickerResult::Kind::DisplayLost) return psx::render::kDisplayLostStatus;
    if (result.kind == PickerResult::Kind::Left || result.session == nullptr)
      return result.interrupted ? psx::platform::kInterruptExitStatus : 0;
    brisel::info(kHostChannel.name(), "starting {} ({})", result.session->title().title,
                 result.session->title().serial);
    const EndReason reason = runToEnd(*result.session);
    const int status = endStatus(reason, *result.session);
    // The selector comes back after a run that returned to it or ended by itself.
    const bool again =
        status == 0 && (reason == EndReason::ReturnToSelector || reason == EndReason::RunEnded);
    if (again) {
      psx::platform::Watchdog::standDown();
    } else {
      psx::platform::Watchdog::tearingDown(status);
    }
    result.session.reset();
    if (reason == EndReason::DrawFault) return endOnDrawFault();
    if (!again) return status;
    psx::platform::Watchdog::standUp();  // the selector runs again
    found = probe();
  }
}

}  // namespace psx::host
