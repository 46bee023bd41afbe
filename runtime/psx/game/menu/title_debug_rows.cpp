/*
 * Offers a title's debug menu as overlay rows. debugMarkup() writes the rows and readout slots,
 * each row carrying a target such as "debug:3:1"; bind() later parses that target and returns a
 * binding that points back here. The bindings step the choices held in selections_ and
 * warpLevels_, line() and warpGo() turn those choices into command text, and send() gives a
 * command to the title's menu and passes the answer to reply_. Without a game, menu() is null and
 * no markup or binding is produced.
 */
#include "runtime/psx/game/menu/title_debug_rows.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "brisel/log.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/core/title_identity.h"

namespace psx::ui {

namespace {

const brisel::Channel kDebugRowsChannel{"ui"};

using psx::game::DebugParamKind;

// A non-empty run of decimal digits that fits in 64 bits.
std::optional<std::uint64_t> index(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap unnoticed: after
    // 1844674407370955161 a digit 5 still fits, since (max - 5) / 10 equals it, while 6 is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string heading(std::string_view text, bool first) {
  return fmt::format("<div class=\"section-heading{}\">{}</div>", first ? "" : " spaced", markupText(text));
}

// label and value go through markupText(), but attribute and target are inserted as they are, so
// they must need no escaping; the callers here build targets from literals and numbers.
std::string selectRow(const char* attribute, std::string_view target, std::string_view label, std::string_view value) {
  return fmt::format("<select-button {}=\"{}\"><key>{}</key><value>{}</value></select-button>", attribute, target,
                     markupText(label), markupText(value));
}

std::string paragraph(std::string_view text, bool hint) {
  return fmt::format("<p{}>{}</p>", hint ? " class=\"hint\"" : "", markupText(text));
}

// The four bindings below hold a reference to the TitleDebugRows that made them, which must
// outlive them. They keep no values of their own, so text() reflects the current choices.
class WarpGoBinding final : public RowBinding {
 public:
  explicit WarpGoBinding(TitleDebugRows& rows) : rows_(rows) {}
  bool text(std::string& out) const override {
    out = rows_.warpAvailable() ? "\u2192" : "unavailable";
    return true;
  }
  void step(int) override { rows_.warpGo(); }

 private:
  TitleDebugRows& rows_;
};

class WarpLevelBinding final : public RowBinding {
 public:
  WarpLevelBinding(TitleDebugRows& rows, std::size_t level) : rows_(rows), level_(level) {}
  bool text(std::string& out) const override {
    out = rows_.warpText(level_);
    return true;
  }
  void step(int delta) override { rows_.warpStep(level_, delta); }
  bool steps_with_arrows() const override { return true; }

 private:
  TitleDebugRows& rows_;
  std::size_t level_;
};

class DebugRunBinding final : public RowBinding {
 public:
  DebugRunBinding(TitleDebugRows& rows, std::size_t verb) : rows_(rows), verb_(verb) {}
  bool text(std::string& out) const override {
    out = rows_.available(verb_) ? "\u2192" : "unavailable";
    return true;
  }
  void step(int) override { rows_.run(verb_); }

 private:
  TitleDebugRows& rows_;
  std::size_t verb_;
};

class DebugParamBinding final : public RowBinding {
 public:
  DebugParamBinding(TitleDebugRows& rows, std::size_t verb, std::size_t param) : rows_(rows), verb_(verb), param_(param) {}
  bool text(std::string& out) const override {
    out = rows_.valueText(verb_, param_);
    return true;
  }
  void step(int delta) override { rows_.step(verb_, param_, delta); }
  bool steps_with_arrows() const override { return true; }

