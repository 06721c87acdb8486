/*
 * Drives the dispatcher with a small table of test rows and checks how a call by name becomes
 * exactly one answer. A call is looked up, its arguments are decoded in the order of the row, the
 * body runs, and its result or error goes to the reply callback as text. Main-thread rows do all
 * this inside `invoke`, while blocking rows are handed to a spawn function. Most tests replace
 * that function with a queue they empty by hand; the last dispatch tests use a real pool, once
 * running and once stopped.
 */
#include "commands/table_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "commands/all_commands.h"
#include "fakes/fake_host.h"
#include "lib/task_pool.h"

namespace velmora::commands {
namespace {

using json::Value;

// The dispatcher never looks inside the state; any address stands for it.
int g_state_stand_in = 0;
// No AppState lives at this address, so a body may compare the pointer but must not read through
// it.
AppState* stand_in_state() { return reinterpret_cast<AppState*>(&g_state_stand_in); }

// `handled` is what `invoke` returned and `replied` tells whether the callback ran. They differ
// for a blocking row whose task has not run yet.
struct Outcome {
  bool handled = false;
  bool replied = false;
  bool ok = false;
  std::string payload;
};

// One of the two decoder shapes a row can take: it returns the value or an error. A wrong kind
// keeps the reader's own text, and 3 gives "odd number 3". Negative odd numbers are refused too,
// as their remainder is -1 and not 0.
Result<int32_t> read_even(const Value& v) {
  int32_t n = 0;
  if (Status s = json::read_value(v, n); !s) return fail(s.error());
  if (n % 2) return fail("odd number " + std::to_string(n));
  return n;
}

// The other decoder shape: it fills the output parameter and returns only a status. 9 passes and
// 10 is refused.
Status read_small(const Value& v, int32_t& n) {
  if (Status s = json::read_value(v, n); !s) return s;
  return n < 10 ? ok() : fail("too big");
}

// Test-only rows that exercise every kind, the answer forms and both threads.
CommandTable test_table(int* body_runs) {
  // The bodies keep the `body_runs` pointer, so the counter must outlive the table and the
  // dispatcher that owns it.
  CommandTable t;
  // The descriptors after the body stand in the same order as its parameters. `State{}` is filled
  // from the environment and not from the call's JSON, so only `s` and `i` are keys.
  t.add(command("probe", Runs::kMainThread,
                [body_runs](AppState& st, uint64_t s, uint64_t i) {
                  ++*body_runs;
                  EXPECT_EQ(&st, stand_in_state());
                  return std::vector<uint64_t>{s, i};
                },
                State{}, Index{"s"}, Index{"i"}));
  t.add(command("kinds", Runs::kMainThread,
                [body_runs](host::Host&, std::string text, int32_t n, int64_t big, double r, bool f,
                            std::optional<uint64_t> o, Value any) {
                  ++*body_runs;
                  // Sends every decoded value back, so the answer shows what the body received; an
                  // absent optional number becomes null.
                  return Value::array({Value::string(text), Value::integer(n), Value::integer(big), Value::real(r),
                                       Value::boolean(f), o ? Value::unsigned_integer(*o) : Value::null(), any});
                },
                App{}, Text{"text"}, I32{"n"}, I64{"big"}, Real{"r"}, Flag{"f"}, OptIndex{"o"}, Any{"any"}));
  t.add(command("custom", Runs::kMainThread, [](int32_t n) { return n; }, ArgWith<int32_t>{"even", read_even}));
  t.add(command("small", Runs::kMainThread, [](int32_t n) { return n; }, ArgWith<int32_t>{"n", read_small}));
  t.add(command("nothing", Runs::kMainThread, [body_runs]() { ++*body_runs; }));
  // An error from the body goes out word for word, without the command name that decoding errors
  // carry.
  t.add(command("refuses", Runs::kMainThread, [body_runs]() -> Status {
    ++*body_runs;
    return fail("房间不存在");
  }));
  // The keys stand out of alphabetical order on purpose of the check: the text must be passed on
  // as written, not parsed and sorted.
  t.add(command("own_json", Runs::kMainThread, []() -> Result<JsonText> { return JsonText{R"({"b":1,"a":2})"}; }));
  // Two rows that throw, one for each side, since a main-thread call and a task must both turn the
  // exception into an answer.
  t.add(command("buggy", Runs::kMainThread, []() -> int { throw std::runtime_error("bug"); }));
  t.add(command("buggy_task", Runs::kBlocking, []() -> int { throw std::runtime_error("bug"); }));
  t.add(command("in_task", Runs::kBlocking,
                [body_runs](std::string name) {
                  ++*body_runs;
                  return name + "!";
                },
                Text{"name"}));
  return t;
}

// Queues blocking work in `tasks_` instead of running it, so a test can look at the moment between
// `invoke` and the task. Everything runs on the test's own thread, and the counter needs no lock.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() { make(true); }

