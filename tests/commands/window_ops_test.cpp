// The bridge's window ops: every number from the page is checked before it
// reaches the host, and a refused call is answered with the dispatcher's texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/window_ops.h"
#include "fakes/fake_host.h"
#include "wrong_kinds.h"

namespace velmora::commands {
namespace {

// Runs window ops against a fake host and checks both the reply text and the calls the host
// recorded. SetUp registers the ops, creates two windows and clears the record, so an empty list
// later proves that a refused op never got that far. Most tests go through run, which plays a page
// in the "settings" window and demands one immediate answer. The dialog and exception tests fill a
// table of their own and call it directly, and one test goes straight to the number reader.
class WindowOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_host_window_ops(table_);
    host::WindowSpec spec;
    spec.label = "overlay-0-1";
    spec.width = 320;
    spec.height = 200;
    ASSERT_TRUE(host_.create_window(spec));
    spec.label = "settings";
    ASSERT_TRUE(host_.create_window(spec));
    host_.clear_calls();
  }

  // Runs an op for the calling window "settings"; fails the test unless it is
  // answered exactly once, at once.
  Answer run(const std::string& op, const std::string& args) {
    // The callback writes to these locals by reference, so run suits only ops that answer before
    // table_.run returns. An op that stays silent shows up as a count of 0.
    int answers = 0;
    Answer out;
    table_.run(op, args, "settings", host_, [&](Answer a) {
      ++answers;
      out = std::move(a);
    });
    EXPECT_EQ(answers, 1) << op << " " << args;
    return out;
  }

  WindowOpTable table_;
  testing::FakeHost host_;
};

// Every op, each key of it given every JSON kind it does not take: refused
// with the argument error naming that key, and the host asked nothing.
TEST_F(WindowOpsTest, EveryOpRefusesEveryKeyOfAKindItDoesNotTakeBeforeTheHost) {
  size_t sent = 0;
  for (const std::string& name : table_.names()) {
    // The wrong calls are derived from each op's declared parameters, so a newly registered op or
    // key is covered without an edit here.
    for (const WrongCall& c : wrong_calls(table_.find(name)->params, "/nonexistent")) {
      SCOPED_TRACE(name + " " + c.args);
      Answer a = run(name, c.args);
      ++sent;
      EXPECT_FALSE(a.ok) << "`" << c.key << "` as " << c.what << " was taken: " << a.payload;
      EXPECT_TRUE(refuses_key(a.payload, name, c.key)) << a.payload;
    }
  }
  // Nothing clears the record inside the loops, so this one check covers every call sent.
  EXPECT_TRUE(host_.calls().empty());
  // Guards against an empty pass: with no ops or no parameters the loops would run no checks and
  // the test would succeed.
  EXPECT_GT(sent, 20u);
}