 private:
  TitleDebugRows& rows_;
  std::size_t verb_;
  std::size_t param_;
};

}  // namespace

// Warp levels and name lists start at index 0, other parameters at their minimum. Optional
// parameters start as set too, so they are sent until stepped to unset.
TitleDebugRows::TitleDebugRows(Game* game, std::function<void(const std::string&)> reply)
    : game_(game), reply_(std::move(reply)) {
  const psx::game::TitleDebugMenu* m = menu();
  if (m == nullptr) return;
  warpLevels_.assign(m->catalogue().levels.size(), 0);
  selections_.resize(m->verbs.size());
  for (std::size_t v = 0; v < m->verbs.size(); ++v) {
    const auto& params = m->verbs[v].params;
    for (std::size_t p = 0; p < params.size() && p < psx::game::kMaxDebugParams; ++p) {
      const bool counted = params[p].kind == DebugParamKind::Named || params[p].kind == DebugParamKind::Word;
      if (counted && params[p].names.count) params[p].names.count(game_->core);
      selections_[v][p] = {counted ? 0 : params[p].minimum, true};
    }
  }
}

const psx::game::TitleDebugMenu* TitleDebugRows::menu() const {
  return game_ != nullptr ? &game_->runtime.debugMenu() : nullptr;
}

std::string TitleDebugRows::readoutId(std::size_t index) { return fmt::format("debug_readout_{}", index); }

// The compiler fills in the stamp when it compiles this source file, so a build that does not
// recompile it keeps the earlier one.
const char* TitleDebugRows::buildId() { return "kestrun " __DATE__ " " __TIME__; }

const psx::game::DebugParam& TitleDebugRows::paramOf(std::size_t verb, std::size_t param) const {
  return menu()->verbs[verb].params[param];
}

// A list of five names gives 0 to 4, an empty or missing one 0 to -1. The count is asked for on
// each call, so a change in the list's length is picked up.
TitleDebugRows::Range TitleDebugRows::range(const psx::game::DebugParam& param) const {
  if (param.kind == DebugParamKind::Named || param.kind == DebugParamKind::Word) {
    const std::int32_t count = param.names.count ? param.names.count(game_->core) : 0;
    return {0, std::int64_t{count} - 1};
  }
  return {param.minimum, param.maximum};
}

std::string TitleDebugRows::valueText(std::size_t verb, std::size_t param) const {
  if (menu() == nullptr || verb >= selections_.size() || param >= menu()->verbs[verb].params.size()) return "-";
  const psx::game::DebugParam& p = paramOf(verb, param);
  const Selection& selection = selections_[verb][param];
  const Range r = range(p);
  if (!selection.set || r.empty()) return "-";
  // Clamped for display only and not written back: a stored 7 shows as 4 while the list has five
  // names.
  const std::int64_t x = std::clamp(selection.value, r.lo, r.hi);
  switch (p.kind) {
    case DebugParamKind::Integer: return std::to_string(x);
    case DebugParamKind::Hex: return fmt::format("0x{:X}", x);
    case DebugParamKind::Named: {
      const std::string name(p.names.name(game_->core, static_cast<std::int32_t>(x)));
      return name.empty() ? std::to_string(x) : fmt::format("{} - {}", x, name);
    }
    case DebugParamKind::Word: return std::string(p.names.name(game_->core, static_cast<std::int32_t>(x)));
    case DebugParamKind::Text: return "-";
  }
  return "-";
}

// Steps round a ring of n states. An optional parameter has one more state, 0, meaning unset,
// which shifts the values up by one. With an optional range of 1 to 3, n is 4: value 3 is state 3
// - 1 + 1 = 3, one step up gives state 0, unset, and another gives value 1 - 1 + 1 = 1.
void TitleDebugRows::step(std::size_t verb, std::size_t param, int delta) {
  if (menu() == nullptr || verb >= selections_.size() || param >= menu()->verbs[verb].params.size()) return;
  const psx::game::DebugParam& p = paramOf(verb, param);
  const Range r = range(p);
  if (r.empty()) return;
  Selection& selection = selections_[verb][param];
  const std::int64_t opt = p.optional ? 1 : 0;
  std::int64_t n = 0;
  // A range whose state count does not fit in 64 bits cannot be stepped.
  if (__builtin_sub_overflow(r.hi, r.lo, &n) || __builtin_add_overflow(n, 1 + opt, &n)) return;
  std::int64_t state = 0;
  if (selection.set) state = (selection.value < r.lo ? 0 : std::min(selection.value, r.hi) - r.lo) + opt;
  if (n <= 0) return;
  const std::int64_t next = ((state + delta) % n + n) % n;
  selection.set = !(p.optional && next == 0);
  selection.value = r.lo - opt + next;
}

std::string TitleDebugRows::line(std::size_t verb) const {
  const psx::game::TitleDebugMenu* m = menu();
  if (m == nullptr || verb >= m->verbs.size()) return {};
  const psx::game::DebugVerb& v = m->verbs[verb];
  std::string out(v.name);
  for (std::size_t p = 0; p < v.params.size() && p < psx::game::kMaxDebugParams; ++p) {
    const psx::game::DebugParam& param = v.params[p];
    const Selection& selection = selections_[verb][p];
    const Range r = range(param);
    // Arguments are told apart by position, so the line ends at the first parameter without a
    // value; skipping it would move later values into the wrong place.
    if (!selection.set || r.empty()) break;
    const std::int64_t x = std::clamp(selection.value, r.lo, r.hi);
    if (param.kind == DebugParamKind::Text) break;
    if (param.kind == DebugParamKind::Hex) {
      out += fmt::format(" 0x{:X}", x);
    } else if (param.kind == DebugParamKind::Word) {
      out += " ";
      out += param.names.name(game_->core, static_cast<std::int32_t>(x));
    } else {
      out += fmt::format(" {}", x);
    }
  }
  return out;
}

bool TitleDebugRows::available(std::size_t verb) const {
  const psx::game::TitleDebugMenu* m = menu();
  if (m == nullptr || verb >= m->verbs.size()) return false;
  const psx::game::DebugVerb& v = m->verbs[verb];
  return !v.gate || v.gate(game_->core).empty();
}

// Finds the list of places at a depth by following the choice at each level above it: with
// warpLevels_ at {2, 1}, walk(1) is the children of place 2. Level 0 is the title's own list. Null
// means there is no menu or a choice above points past its list. The pointer leads into the
// title's data, so callers use it at once and do not keep it.
const std::vector<psx::game::WarpPlace>* TitleDebugRows::walk(std::size_t level) const {
  const psx::game::TitleDebugMenu* m = menu();
  if (m == nullptr) return nullptr;
  const std::vector<psx::game::WarpPlace>* places = &m->warpPlaces(game_->core);
  for (std::size_t k = 0; k < level; ++k) {
    if (k >= warpLevels_.size() || warpLevels_[k] >= places->size()) return nullptr;
    places = &(*places)[warpLevels_[k]].children;
  }
  return places;
}

std::vector<const psx::game::WarpPlace*> TitleDebugRows::warpChoices(std::size_t level) const {
  std::vector<const psx::game::WarpPlace*> out;
  if (const auto* places = walk(level))
    for (const auto& place : *places) out.push_back(&place);
  return out;
}

std::string TitleDebugRows::warpText(std::size_t level) const {
  const auto* places = walk(level);
  if (places == nullptr || level >= warpLevels_.size() || warpLevels_[level] >= places->size()) return "-";
  return (*places)[warpLevels_[level]].name;
}

void TitleDebugRows::warpStep(std::size_t level, int delta) {
  const auto* places = walk(level);
  if (places == nullptr || places->empty() || level >= warpLevels_.size()) return;
  const auto n = static_cast<std::int64_t>(places->size());
  const auto current = static_cast<std::int64_t>(warpLevels_[level]);
  warpLevels_[level] = static_cast<std::uint64_t>(((current + delta) % n + n) % n);
  // The deeper choices belonged to the old place's children, so they restart at 0; the levels
  // above stay as they are.
  for (std::size_t k = level + 1; k < warpLevels_.size(); ++k) warpLevels_[k] = 0;
}

bool TitleDebugRows::warpAvailable() const {
  const psx::game::TitleDebugMenu* m = menu();
  if (m == nullptr || warpLevels_.empty()) return false;
  // Checking the deepest level is enough: walk() passes through each level above it and gives null
  // if one of them has no valid choice. The empty() test above keeps size() - 1 from wrapping.
  const auto* last = walk(warpLevels_.size() - 1);
  if (last == nullptr || last->empty()) return false;
  const auto& gate = m->catalogue().gate;
  return !gate || gate(game_->core).empty();
}

// Sends the index chosen at each level, joined by slashes, such as "warp 2/0/5".
void TitleDebugRows::warpGo() {
  std::string line = "warp ";
  for (std::size_t k = 0; k < warpLevels_.size(); ++k) {
    if (k > 0) line += "/";
    line += std::to_string(warpLevels_[k]);
  }
  send(line);
}

void TitleDebugRows::send(const std::string& line) {
  if (menu() == nullptr) return;
  const psx::debug::CommandArgs args(line);
  std::string reply;
  if (!menu()->run(game_->core, args, reply)) reply = "not a debug verb: " + line;
  brisel::info(kDebugRowsChannel.name(), "debug menu '{}': {}", line, reply);
  if (reply_) reply_(reply);
}

std::unique_ptr<RowBinding> TitleDebugRows::bind(std::string_view target) {
  const psx::game::TitleDebugMenu* m = menu();
  if (m == nullptr || !target.starts_with("debug:")) return nullptr;
  // The exact match comes first, since the prefix test below would also accept it and then return
  // null for lack of a level.
  if (target == "debug:warp") return std::make_unique<WarpGoBinding>(*this);
  if (target.starts_with("debug:warp")) {
    // 10 is the length of "debug:warp": "debug:warp:1" leaves ":1", and "debug:warp1" is refused
    // for its missing colon.
    const std::string_view rest = target.substr(10);
    if (!rest.starts_with(":")) return nullptr;
    const auto level = index(rest.substr(1));
    if (!level || *level >= warpLevels_.size()) return nullptr;
    return std::make_unique<WarpLevelBinding>(*this, static_cast<std::size_t>(*level));
  }
  const std::string_view rest = target.substr(6);
  const std::size_t colon = rest.find(':');
  // With no colon, find() gives npos and substr() takes the whole rest: "debug:3" runs verb 3,
  // while "debug:3:1" adjusts its parameter 1.
  const auto verb = index(rest.substr(0, colon));
  if (!verb || *verb >= m->verbs.size()) return nullptr;
  const auto v = static_cast<std::size_t>(*verb);
  if (colon == std::string_view::npos) return std::make_unique<DebugRunBinding>(*this, v);
  const auto param = index(rest.substr(colon + 1));
  if (!param || *param >= m->verbs[v].params.size()) return nullptr;
  return std::make_unique<DebugParamBinding>(*this, v, static_cast<std::size_t>(*param));
}

// The result must be in the document before the panes bind their rows and MenuReadouts looks up
// its slots, as both search once. Within a verb, the parameter rows come before the row that runs
// it.
std::string TitleDebugRows::debugMarkup() const {
  const psx::game::TitleDebugMenu* m = menu();
  if (m == nullptr) return {};
  std::string out;
  bool first = true;
  const auto& levels = m->catalogue().levels;
  if (!levels.empty()) {
    out += heading("Warp", true);
    for (std::size_t l = 0; l < levels.size(); ++l)
      out += selectRow("adjust", fmt::format("debug:warp:{}", l), levels[l], warpText(l));
    out += selectRow("action", "debug:warp", "Go", "");
    first = false;
  }
  for (const auto& section : m->sections) {
    std::string body;
    for (std::size_t r : section.readouts) body += fmt::format("<div class=\"readout\" id=\"{}\"></div>", readoutId(r));
    for (std::size_t v : section.verbs) {
      if (v >= m->verbs.size() || !m->verbs[v].listed) continue;
      const psx::game::DebugVerb& verb = m->verbs[v];
      for (std::size_t p = 0; p < verb.params.size() && p < psx::game::kMaxDebugParams; ++p)
        body += selectRow("adjust", fmt::format("debug:{}:{}", v, p), verb.params[p].name, valueText(v, p));
      body += selectRow("action", fmt::format("debug:{}", v), verb.help, "");
    }
    // A section with no readouts and no listed verbs gets no heading. first is left as it was, so
    // the heading that does come first is still the one without spacing.
    if (body.empty()) continue;
    out += heading(section.title, first);
    out += body;
    first = false;
  }
  if (out.empty()) out = paragraph("This title declares no debug routes.", true);
  return out;
}

std::string TitleDebugRows::aboutMarkup() const {
  const psx::game::TitleDebugMenu* m = menu();
  if (m == nullptr) return {};
  std::string out;
  const bool identity = game_->identity != nullptr;
  if (identity)
    out += paragraph(fmt::format("{} ({})", game_->identity->title, game_->identity->serial), false);
  // The product line is styled as a hint only when a title line stands above it; without an
  // identity it takes the plain style itself.
  if (!game_->productName.empty())
    out += paragraph(fmt::format("{}, a native port on kestrun", game_->productName), identity);
  for (std::string_view about : m->aboutLines) out += paragraph(about, true);
  out += paragraph(fmt::format("Build {}", buildId()), true);
  return out;
}

}  // namespace psx::ui
