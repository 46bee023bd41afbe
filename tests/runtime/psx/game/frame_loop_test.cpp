#include <gtest/gtest.h>

#include <memory>

#include "runtime/psx/frame/frame_fixture.h"

namespace {

using kestrun::test::ScriptedRuntime;
using psx::game::FrameLoopShell;

class FrameLoopTest : public ::testing::Test {
 protected:
  FrameLoopTest() : game(std::make_unique<Game>(runtime)) { kVSync.bind(game->platformHle); }

  static constexpr psx::hle::StockVSync kVSync{0x80012340, 0};

  // A step whose driver commits `presents` frames.
  void stepPresenting(int presents, std::uint32_t frame) {
    runtime.driver->onStep = [presents](Core& core, std::uint32_t) {
      for (int i = 0; i < presents; ++i) core.game->framePresenter.commitUnpresented();
    };
    shell.step(game->core, frame);
  }

  ScriptedRuntime runtime;
  std::unique_ptr<Game> game;
  FrameLoopShell shell;
};

TEST_F(FrameLoopTest, OnePresentationPerStepKeepsTheLoopRunning) {
  shell.prepareProduct(*game);
  for (std::uint32_t frame = 0; frame < 3; ++frame) stepPresenting(1, frame);
  EXPECT_EQ(game->framePresenter.fence, 3u);
  EXPECT_EQ(shell.bound, &game->core);
}

using FrameLoopDeathTest = FrameLoopTest;

TEST_F(FrameLoopDeathTest, AStepThatPresentsZeroOrTwiceEndsTheProcess) {
  shell.prepareProduct(*game);
  EXPECT_DEATH(stepPresenting(0, 7),
               "FrameDriver violated the native frame contract at frame 7: presentation fence advanced 0 time\\(s\\), "
               "expected exactly 1");
  EXPECT_DEATH(stepPresenting(2, 12),
               "FrameDriver violated the native frame contract at frame 12: presentation fence advanced 2 time\\(s\\), "
               "expected exactly 1");
}

TEST_F(FrameLoopDeathTest, SteppingBeforePreparationOrWithoutADriverEndsTheProcess) {
  EXPECT_DEATH(stepPresenting(1, 0),
               "product frame step ran before FrameLoopShell::prepareProduct; title overrides may have displaced the "
               "mandatory VSync trap");
  ScriptedRuntime bare;
  bare.installsDriver = false;
  auto driverless = std::make_unique<Game>(bare);
  EXPECT_DEATH(shell.prepareProduct(*driverless), "the title runtime installed no FrameDriver");
  ScriptedRuntime untrapped;
  auto withoutVSync = std::make_unique<Game>(untrapped);
  EXPECT_DEATH(shell.prepareProduct(*withoutVSync), "no measured VSync address; refusing guest execution");
  EXPECT_FALSE(withoutVSync->productPrepared);

  Core& lone = game->core;
  lone.game = nullptr;
  EXPECT_DEATH(shell.step(lone, 0), "frame step has no bound Game");
  EXPECT_DEATH(psx::game::FieldTurn::beginField(lone),
               "the field turn has no bound Game; refusing to pump host services");
  lone.game = game.get();
}

TEST_F(FrameLoopTest, BindingASecondCoreSwitchesStatesWithoutPoweringAgain) {
  ScriptedRuntime otherRuntime;
  auto other = std::make_unique<Game>(otherRuntime);
  shell.bindRunningCore(game->core);
  // A command with no operation leaves its low bits as the MDEC's parameter count: state that a
  // second power-on would clear.
  MDEC_Write(0, 0x1F801820, 0x00001234);
  MDEC_Run(1);
  EXPECT_EQ(MDEC_Read(0, 0x1F801824) & 0xFFFF, 0x1234u);
  shell.bindRunningCore(other->core);
  EXPECT_EQ(SpuDevice::bound(), &other->spu);
  EXPECT_EQ(spu_current, other->spu.state);
  game->spu.state->Voices[0].Pitch = 0x1234;
  EXPECT_EQ(psx::movie::MdecCoreInstance::bound_, &other->mdec);
  EXPECT_EQ(MDEC_Read(0, 0x1F801824) & 0xFFFF, 0u);
  shell.bindRunningCore(game->core);
  EXPECT_EQ(SpuDevice::bound(), &game->spu);
  EXPECT_EQ(spu_current, game->spu.state);
  EXPECT_EQ(psx::movie::MdecCoreInstance::bound_, &game->mdec);
  EXPECT_EQ(MDEC_Read(0, 0x1F801824) & 0xFFFF, 0x1234u) << "a second binding does not power the MDEC again";
  EXPECT_EQ(game->spu.core, &game->core);
  EXPECT_EQ(game->spu.state->Voices[0].Pitch, 0x1234) << "a second binding does not power the state again";
  EXPECT_TRUE(game->spu.powered);
  EXPECT_TRUE(game->mdec.powered);
  EXPECT_TRUE(other->spu.powered);

  EXPECT_EQ(psx::audio::XaStream::bound(), &game->xa) << "the running machine's XA stream is the one pulled";
  shell.bindRunningCore(other->core);
  EXPECT_EQ(psx::audio::XaStream::bound(), &other->xa);
  shell.bindRunningCore(game->core);

  shell.forgetCore(other->core);
  EXPECT_EQ(shell.bound, &game->core);
  other.reset();
  EXPECT_EQ(psx::audio::XaStream::bound(), &game->xa) << "a Game that is not bound leaves the binding alone";
  game->xa.releaseSamplePull();
  EXPECT_EQ(psx::audio::XaStream::bound(), nullptr);
  shell.forgetCore(game->core);
  EXPECT_EQ(shell.bound, nullptr);
}

TEST_F(FrameLoopTest, LogicFrameNumbersTheClockAndTheAttribution) {
  game->core.otAttr.poolStale = false;
  psx::game::LogicFrame::begin(*game, 41);
  EXPECT_EQ(game->timing.logicFrame, 41u);
  EXPECT_EQ(game->core.otAttr.frame, 41u);
  EXPECT_TRUE(game->core.otAttr.poolStale);
}

}  // namespace
