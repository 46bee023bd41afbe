// A title's debug menu: parsing each parameter kind, refusals and usages, the warp tree and the
// sound test, over a menu of the kinds a title declares.
#include <gtest/gtest.h>

#include "fmt/format.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/psx/game/debug_menu.h"
#include "runtime/psx/game/game.h"
#include "support/log_capture.h"

namespace {

using psx::game::DebugCall;
using psx::game::DebugNames;
using psx::game::DebugParam;
using psx::game::DebugVerb;
using psx::game::WarpPlace;

// The third name is a digit outside the index range 0..2, which lets a case show that a number is
// taken as an index and not as a name.
constexpr const char* kItems[] = {"Alpha", "Beta", "7"};
constexpr const char* kWho[] = {"alice", "bob"};
constexpr const char* kTracks[] = {"Overture", "March"};

// Writes each argument as value=text, the parsed number before the words as typed, so "1F" for a
// hex parameter reads 31=1F. It stops at the first absent value, which is how an omitted optional
// argument disappears from the reply.
std::string describe(const DebugCall& call) {
  std::string text;
  for (std::size_t i = 0; i < psx::game::kMaxDebugParams; ++i) {
    if (!call.args.values[i]) break;
    text += fmt::format("{}{}={}", i ? " " : "", *call.args.values[i], call.args.texts[i]);
  }
  return text.empty() ? "nothing" : text;
}

WarpPlace arrival(std::string name) {
  // Built before name is moved from on the next line. The closure keeps its own copy of the
  // report, as it runs long after this function has returned.
  std::string report = "arrived at " + name;
  return WarpPlace{std::move(name), {}, [report](Core&) { return report; }};
}

class TestMenu final : public psx::game::TitleDebugMenu {
 public:
  // The order of the calls is part of the test: verbs, readouts and sections are later looked up
  // by index, and warp comes last so that its verb is verbs.back().
  explicit TestMenu(bool withSoundTest) {
    // The two line feeds are there to be trimmed; the expected replies do not have them.
    const auto echo = [](DebugCall& call) { call.reply = describe(call) + "\n\n"; };
    // Declared before the first section() call, so this verb and the next land in the section
    // titled Debug.
    verb(DebugVerb{"digit", "One digit", {DebugParam::integer("n", 0, 9)}, echo, {}, true});
    verb(DebugVerb{
        "poke",
        "Poke",
        {DebugParam::hex("address", 0, 0xFFFF), DebugParam::integer("value", -5, 5).orAbsent()},
        echo,
        {},
        false});
    // From here on verbs and readouts belong to Words, until soundTest() opens a section of its
    // own.
    section("Words");
    verb(DebugVerb{"say",
                   "Say",
                   {DebugParam::word("who", DebugNames::of(kWho)), DebugParam::text("what")},
                   echo,
                   {},
                   false});
    verb(DebugVerb{
        "pick", "Pick", {DebugParam::named("item", DebugNames::of(kItems))}, echo, {}, false});
    verb(DebugVerb{"nobody",
                   "No names",
                   {DebugParam::word("who", DebugNames::of(std::span<const char* const>{}))},
                   echo,
                   {},
                   false});
    // The callback after echo is a gate: the text it returns becomes the refusal, and the echo
    // does not run.
    verb(DebugVerb{
        "locked", "Gated", {}, echo, [](Core&) { return std::string("the door is shut"); }, false});
    readout("Answer", [](Core&) { return std::string("42"); });
    if (withSoundTest) soundTest();
    warp(psx::game::WarpCatalogue{
        {"world", "stage"},
        [](Core&) {
          // The second stage of Forest is named "2" but has index 1, so the path 0/2 can show
          // which of the two readings wins.
          return std::vector<WarpPlace>{
              WarpPlace{"Forest", {arrival("Glade"), arrival("2"), arrival("Cave")}, {}},
              WarpPlace{"Sea", {arrival("Reef")}, {}},
          };
        },
        {}});
  }
  // Kept out of the constructor so that only the death test reaches it.
  void declareFiveParameters() {
    verb(DebugVerb{"wide",
                   "Too wide",
                   std::vector<DebugParam>(5, DebugParam::integer("n", 0, 1)),
                   {},
                   {},
                   false});
  }
};

class FakeAudio final : public psx::game::TitleAudio {
 public:
  void tap(const std::int16_t*, std::uint32_t) override {}
  // A negative index means silence and is reported as an empty name; the menu's readout turns that
  // into "stopped".
  std::string playingTrack() const override { return playing < 0 ? "" : kTracks[playing]; }
  std::int32_t trackCount() const override { return 2; }
  std::string_view trackName(std::int32_t i) const override {
    return i >= 0 && i < 2 ? kTracks[i] : "";
  }
  // Takes any index unchecked, and a stop arrives here as -1, as the test of music-stop shows.
  void playTrack(std::int32_t i) override { playing = i; }
  std::int32_t playing = -1;
};

class AudioRuntime final : public psx::game::GameRuntime {
 public:
  psx::game::TitleAudio* audio(Core&) override { return sound; }
  // Null means a title without audio. A test may set it after the menu is built, and the next
  // command sees the change.
  psx::game::TitleAudio* sound = nullptr;
};

class DebugMenuTest : public ::testing::Test {
 protected:
  // runtime is declared before game, so it exists when the Game is built on it and is destroyed
  // after it.
  DebugMenuTest() : game(std::make_unique<Game>(runtime)), menu(true) {}
  // The reply, or "(not taken)" when no verb took the line.
  std::string run(std::string_view line) {
    std::string reply;
    // run() returns false when no verb has the name; a refusal or a usage still counts as taken
    // and arrives in reply.
    return menu.run(game->core, psx::debug::CommandArgs(line), reply) ? reply : "(not taken)";
  }
  AudioRuntime runtime;
  std::unique_ptr<Game> game;
  TestMenu menu;
};

TEST_F(DebugMenuTest, CommandLinesGetTheirRepliesOrRefusals) {
  // A wrong number of arguments gives the usage, while a bad value gives a refusal that names the
  // parameter. Hex is accepted with or without 0x. A text parameter takes the rest of the line:
  // "hello   there" keeps its inner spaces and loses the trailing ones. Names are matched with
  // their case, so "beta" is refused where "Beta" gives index 1.
  const std::pair<const char*, const char*> cases[] = {
      {"nosuch 1", "(not taken)"},
      {"DIGIT 3", "(not taken)"},  // verb names are matched exactly
      {"digit 3", "3=3"},          // trailing line feeds are dropped
      {"digit -0", "0=-0"},
      {"digit 12", "refused: n 12 is out of range (0..9)"},
      {"digit x", "refused: n 'x' is not one of 0..9"},
      {"digit", "usage: digit <n>"},
      {"digit 3 4", "usage: digit <n>"},
      {"poke 0x1f", "31=0x1f"},  // an optional argument left out stays absent
      {"poke 1F -5", "31=1F -5=-5"},
      {"poke 10000", "refused: address 10000 is out of range (0x0..0xFFFF)"},
      {"poke 1 6", "refused: value 6 is out of range (-5..5)"},
      {"say bob hello   there  ", "1=bob 0=hello   there"},
      {"say carol hi", "refused: who 'carol' is not one of alice|bob"},
      {"say alice", "usage: say <who> <what>"},
      {"pick Beta", "1=Beta"},
      {"pick 7",
       "refused: item 7 is out of range (0..2)"},  // a number is an index, not the name "7"
      {"pick beta", "refused: item 'beta' is not one of 0..2"},
      {"pick 3", "refused: item 3 is out of range (0..2)"},
      {"nobody x", "refused: who 'x' is not one of "},
      {"locked", "refused: the door is shut"},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(run(line), reply) << line;
}

TEST_F(DebugMenuTest, UsagesSectionsAndRanges) {
  ASSERT_EQ(menu.sections.size(), 3u);
  EXPECT_EQ(menu.sections[0].title, "Debug");
  // The numbers are positions in menu.verbs: digit is 0 and poke is 1.
  EXPECT_EQ(menu.sections[0].verbs, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(menu.sections[1].title, "Words");
  EXPECT_EQ(menu.sections[1].readouts, (std::vector<std::size_t>{0}));
  EXPECT_EQ(menu.sections[2].title, "Sound Test");
  // Angle brackets mark a required parameter and square ones an optional parameter, here the value
  // declared with orAbsent().
  EXPECT_EQ(menu.usage(menu.verbs[1]), "poke <address> [value]");
  const psx::game::DebugVerb& warpVerb = menu.verbs.back();
  EXPECT_EQ(warpVerb.name, "warp");
  EXPECT_FALSE(warpVerb.listed);
  EXPECT_EQ(menu.usage(warpVerb), "warp [path]");
  EXPECT_EQ(psx::game::TitleDebugMenu::rangeText(game->core, DebugParam::text("t")), "text");
}

TEST_F(DebugMenuTest, WarpWalksListsAndArrives) {
  const std::string tree = "\n  0 Forest\n    0 Glade\n    1 2\n    2 Cave\n  1 Sea\n    0 Reef";
  const std::string forest = "\n  0 Glade\n  1 2\n  2 Cave";
  // Unlike verb names, place names match in any case, and spaces around a part are ignored, as is
  // one slash at the end. An empty part in the middle is refused. A path that stops at a place
  // with stages must name one, and a path that goes on past an arrival is refused with an empty
  // list of choices.
  const std::pair<const char*, std::string> cases[] = {
      {"warp", "places:" + tree},
      {"warp ?", "places:" + tree},
      {"warp forest/?", "Forest:" + forest},
      {"warp FOREST/glade", "arrived at Glade"},
      {"warp 'forest / glade/'", "arrived at Glade"},
      {"warp 0/2", "arrived at Cave"},  // the index, not the place named "2"
      {"warp forest//glade", "refused: no stage '' in Forest; one of: 0 Glade | 1 2 | 2 Cave"},
      {"warp forest/ /glade", "refused: no stage '' in Forest; one of: 0 Glade | 1 2 | 2 Cave"},
      {"warp 2", "refused: no world '2'; one of: 0 Forest | 1 Sea"},
      {"warp sea/reef/deep", "refused: no place 'deep' in Sea/Reef; one of: "},
      {"warp forest",
       "refused: Forest is not an arrival; pick its stage, one of: 0 Glade | 1 2 | 2 Cave"},
  };
  kestrun::test::LogCapture log;
  for (const auto& [line, reply] : cases) EXPECT_EQ(run(line), reply) << line;
  // A successful warp is also logged with the names as declared, not as typed.
  EXPECT_TRUE(log.has("warp", "Forest/Glade: arrived at Glade")) << log.all();
}

TEST_F(DebugMenuTest, TheSoundTestPlaysThroughTheTitlesAudioAndRefusesWithoutIt) {
  EXPECT_EQ(run("music"), "refused: this title has no sound test");
  // The track number is checked first, against a count of 0, so the range reads 0..-1 and the
  // missing sound test is not mentioned.
  EXPECT_EQ(run("music 0"), "refused: track 0 is out of range (0..-1)") << "no audio, no tracks";
  EXPECT_EQ(run("music-stop"), "refused: this title has no sound test");
  // Index 1, because the Answer readout was declared before soundTest() added its own.
  EXPECT_EQ(menu.readouts[1].text(game->core), "stopped");
  FakeAudio audio;
  runtime.sound = &audio;
  EXPECT_EQ(run("music March"), "ok: playing track 1 (March)");
  EXPECT_EQ(audio.playing, 1);
  EXPECT_EQ(menu.readouts[1].text(game->core), "March");
  // Without an argument the verb plays track 0, whatever was playing before.
  EXPECT_EQ(run("music"), "ok: playing track 0 (Overture)");
  EXPECT_EQ(run("music 2"), "refused: track 2 is out of range (0..1)");
  EXPECT_EQ(run("music-stop"), "ok: stopped");
  EXPECT_EQ(audio.playing, -1);
}

TEST(DebugMenuDeathTest, AVerbWithFiveParametersEndsTheProcess) {
  // The limit is enforced when the verb is declared, so no command has to be run to hit it.
  EXPECT_DEATH(TestMenu(false).declareFiveParameters(),
               "verb wide declares 5 parameters; at most 4");
}

TEST(DebugMenuWarp, PlacesNotLoadedYetAreAskedForAgain) {
  AudioRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  class LateMenu final : public psx::game::TitleDebugMenu {
   public:
    // The closure holds a reference, so the flag must outlive the menu; the test flips it between
    // calls.
    explicit LateMenu(bool& ready) {
      warp(psx::game::WarpCatalogue{{},
                                    [&ready](Core&) {
                                      // An empty list is read as not loaded yet and must not be
                                      // remembered, or the warps below could never find Home.
                                      if (!ready) return std::vector<WarpPlace>{};
                                      return std::vector<WarpPlace>{arrival("Home")};
                                    },
                                    [](Core&) { return std::string("not while paused"); }});
    }
  };
  bool ready = false;
  LateMenu menu(ready);
  EXPECT_EQ(menu.warpTo(game->core, "0"), "refused: the warp places are not loaded yet");
  ready = true;
  // Now the path resolves and the gate refuses the arrival. An empty path still lists the places,
  // as the gate applies to arriving and not to looking.
  EXPECT_EQ(menu.warpTo(game->core, "home"), "refused: not while paused");
  EXPECT_EQ(menu.warpTo(game->core, ""), "places:\n  0 Home");
}

}  // namespace
