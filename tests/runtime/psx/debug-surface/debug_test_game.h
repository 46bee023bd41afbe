// A Game over a test title whose debug menu has three verbs: "lines" replies a text with an empty
// line inside, "pause <page>" answers its page, "slow <ms>" holds the game thread. Commands run
// through the Game's verb table and their reply lines are collected; the working directory is a
// fresh folder, so the scratch folder verbs write into is the test's own.
#pragma once

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/psx/game/command_args.h"
#include "runtime/psx/debug-surface/debug_commands.h"
#include "runtime/psx/game/game.h"
#include "support/sdl_video.h"
#include "support/test_support.h"

namespace kestrun::debugtest {

class TestMenu final : public psx::game::TitleDebugMenu {
 public:
  TestMenu() {
    const psx::game::DebugParam ms = psx::game::DebugParam::integer("ms", 0, 10000).orAbsent();
    verb(psx::game::DebugVerb{"lines", "three lines, one of them empty", {ms},
                              [](psx::game::DebugCall& call) { call.reply = "a\n\nb\n"; }, {}, false});
    // Named as one of the endpoint's own verbs, with words the endpoint's verb does not take.
    verb(psx::game::DebugVerb{"pause", "a page of the title's pause screen", {psx::game::DebugParam::text("page")},
                              [](psx::game::DebugCall& call) { call.reply = "title pause " + std::string(call.args.texts[0]); },
                              {}, false});
    verb(psx::game::DebugVerb{"slow", "hold the game thread", {ms},
                              [](psx::game::DebugCall& call) {
                                const std::int64_t wait = call.args.values[0].value_or(0);
                                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                                call.reply = "slow done";
                              },
                              {}, false});
  }
};

class TestTitle final : public psx::game::GameRuntime {
 public:
  psx::game::TitleDebugMenu& debugMenu() override { return menu; }
  TestMenu menu;
};

struct Outcome {
  bool taken = false;
  std::vector<std::string> lines;
};

class DebugGame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrun::test::startSdlVideo(); }
  void SetUp() override {
    previousDirectory = std::filesystem::current_path();
    std::filesystem::current_path(workDir.path());
    game = std::make_unique<Game>(title);
    game->pad.init();
  }
  void TearDown() override {
    game.reset();
    std::filesystem::current_path(previousDirectory);
  }

  Outcome run(const std::string& line) {
    Outcome out;
    const psx::debug::CommandArgs args(line);
    out.taken = psx::debug::DebugCommands::run(game->core, args,
                                        [&](std::string_view piece) { out.lines.emplace_back(piece); });
    return out;
  }
  // The single reply line of a command.
  std::string one(const std::string& line) {
    const Outcome out = run(line);
    EXPECT_EQ(out.lines.size(), 1u) << line;
    return out.lines.empty() ? std::string() : out.lines[0];
  }

  kestrun::test::TempDir workDir;
  std::filesystem::path previousDirectory;
  TestTitle title;
  std::unique_ptr<Game> game;
};

}  // namespace kestrun::debugtest