TEST_F(WindowOpsTest, BadNumbersAndArgumentsAreRefusedBeforeTheHost) {
  struct Case {
    std::string op, args, error;
  };
  // The errors come in layers. Text that is not JSON is refused before any key is read, so its
  // message speaks of the label. A missing key and a null one get different messages. Whole
  // numbers fail one step past the range: 2147483648 for i32, 4294967296 for u32. A width of 0
  // fits u32 but breaks the separate minimum of 1. 1e3 is whole in value but is written as a
  // floating point number, so it is refused as 1000.0. Op names are case-sensitive.
  const Case cases[] = {
      // What JSON.stringify makes of NaN and ±Infinity.
      {"setPosition", R"({"x":null,"y":0})",
       "invalid args `x` for command `setPosition`: invalid type: null, expected i32"},
      // Not JSON at all (NaN, Infinity and an overflowing exponent).
      {"setPosition", R"({"x":NaN,"y":0})",
       "command setPosition expected a value for key label but the IPC call used a bytes payload"},
      {"setPosition", R"({"x":Infinity,"y":0})",
       "command setPosition expected a value for key label but the IPC call used a bytes payload"},
      {"setSize", R"({"width":1e400,"height":10})",
       "command setSize expected a value for key label but the IPC call used a bytes payload"},
      {"setPosition", R"({"x":2147483648,"y":0})",
       "invalid args `x` for command `setPosition`: invalid value: integer `2147483648`, expected i32"},
      {"setPosition", R"({"x":0,"y":-2147483649})",
       "invalid args `y` for command `setPosition`: invalid value: integer `-2147483649`, expected i32"},
      {"setPosition", R"({"x":1.5,"y":0})",
       "invalid args `x` for command `setPosition`: invalid type: floating point `1.5`, expected i32"},
      {"setPosition", R"({"x":1e3,"y":0})",
       "invalid args `x` for command `setPosition`: invalid type: floating point `1000.0`, expected i32"},
      {"setPosition", R"({"x":"10","y":0})",
       "invalid args `x` for command `setPosition`: invalid type: string \"10\", expected i32"},
      {"setPosition", R"({"x":10})", "command setPosition missing required key y"},
      {"setSize", R"({"width":-5,"height":10})",
       "invalid args `width` for command `setSize`: invalid value: integer `-5`, expected u32"},
      {"setSize", R"({"width":10,"height":0})",
       "invalid args `height` for command `setSize`: invalid value: integer `0`, expected a size of at least "
       "1"},
      {"setSize", R"({"width":4294967296,"height":10})",
       "invalid args `width` for command `setSize`: invalid value: integer `4294967296`, expected u32"},
      {"setSize", R"({"width":10.25,"height":10})",
       "invalid args `width` for command `setSize`: invalid type: floating point `10.25`, expected u32"},
      {"setSize", R"({"height":10})", "command setSize missing required key width"},
      {"setRect", R"({"x":1,"y":2,"width":0,"height":10})",
       "invalid args `width` for command `setRect`: invalid value: integer `0`, expected a size of at least 1"},
      {"setRect", R"({"x":1.5,"y":2,"width":10,"height":10})",
       "invalid args `x` for command `setRect`: invalid type: floating point `1.5`, expected i32"},
      {"setRect", R"({"x":1,"y":2,"width":10})", "command setRect missing required key height"},
      {"setSize", R"({"label":7,"width":10,"height":10})",
       "invalid args `label` for command `setSize`: invalid type: integer `7`, expected a string"},
      {"setIgnoreCursorEvents", "{}", "command setIgnoreCursorEvents missing required key ignore"},
      {"setIgnoreCursorEvents", R"({"ignore":1})",
       "invalid args `ignore` for command `setIgnoreCursorEvents`: invalid type: integer `1`, expected a "
       "boolean"},
      {"emit", R"({"payload":1})", "command emit missing required key event"},
      {"emit", R"({"event":""})", "invalid args `event` for command `emit`: an empty event name"},
      {"hide", "{", "command hide expected a value for key label but the IPC call used a bytes payload"},
      {"resize", R"({"width":10,"height":10})", "Command resize not found"},
      {"SetSize", R"({"width":10,"height":10})", "Command SetSize not found"},
  };
  for (const Case& c : cases) {
    Answer a = run(c.op, c.args);
    EXPECT_FALSE(a.ok) << c.op << " " << c.args;
    EXPECT_EQ(a.payload, c.error) << c.op << " " << c.args;
  }
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(host_.calls().empty()) << host_.calls().front();
}

TEST_F(WindowOpsTest, NonFiniteValuesAreNamedNotConverted) {
  struct Case {
    double value;
    std::string i32_error, u32_error;
  };
  // JSON text cannot carry these values, so they are built as Value objects and handed to
  // read_whole_number directly. That is why the messages lack the "invalid args" part that names
  // key and command.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "invalid value: floating point `NaN`, expected i32",
       "invalid value: floating point `NaN`, expected u32"},
      {std::numeric_limits<double>::infinity(), "invalid value: floating point `inf`, expected i32",
       "invalid value: floating point `inf`, expected u32"},
      {-std::numeric_limits<double>::infinity(), "invalid value: floating point `-inf`, expected i32",
       "invalid value: floating point `-inf`, expected u32"},
  };
  for (const Case& c : cases) {
    // 7 is a marker: a refused read must leave the output as it was. The check has to come before
    // any cast, because converting NaN or infinity to an integer is undefined in C++.
    int32_t i = 7;
    uint32_t u = 7;
    Status si = read_whole_number(json::Value::real(c.value), i);
    Status su = read_whole_number(json::Value::real(c.value), u);
    ASSERT_FALSE(si);
    ASSERT_FALSE(su);
    EXPECT_EQ(si.error(), c.i32_error);
    EXPECT_EQ(su.error(), c.u32_error);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(u, 7u);
  }
}

TEST_F(WindowOpsTest, GoodValuesReachTheHost) {
  struct Case {
    std::string op, args, call, answer;
    // Empty means the op emits nothing and the event check is skipped. An emit without a payload
    // arrives as "null", so that row is still checked.
    std::string event_payload = "";  // the emitted event's payload, when the op emits
  };
  // The first and third rows sit on the limits: both ends of i32, and 1 and 4294967295 for a size.
  // An absent or null label means the calling window, "settings". Empty argument text works like
  // {}, and an emit without a target goes to "*".
  const Case cases[] = {
      {"setPosition", R"({"x":-2147483648,"y":2147483647})", "move settings -2147483648,2147483647", "null"},
      {"setPosition", R"({"label":"overlay-0-1","x":-20,"y":30})", "move overlay-0-1 -20,30", "null"},
      {"setSize", R"({"width":1,"height":4294967295})", "resize settings 1x4294967295", "null"},
      {"setSize", R"({"label":null,"width":640,"height":360})", "resize settings 640x360", "null"},
      // Position and size as one host call.
      {"setRect", R"({"label":"overlay-0-1","x":-20,"y":30,"width":640,"height":360})",
       "rect overlay-0-1 -20,30 640x360", "null"},
      {"setIgnoreCursorEvents", R"({"label":"overlay-0-1","ignore":true})", "ignore-cursor overlay-0-1 on",
       "null"},
      {"hide", "{}", "hide settings", "null"},
      {"show", "", "show settings", "null"},
      {"emit", R"({"event":"velmora://x","payload":{"a":[1,2.5]}})", "emit * velmora://x", "null",
       R"({"a":[1,2.5]})"},
      {"emit", R"({"event":"velmora://x","target":"overlay-0-1"})", "emit overlay-0-1 velmora://x", "null",
       "null"},
  };
  for (const Case& c : cases) {
    // Each row starts from an empty record. Both emit rows expect a single event, so this must
    // drop the recorded events as well as the calls.
    host_.clear_calls();
    Answer a = run(c.op, c.args);
    EXPECT_TRUE(a.ok) << c.op << " " << c.args << ": " << a.payload;
    EXPECT_EQ(a.payload, c.answer);
    // The whole list is compared, so a setRect split into a move and a resize would fail here.
    EXPECT_EQ(host_.calls(), std::vector<std::string>{c.call}) << c.op << " " << c.args;
    if (!c.event_payload.empty()) {
      ASSERT_EQ(host_.events().size(), 1u);
      EXPECT_EQ(host_.events()[0].payload, c.event_payload);
    }
  }
}

