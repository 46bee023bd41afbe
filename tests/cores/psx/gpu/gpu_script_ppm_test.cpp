// The script-to-PPM tool: a script draws into VRAM and the picture holds it; a bad script is
// refused with a sentence and status 2.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Runs the tool at GPU_SCRIPT_PPM as a child process and judges it by what it leaves behind: exit
// status, stderr text and the bytes of the PPM. SetUp makes a directory named after the process
// id, run() passes the script, the picture and the error text through files in it, and TearDown
// deletes it, so a picture from an earlier test cannot satisfy a later one.
class ScriptPpm : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gpu_script_ppm_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  int run(const std::string& script, std::string& err) {
    // The temporary stream is closed at the end of this statement, so the whole script is on disk
    // before the tool starts.
    std::ofstream(dir_ / "s.gp0") << script;
    const std::string cmd = std::string(GPU_SCRIPT_PPM) + " " + (dir_ / "s.gp0").string() + " " +
                            (dir_ / "out.ppm").string() + " 2>" + (dir_ / "err.txt").string();
    const int status = std::system(cmd.c_str());
    std::ifstream e(dir_ / "err.txt");
    err.assign(std::istreambuf_iterator<char>(e), {});
    return WEXITSTATUS(status);
  }
  fs::path dir_;
};

TEST_F(ScriptPpm, DrawsTheScriptIntoThePicture) {
  std::string err;
  ASSERT_EQ(run("# red 16x2 at (16, 1)\ngp0 020000F8 00010010 00020010\n", err), 0) << err;
  std::ifstream in(dir_ / "out.ppm", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string header = "P6\n1024 512\n255\n";
  ASSERT_EQ(bytes.size(), header.size() + 1024 * 512 * 3);
  EXPECT_EQ(bytes.compare(0, header.size(), header), 0);
  // Three bytes a pixel follow the 16-byte header: (16, 1) starts at 16 + (1024 + 16) * 3 = 3136.
  const auto at = [&](int x, int y) { return header.size() + (y * 1024 + x) * 3; };
  EXPECT_EQ(static_cast<uint8_t>(bytes[at(16, 1)]), 0xF8);
  // (31, 2) is the last filled pixel and its blue byte is 0; (15, 1) and (16, 3) lie just outside
  // the fill.
  EXPECT_EQ(static_cast<uint8_t>(bytes[at(31, 2) + 2]), 0);
  EXPECT_EQ(static_cast<uint8_t>(bytes[at(15, 1)]), 0);
  EXPECT_EQ(static_cast<uint8_t>(bytes[at(16, 3)]), 0);
}

TEST_F(ScriptPpm, RefusesWhatItCannotRead) {
  std::string err;
  EXPECT_EQ(run("gp0 02000000 zz\n", err), 2);
  EXPECT_NE(err.find("Line 1 holds \"zz\", which is not a hex word."), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "out.ppm"));
  EXPECT_EQ(run("gp1\n", err), 2);
  EXPECT_NE(err.find("names a port but gives no word"), std::string::npos) << err;
}

}  // namespace
