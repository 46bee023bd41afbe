/*
 * Turns a typed command line into a call on one of a title's registered verbs. Registration
 * appends verbs and readouts to flat lists, while sections keep only indices into them. Running a
 * line finds the verb by its first word, parses and range-checks each parameter, asks the verb's
 * gate and only then calls its action, which writes the reply. The warp verb takes its whole path
 * as one text parameter and walks a tree of places that is fetched on demand and then kept. Bad
 * input is answered with a reply text; a verb declared with too many parameters ends the process.
 */
#include "runtime/psx/game/debug_menu.h"

#include <cstdlib>

#include "brisel/log.h"
#include "fmt/format.h"
#include "runtime/psx/machine/core/title_identity.h"
#include "runtime/psx/config/parse.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/game/game_runtime.h"

namespace psx::game {
namespace {

const brisel::Channel kMenuChannel{"debug-menu"};
const brisel::Channel kWarpChannel{"warp"};

// The lambdas copy the span, not the names, so the array behind it must outlive the returned
// object.
template <typename Name>
DebugNames namesOf(std::span<const Name> names) {
  return {[names](Core&) { return static_cast<std::int32_t>(names.size()); },
          [names](Core&, std::int32_t i) -> std::string_view {
            // The sign is tested first because a negative index cast to size_t would become a huge
            // value.
            if (i < 0 || static_cast<std::size_t>(i) >= names.size()) return {};
            return names[static_cast<std::size_t>(i)];
          }};
}

std::int32_t countOf(Core& core, const DebugNames& names) {
  return names.count ? names.count(core) : 0;
}

// The match is exact and case-sensitive, and the first of two equal names wins. The list is asked
// afresh on each call, so an index holds only as long as the title's list keeps its order.
std::optional<std::int64_t> nameIndex(Core& core, const DebugNames& names, std::string_view text) {
  const std::int32_t count = countOf(core, names);
  for (std::int32_t i = 0; i < count; ++i) {
    if (names.name(core, i) == text) return i;
  }
  return std::nullopt;
}

// A parameter kind's parser: the value, or none when the text is not of that kind.
using Parser = std::optional<std::int64_t> (*)(Core&, const DebugParam&, std::string_view);

// Indexed by the numeric value of DebugParamKind, so the entries must stay in the enum's order and
// a new kind needs an entry here. Parsers judge only the form of the text; the range is checked
// afterwards by the caller.
constexpr Parser kParsers[] = {
    // Integer
    [](Core&, const DebugParam&, std::string_view text) {
      return psx::config::parseSigned(text, 10);
    },
    // Hex
    [](Core&, const DebugParam&, std::string_view text) -> std::optional<std::int64_t> {
      const std::optional<std::uint64_t> value = psx::config::parseUnsigned64(text, 16);
      if (!value) return std::nullopt;
      // A value above the signed maximum wraps to a negative number here, which the range check
      // then refuses for a parameter whose minimum is 0 or more.
      return static_cast<std::int64_t>(*value);
    },
    // Named
    [](Core& core, const DebugParam& param, std::string_view text) {
      // A number is tried before the names, so a name that is itself a decimal number can be
      // reached only by its index.
      if (const std::optional<std::int64_t> index = psx::config::parseSigned(text, 10))
        return index;
      return nameIndex(core, param.names, text);
    },
    // Word
    [](Core& core, const DebugParam& param, std::string_view text) {
      // Digits get no special treatment here: "2" is accepted only if a name is spelled "2".
      return nameIndex(core, param.names, text);
    },
    // Text
    [](Core&, const DebugParam&, std::string_view) -> std::optional<std::int64_t> { return 0; },
};

struct Bounds {
  std::int64_t minimum;
  std::int64_t maximum;
};

// Inclusive limits for the parsed value. Name kinds ignore the declared minimum and maximum and
// use the current list: three names give 0..2, and an empty list gives 0..-1, which refuses every
// index. Text gets 0..0 to admit the constant 0 its parser returns.
Bounds boundsOf(Core& core, const DebugParam& param) {
  if (param.kind == DebugParamKind::Named || param.kind == DebugParamKind::Word)
    return {0, static_cast<std::int64_t>(countOf(core, param.names)) - 1};
  if (param.kind == DebugParamKind::Text) return {0, 0};
  return {param.minimum, param.maximum};
}

// Checked at registration because running a verb stores into the fixed arrays of DebugArgs by
// parameter index without a further bounds test.
void abortOnTooManyParams(const DebugVerb& verb) {
  if (verb.params.size() <= kMaxDebugParams) return;
  brisel::error(kMenuChannel.name(), "verb {} declares {} parameters; at most {}", verb.name,
                verb.params.size(), kMaxDebugParams);
  std::abort();
}

std::string_view stripped(std::string_view text) {
  constexpr std::string_view kStrip = " \t\"'";
  const std::size_t first = text.find_first_not_of(kStrip);
  if (first == std::string_view::npos) return {};
  // The last position cannot be npos here, since a character to keep was already found. For the
  // text "'ab' " the first is 1 and the last is 2, so the length is 2 and "ab" remains.
  return text.substr(first, text.find_last_not_of(kStrip) - first + 1);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z; other bytes, including those of accented letters, must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One level on one line, for refusals: two places give "0 Town | 1 Cave". The numbers are the
// indices a path accepts.
std::string childList(const std::vector<WarpPlace>& places) {
  std::string text;
  for (std::size_t i = 0; i < places.size(); ++i)
    text += fmt::format("{}{} {}", i == 0 ? "" : " | ", i, places[i].name);
  return text;
}

// Writes each place on its own line, then its children two spaces deeper. Numbering restarts at 0
// under every parent, because a path segment is an index among siblings.
void appendTree(std::string& text, const std::vector<WarpPlace>& places,
                const std::string& indent) {
  for (std::size_t i = 0; i < places.size(); ++i) {
    text += fmt::format("\n{}{} {}", indent, i, places[i].name);
    appendTree(text, places[i].children, indent + "  ");
  }
}

// May be null, for a title without a sound test; callers either test it or rely on a gate that
// did.
TitleAudio* audioOf(Core& core) { return core.runtime.audio(core); }

}  // namespace

DebugNames DebugNames::of(std::span<const char* const> names) { return namesOf(names); }
DebugNames DebugNames::of(std::span<const std::string_view> names) { return namesOf(names); }

DebugParam DebugParam::integer(std::string_view name, std::int64_t minimum, std::int64_t maximum) {
  return {name, DebugParamKind::Integer, minimum, maximum, {}, false};
}
DebugParam DebugParam::hex(std::string_view name, std::int64_t minimum, std::int64_t maximum) {
  return {name, DebugParamKind::Hex, minimum, maximum, {}, false};
}
DebugParam DebugParam::named(std::string_view name, DebugNames names) {
  return {name, DebugParamKind::Named, 0, 0, std::move(names), false};
}
DebugParam DebugParam::word(std::string_view name, DebugNames names) {
  return {name, DebugParamKind::Word, 0, 0, std::move(names), false};
}
DebugParam DebugParam::text(std::string_view name) {
  return {name, DebugParamKind::Text, 0, 0, {}, false};
}

// Works on a copy, so it can be chained onto a factory call and leaves the original parameter
// required.
DebugParam DebugParam::orAbsent() const {
  DebugParam copy = *this;
  copy.optional = true;
  return copy;
}

// --- building ---

TitleDebugMenu::Section& TitleDebugMenu::currentSection() {
  // Opens a default section on first use, so that back() is never called on an empty list.
  if (sections.empty()) section("Debug");
  return sections.back();
}

void TitleDebugMenu::section(std::string_view title) { sections.push_back(Section{title, {}, {}}); }

void TitleDebugMenu::verb(DebugVerb verb) {
  abortOnTooManyParams(verb);
  Section& current = currentSection();
  // The index is taken before the push, when the size equals the position the verb is about to
  // get. Indices stay valid when the verb list grows and reallocates, which pointers would not.
  current.verbs.push_back(verbs.size());
  verbs.push_back(std::move(verb));
}

std::size_t TitleDebugMenu::add(DebugVerb verb) {
  abortOnTooManyParams(verb);
  verbs.push_back(std::move(verb));
  return verbs.size() - 1;
}

void TitleDebugMenu::readout(std::string_view label, std::function<std::string(Core&)> text) {
  Section& current = currentSection();
  current.readouts.push_back(readouts.size());
  readouts.push_back(DebugReadout{label, std::move(text)});
}

void TitleDebugMenu::screen(std::function<std::uint64_t(Core&)> key,
                            std::function<std::string(Core&, std::uint64_t)> name) {
  screenKeyOf = std::move(key);
  screenNameOf = std::move(name);
}

void TitleDebugMenu::soundTest() {
  section("Sound Test");
  readout("Playing", [](Core& core) -> std::string {
    TitleAudio* audio = audioOf(core);
    const std::string playing = audio != nullptr ? audio->playingTrack() : std::string{};
    return playing.empty() ? "stopped" : playing;
  });
  // Both sound verbs share this gate, and their actions dereference the audio without a test, so
  // they must be reached through run, which calls the gate first.
  const auto gate = [](Core& core) -> std::string {
    return audioOf(core) == nullptr ? "this title has no sound test" : "";
  };
  // The track list is asked for at each use; without audio it counts 0 tracks, so any index is out
  // of range.
  DebugNames tracks{[](Core& core) {
                      TitleAudio* audio = audioOf(core);
                      return audio != nullptr ? audio->trackCount() : 0;
                    },
                    [](Core& core, std::int32_t i) -> std::string_view {
                      TitleAudio* audio = audioOf(core);
                      return audio != nullptr ? audio->trackName(i) : std::string_view{};
                    }};
  verb(DebugVerb{"music",
                 "Play",
                 {DebugParam::named("track", std::move(tracks)).orAbsent()},
                 [](DebugCall& call) {
                   TitleAudio& audio = *audioOf(call.core);
                   // With no argument the value is unset and track 0 plays.
                   const std::int32_t track =
                       static_cast<std::int32_t>(call.args.values[0].value_or(0));
                   audio.playTrack(track);
                   call.reply =
                       fmt::format("ok: playing track {} ({})", track, audio.trackName(track));
                 },
                 gate,
                 true});
  verb(DebugVerb{"music-stop",
                 "Stop",
                 {},
                 [](DebugCall& call) {
                   // Track -1 is the stop request; it lies outside the range the "music" verb
                   // accepts.
                   audioOf(call.core)->playTrack(-1);
                   call.reply = "ok: stopped";
                 },
                 gate,
                 true});
}

void TitleDebugMenu::warp(WarpCatalogue catalogue) {
  warpCatalogue = std::move(catalogue);
  // The action captures this menu's address, which stays right because the class can be neither
  // copied nor assigned. The path is optional, so a bare "warp" passes an empty text and gets the
  // listing.
  add(DebugVerb{"warp",
                "Go to a place: names or numbers joined by '/', '?' lists",
                {DebugParam::text("path").orAbsent()},
                [this](DebugCall& call) { call.reply = warpTo(call.core, call.args.texts[0]); },
                {},
                false});
}

// --- using ---

std::string TitleDebugMenu::usage(const DebugVerb& verb) const {
  std::string text(verb.name);
  for (const DebugParam& param : verb.params)
    text += param.optional ? fmt::format(" [{}]", param.name) : fmt::format(" <{}>", param.name);
  return text;
}

// Integer and named kinds share the "minimum..maximum" form, so a named parameter shows its index
// range, such as "0..2", rather than its names; the word kind spells them out as "a|b|c".
std::string TitleDebugMenu::rangeText(Core& core, const DebugParam& param) {
  switch (param.kind) {
    case DebugParamKind::Hex: return fmt::format("0x{:X}..0x{:X}", param.minimum, param.maximum);
    case DebugParamKind::Text: return "text";
    case DebugParamKind::Word: {
      std::string names;
      const std::int32_t count = countOf(core, param.names);
      for (std::int32_t i = 0; i < count; ++i) {
        if (i > 0) names += '|';
        names += param.names.name(core, i);
      }
      return names;
    }
    case DebugParamKind::Integer:
    case DebugParamKind::Named: break;
  }
  const Bounds bounds = boundsOf(core, param);
  return fmt::format("{}..{}", bounds.minimum, bounds.maximum);
}

bool TitleDebugMenu::run(Core& core, const psx::debug::CommandArgs& args,
                         std::string& reply) const {
  const DebugVerb* found = nullptr;
  // The first verb of that name wins, so a duplicate registered later is never run from a command
  // line.
  for (const DebugVerb& verb : verbs) {
    if (verb.name == args.word(0)) {
      found = &verb;
      break;
    }
  }
  if (found == nullptr) return false;
  const DebugVerb& verb = *found;
  const bool takesRest = !verb.params.empty() && verb.params.back().kind == DebugParamKind::Text;
  // The count includes the verb's own word, hence the plus 1: a verb with two parameters accepts
  // up to three words. A trailing text parameter swallows any number of them.
  if (!takesRest && args.count() > verb.params.size() + 1) {
    reply = "usage: " + usage(verb);
    return true;
  }
  DebugArgs parsed;
  for (std::size_t i = 0; i < verb.params.size(); ++i) {
    const DebugParam& param = verb.params[i];
    const std::string_view text =
        param.kind == DebugParamKind::Text ? args.rest(i + 1) : args.word(i + 1);
    if (text.empty()) {
      if (!param.optional) {
        reply = "usage: " + usage(verb);
        return true;
      }
      // Parameters are positional, so the first one left out ends the parsing and the remaining
      // entries stay unset; an action must supply its own defaults.
      break;
    }
    const std::optional<std::int64_t> value =
        kParsers[static_cast<std::size_t>(param.kind)](core, param, text);
    if (!value) {
      reply = fmt::format("refused: {} '{}' is not one of {}", param.name, text,
                          rangeText(core, param));
      return true;
    }
    const Bounds bounds = boundsOf(core, param);
    if (*value < bounds.minimum || *value > bounds.maximum) {
      reply = fmt::format("refused: {} {} is out of range ({})", param.name, text,
                          rangeText(core, param));
      return true;
    }
    parsed.values[i] = *value;
    // A view into the command line, valid for an action only while it runs.
    parsed.texts[i] = text;
  }
  // Asked after the arguments, so a malformed line is refused for its form even when the verb
  // could not run at the moment.
  if (verb.gate) {
    const std::string reason = verb.gate(core);
    if (!reason.empty()) {
      reply = "refused: " + reason;
      return true;
    }
  }
  DebugCall call{core, parsed, reply};
  verb.action(call);
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return true;
}

const std::vector<WarpPlace>& TitleDebugMenu::warpPlaces(Core& core) const {
  // An empty result is not kept, so the catalogue is asked again on the next call. Once filled,
  // the cache is never replaced, and pointers into it stay good during a walk.
  if (warpCache.empty() && warpCatalogue.places) warpCache = warpCatalogue.places(core);
  return warpCache;
}

std::string TitleDebugMenu::warpTo(Core& core, std::string_view path) const {
  const std::vector<WarpPlace>& roots = warpPlaces(core);
  if (roots.empty()) return "refused: the warp places are not loaded yet";
  // With levels "area" and "room", depth 1 is called "room" and depth 2 falls back to "place".
  const auto levelName = [&](std::size_t depth) -> std::string_view {
    return depth < warpCatalogue.levels.size() ? warpCatalogue.levels[depth] : "place";
  };
  std::string_view rest = stripped(path);
  const std::vector<WarpPlace>* current = &roots;
  const WarpPlace* chosen = nullptr;
  std::size_t depth = 0;
  std::string walked;
  // Captures by reference, so it lists below whatever place the walk has reached when it is
  // called.
  const auto listing = [&] {
    std::string text = walked.empty() ? std::string("places:") : walked + ":";
    appendTree(text, *current, "  ");
    return text;
  };
  while (true) {
    if (rest == "?") return listing();
    // The end of the path: with nothing chosen yet it is a request for the list, otherwise the
    // walk is complete. A trailing slash as in "1/" also ends here, with place 1 chosen.
    if (rest.empty()) {
      if (chosen == nullptr) return listing();
      break;
    }
    const std::size_t slash = rest.find('/');
    const std::string_view segment = stripped(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : stripped(rest.substr(slash + 1));
    const std::string_view level = levelName(depth);
    if (segment == "?") return listing();
    const WarpPlace* next = nullptr;
    const std::optional<std::int64_t> index = psx::config::parseSigned(segment, 10);
    // An index in range beats a name; a number out of range is still tried as a name, so a place
    // called "100" can be found among ten siblings.
    if (index && *index >= 0 && static_cast<std::uint64_t>(*index) < current->size()) {
      next = &(*current)[static_cast<std::size_t>(*index)];
    } else {
      for (const WarpPlace& place : *current) {
        if (equalIgnoringCase(place.name, segment)) {
          next = &place;
          break;
        }
      }
    }
    if (next == nullptr) {
      return fmt::format("refused: no {} '{}'{}; one of: {}", level, segment,
                         walked.empty() ? "" : " in " + walked, childList(*current));
    }
    if (!walked.empty()) walked += '/';
    walked += next->name;
    chosen = next;
    current = &next->children;
    ++depth;
  }
  // Depth has already moved past the chosen place, so the level name here is that of its children.
  if (!chosen->arrive) {
    return fmt::format("refused: {} is not an arrival; pick its {}, one of: {}", walked,
                       levelName(depth), childList(chosen->children));
  }
  // Asked only once the path leads to a real arrival; listings and path errors are answered even
  // while warping is refused.
  if (warpCatalogue.gate) {
    const std::string reason = warpCatalogue.gate(core);
    if (!reason.empty()) return "refused: " + reason;
  }
  const std::string text = chosen->arrive(core);
  brisel::info(kWarpChannel.name(), "{}: {}", walked, text);
  return text;
}

std::optional<SourceImage> TitleDebugMenu::sourceImage(Core& core, std::string_view,
                                                       bool wanted) const {
  // Each pointer is tested before it is followed, and an empty executable path counts as not
  // known.
  if (!wanted || core.game == nullptr || core.game->identity == nullptr ||
      core.game->executablePath.empty())
    return std::nullopt;
  return SourceImage{std::string(core.game->identity->slug), core.game->executablePath};
}

}  // namespace psx::game
