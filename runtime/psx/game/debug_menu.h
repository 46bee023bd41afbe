#pragma once
// A title's own debug commands, declared once at start-up: verbs with typed parameters grouped in
// titled sections beside read-only readouts, about lines, a screen key, an optional sound test and
// a tree of warp places. The command interpreter tries its own verbs first and hands every other
// line to `run`; the overlay shows sections, readouts, listed verbs and places as rows and sends
// the lines it composes to `run` too. Names and texts are views into strings that live as long as
// the program (literals or the title's tables).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/present/present_session.h"

class Core;

namespace psx::debug {
class CommandArgs;
}

namespace psx::game {

// The names a parameter accepts, asked for when needed.
struct DebugNames {
  std::function<std::int32_t(Core&)> count;
  std::function<std::string_view(Core&, std::int32_t)> name;

  // Names from a fixed list; an index outside it names nothing.
  static DebugNames of(std::span<const char* const> names);
  static DebugNames of(std::span<const std::string_view> names);
};

enum class DebugParamKind : std::uint8_t { Integer = 0, Hex = 1, Named = 2, Word = 3, Text = 4 };

struct DebugParam {
  std::string_view name;
  DebugParamKind kind = DebugParamKind::Integer;
  std::int64_t minimum = 0;  // inclusive (integer and hex kinds)
  std::int64_t maximum = 0;  // inclusive (integer and hex kinds)
  DebugNames names;          // the named and word kinds
  bool optional = false;

  // A decimal number, optionally negative.
  static DebugParam integer(std::string_view name, std::int64_t minimum, std::int64_t maximum);
  // A hexadecimal number, "0x" optional.
  static DebugParam hex(std::string_view name, std::int64_t minimum, std::int64_t maximum);
  // A decimal index or one of the names.
  static DebugParam named(std::string_view name, DebugNames names);
  // Exactly one of the names.
  static DebugParam word(std::string_view name, DebugNames names);
  // The rest of the command line.
  static DebugParam text(std::string_view name);
  // The same parameter, which may be left out.
  DebugParam orAbsent() const;
};

inline constexpr std::size_t kMaxDebugParams = 4;

// The parsed arguments: per parameter the value when given (a name's index for the named and word
// kinds) and the argument's text.
struct DebugArgs {
  std::array<std::optional<std::int64_t>, kMaxDebugParams> values{};
  std::array<std::string_view, kMaxDebugParams> texts{};
};

struct DebugCall {
  Core& core;
  const DebugArgs& args;
  std::string& reply;
};

struct DebugVerb {
  std::string_view name;
  std::string_view help;
  std::vector<DebugParam> params;  // at most kMaxDebugParams
  std::function<void(DebugCall&)> action;
  // A refusal reason, or an empty text when the verb may run.
  std::function<std::string(Core&)> gate;
  bool listed = false;  // shown as a row of the overlay's debug pane
};

struct DebugReadout {
  std::string_view label;
  std::function<std::string(Core&)> text;
};

// A place the warp verb can go to or pass through; one without an arrival is passed through only.
struct WarpPlace {
  std::string name;
  std::vector<WarpPlace> children;
  std::function<std::string(Core&)> arrive;
};

struct WarpCatalogue {
  // Entry d names the places at depth d; deeper places are called "place".
  std::vector<std::string_view> levels;
  std::function<std::vector<WarpPlace>(Core&)> places;
  std::function<std::string(Core&)> gate;
};

using psx::present::SourceImage;

class TitleDebugMenu {
 public:
  struct Section {
    std::string_view title;
    std::vector<std::size_t> verbs;
    std::vector<std::size_t> readouts;
  };

  TitleDebugMenu() = default;
  TitleDebugMenu(const TitleDebugMenu&) = delete;
  TitleDebugMenu& operator=(const TitleDebugMenu&) = delete;
  virtual ~TitleDebugMenu() = default;

  // The title's slug and admitted executable, when wanted and the Game knows both.
  virtual std::optional<SourceImage> sourceImage(Core& core, std::string_view name,
                                                 bool wanted) const;

  // Runs one command line: false when word 0 names none of the verbs (reply untouched); otherwise
  // true with the reply filled, a "usage: " or "refused: " text for a line the verb cannot take.
  bool run(Core& core, const psx::debug::CommandArgs& args, std::string& reply) const;
  // The verb's name and its parameters, " <name>" when required, " [name]" when optional.
  std::string usage(const DebugVerb& verb) const;
  // What a parameter accepts, as refusals name it.
  static std::string rangeText(Core& core, const DebugParam& param);

  // The warp catalogue: level names (none without warp places), places and gate.
  const WarpCatalogue& catalogue() const { return warpCatalogue; }
  // The root warp places, asked of the catalogue until it has some.
  const std::vector<WarpPlace>& warpPlaces(Core& core) const;
  // The warp verb's reply for a path of names or indices joined by "/".
  std::string warpTo(Core& core, std::string_view path) const;

  // The current screen's key (0 without screen functions) and the name of a key.
  std::uint64_t screenKey(Core& core) const { return screenKeyOf ? screenKeyOf(core) : 0; }
  std::string screenName(Core& core, std::uint64_t key) const {
    return screenNameOf ? screenNameOf(core, key) : std::string{};
  }

  // In the order added.
  std::vector<DebugVerb> verbs;
  std::vector<DebugReadout> readouts;
  std::vector<Section> sections;
  std::vector<std::string_view> aboutLines;

 protected:
  // Verbs and readouts added after this go into a new section of that title.
  void section(std::string_view title);
  // Appends the verb under the current section ("Debug" when none was opened).
  void verb(DebugVerb verb);
  // Appends the verb under no section; its index.
  std::size_t add(DebugVerb verb);
  void readout(std::string_view label, std::function<std::string(Core&)> text);
  void aboutLine(std::string_view text) { aboutLines.push_back(text); }
  void screen(std::function<std::uint64_t(Core&)> key,
              std::function<std::string(Core&, std::uint64_t)> name);
  // The "Sound Test" section over the title's audio: a "Playing" readout, "music" and "music-stop".
  void soundTest();
  // Installs the places and the unlisted verb "warp".
  void warp(WarpCatalogue catalogue);

 private:
  Section& currentSection();

  WarpCatalogue warpCatalogue;
  mutable std::vector<WarpPlace> warpCache;
  std::function<std::uint64_t(Core&)> screenKeyOf;
  std::function<std::string(Core&, std::uint64_t)> screenNameOf;
};

}  // namespace psx::game
