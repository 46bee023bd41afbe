// The setup session: wanted files, the player's selections, where each chosen file is placed
// (where it lies, or copied into a private "setup-" staging directory), which rows are still
// missing, and the validator's verdict on a complete set.
#include <array>
#include <fstream>
#include <random>
#include <system_error>

#include "setup_ui/setup_ui.h"

namespace setup_ui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// Eight characters drawn uniformly from the alphabet, from a generator seeded by the system.
std::string randomSuffix() {
  std::array<std::uint32_t, 4> seed{};
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  if (!urandom.read(reinterpret_cast<char*>(seed.data()), sizeof seed)) {
    std::random_device device;
    for (auto& word : seed) word = device();
  }
  std::seed_seq sequence(seed.begin(), seed.end());
  std::mt19937 generator(sequence);
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 8; ++i) out += kAlphabet[pick(generator)];
  return out;
}

void removeAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

struct Session::State {
  Config config;
  SessionOptions options;
  Validator validator;
  std::vector<Entry> entries;
  std::vector<StagedFile> staged;
  Status status = Status::waiting;
  std::string message;
  fs::path staging;
  double progress = 0;
  bool validated = false;

  bool makeStaging() {
    if (config.adopt_in_place || !staging.empty()) return true;
    std::error_code ec;
    fs::create_directories(options.staging_root, ec);
    if (ec) {
      message = "The setup area could not be created: " + ec.message();
      return false;
    }
    fs::path dir = options.staging_root / ("setup-" + randomSuffix());
    fs::create_directories(dir, ec);
    if (ec) {
      message = "The setup area could not be created: " + ec.message();
      return false;
    }
    staging = dir;
    return true;
  }

  bool place(const fs::path& path, const FileSpec& spec, bool archive, std::string& error) {
    std::error_code ec;
    StagedFile file{spec, path, 0, archive};
    const fs::file_status type = fs::status(path, ec);
    if (config.adopt_in_place) {
      if (fs::is_directory(type)) {
        file.size = 0;
      } else if (fs::is_regular_file(type)) {
        const auto size = fs::file_size(path, ec);
        file.size = ec ? 0 : size;
      } else {
        error = "the selected location could not be read";
        return false;
      }
    } else {
      const auto size = fs::file_size(path, ec);
      if (ec || !fs::is_regular_file(type)) {
        error = "the selected file could not be read";
        return false;
      }
      if (size > options.max_file_size) {
        error = "the selected file is larger than this setup accepts";
        return false;
      }
      // A single-file copy has no expected name: it keeps the chosen file's own.
      std::string name = archive ? "archive-" + randomSuffix() + ".zip" : spec.file_name;
      if (name.empty()) name = path.filename().string();
      const fs::path target = staging / name;
      fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        error = "the selected file could not be copied: " + ec.message();
        return false;
      }
      file.path = target;
      file.size = size;
    }
    staged.push_back(std::move(file));
    return true;
  }

  void markRows() {
    for (Entry& entry : entries) {
      entry.staged = false;
      entry.size = 0;
    }
    for (const StagedFile& file : staged) {
      if (file.archive) continue;
      for (Entry& entry : entries) {
        if (entry.spec.id == file.spec.id) {
          entry.staged = true;
          entry.size = file.size;
        }
      }
    }
  }

  void refresh() {
    const size_t required = config.files.size();
    size_t present = 0;
    bool archive = false;
    for (const StagedFile& file : staged) archive = archive || file.archive;
    if (archive) {
      present = required;
    } else {
      if (entries.empty()) {
        message.clear();
        return;
      }
      for (const Entry& entry : entries) present += entry.staged ? 1 : 0;
    }
    if (present >= required && required > 0) {
      if (status != Status::accepted) status = Status::ready;
    } else if (present == 0) {
      message.clear();
    } else {
      std::string missing;
      for (const Entry& entry : entries) {
        if (entry.staged) continue;
        if (!missing.empty()) missing += ", ";
        missing += entry.spec.file_name;
      }
      message = "Still needed: " + missing;
    }
  }

  void reset() {
    if (!staging.empty()) removeAll(staging);
    staging.clear();
    staged.clear();
    validated = false;
    status = Status::waiting;
    message.clear();
    progress = 0;
    markRows();
  }
};

