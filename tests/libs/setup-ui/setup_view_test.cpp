// The setup view offscreen: pictures of the waiting, rejected and accepted screens (checked with
// Pillow and tesseract), and the requests clicks and keys make, in the order they happened; in a
// window, the cursor and the clipboard.
#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <tuple>

#include "setup_ui/setup_ui.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using setup_ui::Request;
using setup_ui::Status;

class SetupView : public ::testing::Test {
 protected:
  SetupView() {
    config_.title = "Kestrun setup";
    config_.intro = "Kestrun needs your <disc> & \"image\".";
    config_.detail = "A .chd image of the original disc.";
    config_.note = "The original game is not included.";
    config_.files = {{"disc", "", "Game disc"}};
    config_.adopt_in_place = true;
    config_.accepted_message = "Disc accepted.";
    std::ofstream(dir_ / "good.chd") << "good";
    std::ofstream(dir_ / "bad.chd") << "bad";
  }

  setup_ui::ViewOptions offscreen() {
    setup_ui::ViewOptions o;
    o.offscreen = true;
    o.font_path = std::string(KESTRUN_UI_ASSETS) + "/FiraSans-Regular.ttf";
    o.display_scale = 1;
    return o;
  }

  setup_ui::Validator judge() {
    return [](const std::vector<setup_ui::StagedFile>& staged) {
      return staged.front().path.filename() == "good.chd" ? std::string() : std::string("bad.chd is not a CHD disc image");
    };
  }

  // Captures to PNG and runs the Pillow and tesseract check.
  void check(setup_ui::View& view, const std::string& name, const char* statusHex) {
    std::vector<std::uint32_t> pixels;
    int w = 0, h = 0;
    ASSERT_TRUE(view.capture(pixels, w, h));
    ASSERT_EQ(pixels.size(), size_t(w) * size_t(h));
    SDL_Surface* s = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_ARGB8888, pixels.data(), w * 4);
    const fs::path png = dir_ / (name + ".png");
    ASSERT_TRUE(IMG_SavePNG(s, png.string().c_str())) << SDL_GetError();
    SDL_DestroySurface(s);
    const std::string command = std::string("/usr/bin/python3 ") + CHECK_SETUP_PNG + " " + png.string() + " " +
                                statusHex + " setup 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    EXPECT_EQ(pclose(pipe), 0) << out;
  }

  // The centre of the pixels of one colour in a capture.
  std::pair<float, float> centreOf(setup_ui::View& view, std::uint32_t rgb) {
    std::vector<std::uint32_t> pixels;
    int w = 0, h = 0;
    EXPECT_TRUE(view.capture(pixels, w, h));
    double sx = 0, sy = 0;
    int n = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if ((pixels[size_t(y) * w + x] & 0xFFFFFF) == rgb) {
          sx += x;
          sy += y;
          ++n;
        }
    EXPECT_GT(n, 100) << "no element of colour " << std::hex << rgb;
    return {float(sx / std::max(n, 1)), float(sy / std::max(n, 1))};
  }

  static void push(SDL_EventType type, float x = 0, float y = 0) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_EVENT_MOUSE_MOTION) {
      e.motion.x = x;
      e.motion.y = y;
    } else {
      e.button.button = SDL_BUTTON_LEFT;
      e.button.x = x;
      e.button.y = y;
    }
    SDL_PushEvent(&e);
  }
  static void key(SDL_Keycode code, bool repeat = false) {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = code;
    e.key.repeat = repeat;
    SDL_PushEvent(&e);
  }

  kestrun::test::TempDir dir_;
  setup_ui::Config config_;
};

TEST_F(SetupView, PicturesOfWaitingRejectedAndAccepted) {
  setup_ui::Session session(config_, {}, judge());
  setup_ui::View view(session, offscreen());
  ASSERT_TRUE(view.open()) << view.last_error();
  view.frame();
  check(view, "waiting", "-");
  std::string error;
  session.add_selected({dir_ / "bad.chd"}, error);
  view.frame();  // the verdict comes at the end of a frame; the next shows it
  view.frame();
  EXPECT_EQ(session.status(), Status::rejected);
  check(view, "rejected", "ff6b6b");
  session.add_selected({dir_ / "good.chd"}, error);
  view.frame();
  view.frame();
  EXPECT_EQ(session.status(), Status::accepted);
  EXPECT_EQ(session.message(), "Disc accepted.");
  check(view, "accepted", "4fc98a");
  view.close();
  EXPECT_FALSE(view.running());
}