  // Replaces the dispatcher. With `false` the environment has no way to find the state, which
  // makes rows that ask for it fail.
  void make(bool with_state) {
    CommandEnv env;
    env.host = &host_;
    if (with_state) env.find_state = [] { return stand_in_state(); };
    dispatcher_ = std::make_unique<TableDispatcher>(test_table(&body_runs_), std::move(env),
                                                    [this](std::function<void()> fn) {
                                                      tasks_.push_back(std::move(fn));
                                                      // Reports the task as accepted, although it will not
                                                      // run before `run_tasks` is called.
                                                      return true;
                                                    });
  }

  // Returns a copy of the outcome as it stands when `invoke` returns. For a blocking row that copy
  // never changes afterwards; read `last_`, which shares the object the callback writes to.
  Outcome call(const std::string& name, const std::string& args) {
    auto out = std::make_shared<Outcome>();
    out->handled = dispatcher_->invoke(name, args, "settings", [out](bool ok, std::string payload) {
      // Checked on every reply, so each test that uses this helper also fails on a second answer
      // to one call.
      EXPECT_FALSE(out->replied) << "replied twice";
      out->replied = true;
      out->ok = ok;
      out->payload = std::move(payload);
    });
    last_ = out;
    return *out;
  }

  void run_tasks() {
    while (!tasks_.empty()) {
      // The task is taken off the queue before it runs, so one that adds further tasks would not
      // disturb the queue, and the loop would run those as well.
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      fn();
    }
  }