TEST_F(WindowOpsTest, GettersAnswerJsonAndMissingWindowsFail) {
  // No label is given, so this moves "settings", the same window the getters below read back.
  ASSERT_TRUE(run("setPosition", R"({"x":5,"y":-6})").ok);
  ASSERT_TRUE(run("setSize", R"({"width":700,"height":400})").ok);
  EXPECT_EQ(run("outerPosition", "{}").payload, R"({"x":5,"y":-6})");
  EXPECT_EQ(run("innerSize", "{}").payload, R"({"width":700,"height":400})");
  EXPECT_EQ(run("isVisible", R"({"label":"overlay-0-1"})").payload, "true");
  // The factor is written as a real number, "1.0" and not "1".
  EXPECT_EQ(run("scaleFactor", "{}").payload, "1.0");
  // The arguments are well formed, so this refusal comes from looking up the window and not from
  // the argument checks.
  Answer missing = run("setPosition", R"({"label":"nope","x":1,"y":1})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.payload, "window not found");
}

TEST_F(WindowOpsTest, DialogOptionsAreTyped) {
  WindowOpTable t;
  // Filled only by the op's body, so it also tells whether the body ran.
  std::optional<FileDialogOptions> seen;
  // This kind of op receives the answer callback and calls it itself. The arguments are read into
  // FileDialogOptions first, so a wrong kind is refused before the body starts.
  t.add(window_op_later(
      "openDialog",
      [&](AnswerFn done, FileDialogOptions o) {
        seen = std::move(o);
        done(Answer{true, "null"});
      },
      DialogOptions{}));
  std::vector<Answer> answers;
  auto collect = [&](Answer a) { answers.push_back(std::move(a)); };
  // The unknown key "extra" is ignored, and "directory", which is not sent, stays false.
  t.run(
      "openDialog",
      R"({"title":"选择","multiple":true,"filters":[{"name":"视频","extensions":["mp4","webm"]}],"extra":1})",
      "settings", host_, collect);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "选择");
  EXPECT_TRUE(seen->multiple);
  EXPECT_FALSE(seen->directory);
  ASSERT_EQ(seen->filters.size(), 1u);
  EXPECT_EQ(seen->filters[0].extensions, (std::vector<std::string>{"mp4", "webm"}));
  // Emptied so that the next check reflects the second call alone.
  seen.reset();
  t.run("openDialog", R"({"multiple":"yes"})", "settings", host_, collect);
  EXPECT_FALSE(seen);  // the body never ran
  // Both calls are answered: the first by the body, the second by the argument check.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(
      answers[1].payload,
      "invalid args `multiple` for command `openDialog`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(WindowOpsTest, AThrowingBodyIsAnsweredOnce) {
  WindowOpTable t;
  // Answers first and throws afterwards; the late exception must not produce a second answer.
  t.add(window_op_later("boom", [](AnswerFn done) {
    done(Answer{true, "1"});
    throw std::runtime_error("late");
  }));
  // Throws before any answer, so the exception's text has to become the reply, or the page would
  // wait for one.
  t.add(window_op("bang", []() -> Status { throw std::runtime_error("early"); }));
  std::vector<Answer> answers;
  auto collect = [&](Answer a) { answers.push_back(std::move(a)); };
  t.run("boom", "{}", "settings", host_, collect);
  t.run("bang", "{}", "settings", host_, collect);
  // Two calls, two answers: a second one from "boom" would make three.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].payload, "1");
  EXPECT_EQ(answers[1].payload, "command bang failed: early");
  // A name can be registered once; adding "bang" again throws, and the first op is not silently
  // replaced.
  EXPECT_THROW(t.add(window_op("bang", [] {})), std::logic_error);
}

}  // namespace
}  // namespace velmora::commands
