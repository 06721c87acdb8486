// The Qt shell includes the command headers where `slots`, `signals` and `emit`
// are macros; the headers (and the templates they instantiate) must still compile.
#include <gtest/gtest.h>

#define slots
#define signals public
#define emit

#include "commands/table_dispatcher.h"
#include "commands/window_ops.h"

namespace velmora::commands {
namespace {

TEST(CommandHeaders, CompileUnderQtKeywordMacros) {
  CommandTable t;
  t.add(command("echo", Runs::kMainThread, [](std::string s, uint64_t i) { return s + std::to_string(i); },
                Text{"s"}, Index{"i"}));
  CommandEnv env;
  TableDispatcher d(std::move(t), env);
  std::string out;
  EXPECT_TRUE(d.invoke("echo", R"({"s":"a","i":1})", "x", [&](bool, std::string p) { out = p; }));
  EXPECT_EQ(out, R"("a1")");
  WindowOpTable ops;
  add_host_window_ops(ops);
  EXPECT_NE(ops.find("emit"), nullptr);
}

}  // namespace
}  // namespace velmora::commands