TEST_F(SetupView, ClicksAndKeysBecomeRequestsInOrder) {
  setup_ui::Session session(config_, {}, judge());
  setup_ui::View view(session, offscreen());
  ASSERT_TRUE(view.open()) << view.last_error();
  view.frame();
  const auto [bx, by] = centreOf(view, 0x1d2740);  // the choose button
  push(SDL_EVENT_MOUSE_MOTION, bx, by);
  push(SDL_EVENT_MOUSE_BUTTON_DOWN, bx, by);
  push(SDL_EVENT_MOUSE_BUTTON_UP, bx, by);
  push(SDL_EVENT_MOUSE_BUTTON_DOWN, bx, by);
  push(SDL_EVENT_MOUSE_BUTTON_UP, bx, by);
  key(SDLK_ESCAPE);
  view.frame();
  EXPECT_EQ(view.poll(), (std::vector<Request>{Request::browse, Request::browse, Request::close}));
  EXPECT_TRUE(view.poll().empty());

  // A held Return asks once; once the disc is accepted it asks to start.
  key(SDLK_RETURN);
  key(SDLK_RETURN, true);
  key(SDLK_RETURN, true);
  view.frame();
  EXPECT_EQ(view.poll(), std::vector<Request>{Request::browse});
  std::string error;
  session.add_selected({dir_ / "good.chd"}, error);
  view.frame();
  key(SDLK_KP_ENTER);
  view.frame();
  EXPECT_EQ(view.poll(), std::vector<Request>{Request::start});

  view.finish();
  EXPECT_FALSE(view.running());
}

TEST_F(SetupView, InAWindowTheCursorAndClipboardAreTheSystems) {
  setup_ui::Session session(config_, {}, judge());
  float bx = 0, by = 0;
  {
    // The window lays out as the offscreen surface of its size does.
    setup_ui::View picture(session, offscreen());
    ASSERT_TRUE(picture.open()) << picture.last_error();
    picture.frame();
    std::tie(bx, by) = centreOf(picture, 0x1d2740);  // the choose button
  }
  setup_ui::ViewOptions options = offscreen();
  options.offscreen = false;
  setup_ui::View view(session, options);
  ASSERT_TRUE(view.open()) << view.last_error();
  view.frame();
  push(SDL_EVENT_MOUSE_MOTION, bx, by);
  view.frame();
  EXPECT_NE(SDL_GetCursor(), SDL_GetDefaultCursor()) << "no pointing hand over the button";
  push(SDL_EVENT_MOUSE_MOTION, 2, 2);
  view.frame();
  EXPECT_EQ(SDL_GetCursor(), SDL_GetDefaultCursor());
  EXPECT_TRUE(view.poll().empty());

  // The view's frames leave its ImGui context current.
  ASSERT_NE(ImGui::GetCurrentContext(), nullptr);
  ImGui::SetClipboardText("copied from the screen");
  char* held = SDL_GetClipboardText();
  EXPECT_STREQ(held, "copied from the screen");
  SDL_free(held);
  ASSERT_TRUE(SDL_SetClipboardText("/games/disc.chd"));
  EXPECT_STREQ(ImGui::GetClipboardText(), "/games/disc.chd");
}

TEST_F(SetupView, FailedOpeningsSayWhyAndLeaveNothing) {
  setup_ui::Session session(config_, {}, judge());
  setup_ui::ViewOptions options = offscreen();
  options.font_path = (dir_ / "none.ttf").string();
  setup_ui::View missing(session, options);
  EXPECT_FALSE(missing.open());
  EXPECT_EQ(missing.last_error(),
            "the UI font could not be read: " + options.font_path + ": no such file");
  EXPECT_FALSE(missing.running());
  missing.close();

  // A pipe at the font's place is refused at once, as a folder is.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.ttf").c_str(), 0600), 0);
  options.font_path = (dir_ / "pipe.ttf").string();
  setup_ui::View pipe(session, options);
  EXPECT_FALSE(pipe.open());
  EXPECT_EQ(pipe.last_error(), "the UI font could not be read: " + options.font_path +
                                   ": it is not a regular file (a device, pipe or socket)");

  std::ofstream(dir_ / "junk.ttf") << std::string(4096, 'j');
  options.font_path = (dir_ / "junk.ttf").string();
  setup_ui::View junk(session, options);
  EXPECT_FALSE(junk.open());
  EXPECT_EQ(junk.last_error(), "the UI font could not be loaded: " + options.font_path);

  // After the failures a view opens as before.
  setup_ui::View fine(session, offscreen());
  EXPECT_TRUE(fine.open()) << fine.last_error();
}

}  // namespace