  testing::FakeHost host_;
  int body_runs_ = 0;
  std::deque<std::function<void()>> tasks_;
  std::unique_ptr<TableDispatcher> dispatcher_;
  std::shared_ptr<Outcome> last_;
};

TEST_F(DispatcherTest, DecodesOrRejectsWithTheFrameworkTexts) {
  // Has neither braces nor the optional key `o`, so a case can append `o` before closing the
  // object.
  const std::string kinds_ok = R"("text":"t","n":1,"big":2,"r":0.5,"f":true,"any":null)";
  struct Case {
    const char* name;
    std::string args;
    bool ok;
    std::string payload;
  };
  // An empty text or a list acts like an object without keys. Numbers are tried at the edges:
  // 18446744073709551615 is the largest u64 and passes, while 2147483648 is one above the largest
  // i32 and is refused. Unknown keys are ignored, and `S` does not count as `s`. With 200 opening
  // and 199 closing brackets the text is malformed, so it gets the bytes-payload answer and not
  // the recursion one. A row without keys accepts even text that is not JSON.
  const Case cases[] = {
      {"probe", R"({"s":1,"i":2})", true, "[1,2]"},
      {"probe", R"({"s":0})", false, "command probe missing required key i"},
      {"probe", R"({"i":0})", false, "command probe missing required key s"},
      {"probe", R"({})", false, "command probe missing required key s"},
      {"probe", "", false, "command probe missing required key s"},
      {"probe", "[1,2]", false, "command probe missing required key s"},
      {"probe", R"({"s":1.0,"i":0})", false,
       "invalid args `s` for command `probe`: invalid type: floating point `1.0`, expected u64"},
      {"probe", R"({"s":-1,"i":0})", false,
       "invalid args `s` for command `probe`: invalid value: integer `-1`, expected u64"},
      {"probe", R"({"s":"1","i":0})", false,
       "invalid args `s` for command `probe`: invalid type: string \"1\", expected u64"},
      {"probe", R"({"s":1e0,"i":0})", false,
       "invalid args `s` for command `probe`: invalid type: floating point `1.0`, expected u64"},
      // decoding stops at the first failure: i is never looked at
      {"probe", R"({"s":true})", false,
       "invalid args `s` for command `probe`: invalid type: boolean `true`, expected u64"},
      {"probe", R"({"s":18446744073709551615,"i":0})", true, "[18446744073709551615,0]"},
      {"probe", R"({"s":1,"i":2,"x":3,"S":"no"})", true, "[1,2]"},
      {"probe", "{not json", false,
       "command probe expected a value for key s but the IPC call used a bytes payload"},
      // Well-formed, but one member nested deeper than the reader takes: that
      // member is named, not the first key the command reads.
      {"probe", R"({"s":1,"i":)" + std::string(200, '[') + std::string(200, ']') + "}", false,
       "invalid args `i` for command `probe`: recursion limit exceeded"},
      {"probe", R"({"s":1,"i":2,"extra":{"a":)" + std::string(300, '[') + std::string(300, ']') + "}}", false,
       "invalid args `extra` for command `probe`: recursion limit exceeded"},
      {"probe", R"({"s":1,"i":)" + std::string(200, '[') + std::string(199, ']') + "}", false,
       "command probe expected a value for key s but the IPC call used a bytes payload"},
      {"kinds", "{" + kinds_ok + "}", true, R"(["t",1,2,0.5,true,null,null])"},
      {"kinds", R"({"text":null,"n":1,"big":2,"r":0.5,"f":true,"any":1})", false,
       "invalid args `text` for command `kinds`: invalid type: null, expected a string"},
      {"kinds", R"({"text":"t","n":1,"big":2,"r":0.5,"f":1,"any":1})", false,
       "invalid args `f` for command `kinds`: invalid type: integer `1`, expected a boolean"},
      {"kinds", R"({"text":"t","n":2147483647,"big":2,"r":3,"f":false,"any":[1]})", true,
       R"(["t",2147483647,2,3.0,false,null,[1]])"},
      {"kinds", R"({"text":"t","n":-2147483648,"big":-9223372036854775808,"r":0.5,"f":true,"any":{}})", true,
       R"(["t",-2147483648,-9223372036854775808,0.5,true,null,{}])"},
      {"kinds", R"({"text":"t","n":2147483648,"big":2,"r":0.5,"f":true,"any":1})", false,
       "invalid args `n` for command `kinds`: invalid value: integer `2147483648`, expected i32"},
      {"kinds", R"({"text":"t","n":-2147483649,"big":2,"r":0.5,"f":true,"any":1})", false,
       "invalid args `n` for command `kinds`: invalid value: integer `-2147483649`, expected i32"},
      {"kinds", R"({"text":"t","n":1,"big":9223372036854775808,"r":0.5,"f":true,"any":1})", false,
       "invalid args `big` for command `kinds`: invalid value: integer `9223372036854775808`, expected i64"},
      {"kinds", R"({"text":"t","n":1,"big":2,"r":"0.5","f":true,"any":1})", false,
       "invalid args `r` for command `kinds`: invalid type: string \"0.5\", expected f64"},
      {"kinds", R"({"text":"t","n":1,"big":2,"r":null,"f":true,"any":1})", false,
       "invalid args `r` for command `kinds`: invalid type: null, expected f64"},
      {"kinds", "{" + kinds_ok + R"(,"o":null})", true, R"(["t",1,2,0.5,true,null,null])"},
      {"kinds", "{" + kinds_ok + R"(,"o":7})", true, R"(["t",1,2,0.5,true,7,null])"},
      {"kinds", "{" + kinds_ok + R"(,"o":-7})", false,
       "invalid args `o` for command `kinds`: invalid value: integer `-7`, expected u64"},
      {"kinds", R"({"text":"t","n":1,"big":2,"r":0.5,"f":true})", false, "command kinds missing required key any"},
      {"custom", R"({"even":4})", true, "4"},
      {"custom", R"({"even":3})", false, "invalid args `even` for command `custom`: odd number 3"},
      {"custom", R"({"even":"4"})", false,
       "invalid args `even` for command `custom`: invalid type: string \"4\", expected i32"},
      {"custom", R"({"even":null})", false,
       "invalid args `even` for command `custom`: invalid type: null, expected i32"},
      {"custom", R"({})", false, "command custom missing required key even"},
      {"small", R"({"n":9})", true, "9"},
      {"small", R"({"n":10})", false, "invalid args `n` for command `small`: too big"},
      {"small", R"({"n":[]})", false, "invalid args `n` for command `small`: invalid type: sequence, expected i32"},
      {"nothing", R"({"anything":[1,2]})", true, "null"},
      {"nothing", "not json at all", true, "null"},
      {"refuses", "{}", false, "房间不存在"},
      {"own_json", "{}", true, R"({"b":1,"a":2})"},
  };
  for (const auto& c : cases) {
    Outcome o = call(c.name, c.args);
    // A refused call is still a handled one: the refusal is its answer.
    EXPECT_TRUE(o.handled) << c.name << " " << c.args;
    EXPECT_TRUE(o.replied) << c.name << " " << c.args;
    EXPECT_EQ(o.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(o.payload, c.payload) << c.name << " " << c.args;
  }
}

TEST_F(DispatcherTest, UnknownNamesAreNotHandledAndNotAnswered) {
  // Names must match exactly: a swapped letter, a capital, a trailing blank and the empty name all
  // miss. The dispatcher stays silent, and the caller can get the error text from
  // `not_found_text`.
  for (const char* name : {"get_room_lsit", "Probe", "probe ", ""}) {
    Outcome o = call(name, "{}");
    EXPECT_FALSE(o.handled) << name;
    EXPECT_FALSE(o.replied) << name;
  }
  EXPECT_EQ(not_found_text("get_room_lsit"), "Command get_room_lsit not found");
}

TEST_F(DispatcherTest, RejectedCallsNeverRunTheBody) {
  // The first call fails on its second key and the second on the type of its first, so neither a
  // late nor an early failure may reach a body. The good call afterwards shows that the counter
  // does work.
  call("probe", R"({"s":0})");
  call("kinds", R"({"text":1})");
  EXPECT_EQ(body_runs_, 0);
  call("probe", R"({"s":0,"i":0})");
  EXPECT_EQ(body_runs_, 1);
}

TEST_F(DispatcherTest, StateLookupFailureRejectsBeforeTheKeys) {
  make(false);
  // The keys are missing as well, but the state comes first in the row, so its error is the one
  // reported.
  Outcome o = call("probe", "{}");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.payload,
            "state not managed for field `state` on command `probe`. You must call `.manage()` before using this "
            "command");
  EXPECT_EQ(body_runs_, 0);
}

TEST_F(DispatcherTest, TaskCommandsTakeTheirArgumentsInsideTheTask) {
  // `o` was copied before the task ran, so the checks on the answer go through `last_`.
  Outcome o = call("in_task", R"({"name":"配音"})");
  EXPECT_TRUE(o.handled);
  EXPECT_FALSE(last_->replied) << "answered before its task ran";
  ASSERT_EQ(tasks_.size(), 1u);
  run_tasks();
  EXPECT_TRUE(last_->replied);
  EXPECT_TRUE(last_->ok);
  // The quotes belong to the payload: a text result is encoded as a JSON string.
  EXPECT_EQ(last_->payload, R"("配音!")");

  // Decoding is part of the task too, so even a missing key is not reported until the queue runs.
  o = call("in_task", R"({"other":1})");
  EXPECT_TRUE(o.handled);
  EXPECT_FALSE(last_->replied) << "a task command must not reject on the main thread";
  run_tasks();
  EXPECT_TRUE(last_->replied);
  EXPECT_FALSE(last_->ok);
  EXPECT_EQ(last_->payload, "command in_task missing required key name");
  // Still 1 from the first call; the refused one did not reach the body.
  EXPECT_EQ(body_runs_, 1);
}

// The exception must not escape from `invoke` or from the task. Its message is put behind the
// command's name, as in "command buggy failed: bug".
TEST_F(DispatcherTest, ABodyThatThrowsStillAnswersOnce) {
  Outcome o = call("buggy", "{}");
  EXPECT_TRUE(o.replied);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.payload, "command buggy failed: bug");
  call("buggy_task", "{}");
  run_tasks();
  EXPECT_TRUE(last_->replied);
  EXPECT_EQ(last_->payload, "command buggy_task failed: bug");
}

