// The parts of the host seam's contract that the shared fake must keep the way
// the Qt host keeps them (tests/e2e/qt_host_test.cpp checks the Qt side).
#include <gtest/gtest.h>

#include "fakes/fake_host.h"

namespace velmora::testing {
namespace {

TEST(HostContract, ALabelInUseIsRefusedAndTheWindowKept) {
  FakeHost host;
  host::WindowSpec first;
  first.label = "settings";
  first.url = "index.html?view=settings";
  first.width = 960;
  ASSERT_TRUE(host.create_window(first));
  host::WindowSpec second = first;
  second.url = "index.html?view=other";
  second.width = 300;
  Status again = host.create_window(second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window with label `settings` already exists");
  EXPECT_EQ(again.error(), host::label_in_use_text("settings"));
  ASSERT_EQ(host.windows().size(), 1u);
  EXPECT_EQ(host.windows().at("settings").spec.url, first.url);
  EXPECT_EQ(host.windows().at("settings").spec.width, 960);
  // Closing frees the label at once.
  ASSERT_TRUE(host.close_window("settings"));
  EXPECT_TRUE(host.create_window(second));
}

}  // namespace
}  // namespace velmora::testing
