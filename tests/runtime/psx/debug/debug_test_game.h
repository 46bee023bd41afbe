// A Game over a test title whose debug menu has two verbs: "lines" replies a text with an empty line
// inside, "slow <ms>" holds the game thread. Commands run through the Game's verb table and their
// reply lines are collected.
#pragma once

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/psx/debug/command_args.h"
#include "runtime/psx/debug/debug_commands.h"
#include "runtime/psx/game/game.h"
#include "support/sdl_video.h"

namespace kestrun::debugtest {

class TestMenu final : public psx::game::TitleDebugMenu {
 public:
  TestMenu() {
    const psx::game::DebugParam ms = psx::game::DebugParam::integer("ms", 0, 10000).orAbsent();
    verb(psx::game::DebugVerb{"lines", "three lines, one of them empty", {ms},
                              [](psx::game::DebugCall& call) { call.reply = "a\n\nb\n"; }, {}, false});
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
    game = std::make_unique<Game>(title);
    game->pad.init();
  }

  Outcome run(const std::string& line) {
    Outcome out;
    const psx::debug::CommandArgs args(line);
    out.taken = game->debugCommands.run(game->core, args,
                                        [&](std::string_view piece) { out.lines.emplace_back(piece); });
    return out;
  }
  // The single reply line of a command.
  std::string one(const std::string& line) {
    const Outcome out = run(line);
    EXPECT_EQ(out.lines.size(), 1u) << line;
    return out.lines.empty() ? std::string() : out.lines[0];
  }

  TestTitle title;
  std::unique_ptr<Game> game;
};

}  // namespace kestrun::debugtest