// The same row as in the queue test, now on real threads, to show that the answer comes from a
// thread other than the caller's.
TEST(TaskDispatch, RunsOnThePoolAndAnswersFromThere) {
  TaskPool pool(2);
  testing::FakeHost host;
  int runs = 0;
  CommandEnv env;
  env.host = &host;
  TableDispatcher d(test_table(&runs), env, [&pool](std::function<void()> fn) { return pool.spawn_blocking(std::move(fn)); });
  std::promise<std::pair<bool, std::string>> answered;
  std::thread::id replied_on;
  ASSERT_TRUE(d.invoke("in_task", R"({"name":"x"})", "llm", [&](bool ok, std::string payload) {
    // Stored before the promise is set, so the waiting thread sees the finished id once `get`
    // returns.
    replied_on = std::this_thread::get_id();
    answered.set_value({ok, std::move(payload)});
  }));
  auto f = answered.get_future();
  // The callback holds references to locals of this test, so the answer is awaited before they are
  // read.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [ok, payload] = f.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(payload, R"("x!")");
  EXPECT_NE(replied_on, std::this_thread::get_id());
}

TEST(TaskDispatch, AStoppedRuntimeStillAnswersOnce) {
  TaskPool pool(1);
  // Stopped before the call, so the pool cannot run the task and the dispatcher itself has to
  // answer.
  pool.stop();
  testing::FakeHost host;
  int runs = 0;
  CommandEnv env;
  env.host = &host;
  TableDispatcher d(test_table(&runs), env, [&pool](std::function<void()> fn) { return pool.spawn_blocking(std::move(fn)); });
  int replies = 0;
  bool ok = true;
  EXPECT_TRUE(d.invoke("in_task", R"({"name":"x"})", "llm", [&](bool o, std::string) {
    ++replies;
    ok = o;
  }));
  // Nothing is awaited, so the one reply must have arrived before `invoke` returned. The call
  // counts as handled, but it fails and its body does not run.
  EXPECT_EQ(replies, 1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(runs, 0);
}

TEST(CommandTable, RefusesADuplicateName) {
  CommandTable t;
  t.add(command("a", Runs::kMainThread, [] {}));
  // The second row differs in where it runs, yet it is refused: the name alone decides.
  EXPECT_THROW(t.add(command("a", Runs::kBlocking, [] {})), std::logic_error);
}

// The program's table builds (no name twice). With VELMORA_COMMAND_NAMES_OUT
// set, writes its names, one per line, for scripts/check-commands.sh.
TEST(CommandTable, ProgramTableBuildsAndListsItsNames) {
  CommandTable t;
  add_all_commands(t);
  EXPECT_NE(t.find("diag_push"), nullptr);
  // Without the variable the test only builds the table and looks up one name, and no file is
  // written.
  if (const char* out = std::getenv("VELMORA_COMMAND_NAMES_OUT")) {
    std::ofstream f(out, std::ios::trunc);
    for (const auto& n : t.names()) f << n << '\n';
    // Fails the test if the file could not be opened or a write went wrong, so that an incomplete
    // list does not pass unnoticed.
    ASSERT_TRUE(f.good());
  }
}

}  // namespace
}  // namespace velmora::commands
