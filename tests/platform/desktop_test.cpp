// Showing a file in the file manager over the session bus, with stand-ins for
// dbus-send and xdg-open on PATH: a bus call that does not end is killed with
// what it started, and the file's folder is opened instead.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fakes/env_guard.h"
#include "fakes/eventually.h"
#include "fakes/hanging_tool.h"
#include "fakes/temp_dir.h"
#include "platform/desktop.h"
#include "platform/process.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SelectInExplorer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    // xdg-open notes what it was asked to open, whole.
    std::ofstream(bin() / "xdg-open") << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s' \"$1\" > '" << opened().string()
                                      << ".tmp' && mv '" << opened().string() << ".tmp' '" << opened().string()
                                      << "'\n";
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    env_.set("PATH", bin().c_str());
    fs::create_directories(dir_ / "素材");
    std::ofstream(file()) << "x";
  }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path opened() const { return dir_ / "opened"; }
  fs::path file() const { return dir_ / "素材" / "图一.png"; }
  std::string opened_text() const { return ::velmora::testing::slurp(opened()); }

  ::velmora::testing::TempDir dir_;
  ::velmora::testing::EnvGuard env_;
};

// The bus call that never ends, that answers and does not end, or that
// answers only after the bound: the folder is opened, and neither the call
// nor its child is left.
TEST_F(SelectInExplorer, ABusCallThatDoesNotEndOpensTheFolderInstead) {
  for (const auto& c : ::velmora::testing::hang_kinds("method return")) {
    SCOPED_TRACE(c.what);
    fs::remove(opened());
    ::velmora::testing::HangingTool tool(bin(), "dbus-send", c.then);
    select_in_explorer(file().string(), 300ms);
    const bool folder = ::velmora::testing::eventually([&] { return fs::exists(opened()); });
    if (!folder) {
      kill_running_children();  // its fallback then asks the stand-in, not the desktop
      ::velmora::testing::eventually([&] { return fs::exists(opened()); });
    }
    ASSERT_TRUE(folder) << "the folder was not opened";
    EXPECT_EQ(opened_text(), (dir_ / "素材").string());
    EXPECT_TRUE(::velmora::testing::eventually([&] { return tool.gone(); })) << "dbus-send or its child is left";
  }
}

// The caller never waits on the bus: the call answers while dbus-send still
// runs under a long bound. A file manager that answers at once shows the
// file, and no folder is opened.
TEST_F(SelectInExplorer, TheCallerDoesNotWaitAndAnAnswerInTimeOpensNoFolder) {
  {
    ::velmora::testing::HangingTool tool(bin(), "dbus-send");
    select_in_explorer(file().string(), std::chrono::minutes(10));
    ASSERT_TRUE(::velmora::testing::eventually([&] { return tool.started(); }));
    EXPECT_FALSE(fs::exists(opened()));
    kill_running_children();  // as the program does on its way out
    ASSERT_TRUE(::velmora::testing::eventually([&] { return tool.gone(); }));
    // The cancelled call's fallback may still open the folder: wait for it to
    // settle before the next case.
    ASSERT_TRUE(::velmora::testing::eventually([&] { return fs::exists(opened()); }));
  }
  fs::remove(opened());
  const fs::path answered = dir_ / "answered";
  std::ofstream(bin() / "dbus-send") << "#!/bin/sh\n: > '" << answered.string() << "'\necho 'method return'\n";
  fs::permissions(bin() / "dbus-send", fs::perms::owner_all);
  select_in_explorer(file().string());
  ASSERT_TRUE(::velmora::testing::eventually([&] { return fs::exists(answered); }));
  std::this_thread::sleep_for(1s);  // a folder opened anyway would be asked by now
  EXPECT_FALSE(fs::exists(opened()));
}

}  // namespace
}  // namespace velmora::platform