Session::Session(Config config, SessionOptions options, Validator validator) : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
  state_->options = std::move(options);
  state_->validator = std::move(validator);
  for (const FileSpec& spec : state_->config.files) state_->entries.push_back({spec, false, 0});
}

Session::~Session() {
  if (!state_->staging.empty()) removeAll(state_->staging);
}

std::uint64_t Session::add_selected(const std::vector<fs::path>& paths, std::string& error) {
  State& s = *state_;
  error.clear();
  if (paths.empty()) {
    error = "no files were selected";
    return 0;
  }
  if (!s.makeStaging()) {
    error = s.message;
    return 0;
  }
  if (s.config.files.size() == 1 && s.config.files.front().file_name.empty()) {
    if (paths.size() > 1) {
      error = "choose a single file or folder";
      return 0;
    }
    s.reset();
    if (!s.makeStaging()) {
      error = s.message;
      return 0;
    }
    if (!s.place(paths.front(), s.config.files.front(), false, error)) return 0;
    s.markRows();
    s.refresh();
    return 1;
  }
  const std::string first = paths.front().filename().string();
  if (paths.size() == 1 && s.config.accept_archive && first.size() >= 5 && first.ends_with(".zip")) {
    s.reset();
    if (!s.makeStaging()) {
      error = s.message;
      return 0;
    }
    if (!s.place(paths.front(), FileSpec{"archive", first, first}, true, error)) return 0;
    s.status = Status::ready;
    s.message.clear();
    return 1;
  }
  std::uint64_t placed = 0;
  for (const fs::path& path : paths) {
    const std::string name = path.filename().string();
    const FileSpec* match = nullptr;
    for (const FileSpec& spec : s.config.files) {
      if (spec.file_name == name) {
        match = &spec;
        break;
      }
    }
    if (match == nullptr) {
      if (error.empty()) error = "the selection contains a file that is not part of the set: " + name;
      continue;
    }
    bool already = false;
    for (const StagedFile& file : s.staged) already = already || (!file.archive && file.spec.id == match->id);
    if (already) continue;
    std::string failure;
    if (s.place(path, *match, false, failure))
      ++placed;
    else if (error.empty())
      error = failure;
  }
  s.markRows();
  if (placed > 0 && error.empty()) s.message.clear();
  s.refresh();
  if (error.empty()) error = (s.status == Status::ready || s.status == Status::accepted) ? std::string() : s.message;
  return placed;
}

void Session::validate_if_ready() {
  State& s = *state_;
  if (s.status != Status::ready || s.validated || (s.config.files.empty() && s.staged.empty())) return;
  s.validated = true;
  if (!s.validator) {
    s.status = Status::accepted;
    return;
  }
  std::string reply = s.validator(s.staged);
  if (!reply.empty()) {
    s.status = Status::rejected;
    s.message = std::move(reply);
    s.validated = false;
  } else {
    s.status = Status::accepted;
    s.message = s.config.accepted_message;
  }
}

void Session::reset() { state_->reset(); }
const Config& Session::config() const { return state_->config; }
const std::vector<Entry>& Session::entries() const { return state_->entries; }
Status Session::status() const { return state_->status; }
const std::string& Session::message() const { return state_->message; }
double Session::progress() const { return state_->progress; }
const fs::path& Session::staging_directory() const { return state_->staging; }

void Session::set_progress(double value) {
  state_->progress = value < 0 ? 0 : (value > 1 ? 1 : value);
}

void Session::discard_stale_staging(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (const auto& entry : it)
    if (entry.path().filename().string().starts_with("setup-")) doomed.push_back(entry.path());
  for (const fs::path& path : doomed) removeAll(path);
}

}  // namespace setup_ui
