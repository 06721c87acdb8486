// The program's own rows decode what the pages send: each key of each command
// in its order and of its kind, (state) before the keys. No body runs here:
// every call stops at a missing or mistyped key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixture.h"

namespace velmora::commands {
namespace {

enum class Kind { kText, kIndex, kI32, kReal, kFlag, kValue, kSubStyle, kPeers };

struct Key {
  const char* key;
  Kind kind;
  const char* good = nullptr;  // a value that passes, when the kind's own would not
};

struct Row {
  const char* name;
  bool state;
  std::vector<Key> keys;
};

const char* good_value(const Key& k) {
  if (k.good) return k.good;
  switch (k.kind) {
    case Kind::kText: return R"("x")";
    case Kind::kIndex: return "0";
    case Kind::kI32: return "-5";
    case Kind::kReal: return "1";
    case Kind::kFlag: return "false";
    case Kind::kValue: return "null";
    case Kind::kSubStyle: return "{}";
    case Kind::kPeers: return "[]";
  }
  return "null";
}

std::vector<const char*> bad_values(Kind kind) {
  switch (kind) {
    case Kind::kText: return {"null", "1", "true", "[]", "{}"};
    case Kind::kIndex: return {"-1", "1.0", R"("1")", "null"};
    case Kind::kI32: return {"2147483648", "-2147483649", "0.5", R"("1")"};
    case Kind::kReal: return {R"("1")", "null", "true"};
    case Kind::kFlag: return {"0", "1", R"("true")", "null"};
    case Kind::kValue: return {};  // only an absent key is refused by the kind itself
    case Kind::kSubStyle: return {R"("big")", "7", "null"};
    case Kind::kPeers: return {R"({"name":"a"})", R"("a")", "null"};
  }
  return {};
}

// (app) is never refused, so only (state) is listed.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"get_color_scheme", true, {}},
      {"get_app_config", true, {}},
      {"set_anim_templates", true, {{"templates", Kind::kValue, "[]"}}},
      {"set_subtitle_settings", true,
       {{"subtitleOn", Kind::kFlag}, {"style", Kind::kSubStyle}, {"subtitleScreen", Kind::kFlag}}},
      {"set_slideshow_settings", true, {{"slideshowLoop", Kind::kFlag}, {"autocycleSecs", Kind::kI32}}},
      {"set_multi_config", true,
       {{"machineName", Kind::kText},
        {"machineGroup", Kind::kText},
        {"controlToken", Kind::kText},
        {"isController", Kind::kFlag},
        {"autoStartServer", Kind::kFlag},
        {"controllerAlsoPlays", Kind::kFlag},
        {"peers", Kind::kPeers}}},
      {"get_llm_config", true, {}},
      {"set_llm_config", true, {{"cfg", Kind::kValue, "{}"}}},
      {"save_material_text", true,
       {{"sectionPath", Kind::kText}, {"primaryFile", Kind::kText}, {"text", Kind::kText}}},
      {"get_material_file", true, {{"sectionPath", Kind::kText}, {"primaryFile", Kind::kText}, {"ext", Kind::kText}}},
      {"save_material_file", true,
       {{"sectionPath", Kind::kText}, {"primaryFile", Kind::kText}, {"ext", Kind::kText}, {"content", Kind::kText}}},
      {"save_settings_win", true,
       {{"x", Kind::kReal}, {"y", Kind::kReal}, {"w", Kind::kReal}, {"h", Kind::kReal}}},
      {"get_room", true, {}},
      {"save_room", true, {{"sections", Kind::kValue, "[]"}}},
      {"set_workspace", true, {{"path", Kind::kText}}},
      {"copy_material", true, {{"src", Kind::kText}, {"sectionPath", Kind::kText}}},
      {"create_open_material", true, {{"sectionPath", Kind::kText}, {"name", Kind::kText}, {"content", Kind::kText}}},
      {"read_open_material", true, {{"sectionPath", Kind::kText}, {"filename", Kind::kText}}},
      {"write_open_material", true,
       {{"sectionPath", Kind::kText}, {"filename", Kind::kText}, {"content", Kind::kText}}},
      {"section_dir_path", true, {{"sectionPath", Kind::kText}}},
      {"add_room", true, {{"name", Kind::kText}}},
      {"rename_room", true, {{"old", Kind::kText}, {"new", Kind::kText}}},
      {"delete_room", true, {{"name", Kind::kText}}},
      {"get_diagnostics", true, {}},
      {"diag_push", false, {{"msg", Kind::kText}}},
      {"sfx_file", false, {{"file", Kind::kText}}},
      {"add_sfx", false, {{"src", Kind::kText}}},
      {"del_sfx", false, {{"file", Kind::kText}}},
  };
  return r;
}

std::string object_of(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":" + v;
  }
  return out + "}";
}

class ProgramRows : public CommandFixture {
 protected:
  // The answer of a row, on whichever side the row runs.
  Answered ask(const std::string& name, const std::string& args) {
    const Command* c = dispatcher_->table().find(name);
    return c && c->runs == Runs::kBlocking ? call_async(name, args) : call(name, args);
  }
};

TEST_F(ProgramRows, TakeEachKeyInOrderAndOfItsKind) {
  for (const Row& row : rows()) {
    ASSERT_NE(dispatcher_->table().find(row.name), nullptr) << row.name;
    std::vector<std::pair<std::string, std::string>> before;
    for (const Key& k : row.keys) {
      // Every earlier key present and good, this one absent: it is the one named.
      auto a = ask(row.name, object_of(before));
      EXPECT_FALSE(a.ok) << row.name;
      EXPECT_EQ(a.payload, missing_key_text(row.name, k.key)) << row.name;
      for (const char* bad : bad_values(k.kind)) {
        auto args = before;
        args.emplace_back(k.key, bad);
        // A later key that is missing must not be reported first.
        a = ask(row.name, object_of(args));
        EXPECT_FALSE(a.ok) << row.name << " " << k.key << "=" << bad;
        EXPECT_EQ(a.payload.rfind(invalid_args_text(row.name, k.key, ""), 0), 0u)
            << row.name << " " << k.key << "=" << bad << ": " << a.payload;
      }
      before.emplace_back(k.key, good_value(k));
    }
  }
}

TEST_F(ProgramRows, StateIsTakenBeforeTheKeys) {
  state_.reset();  // nothing registered
  for (const Row& row : rows()) {
    auto a = ask(row.name, "{}");
    EXPECT_FALSE(a.ok) << row.name;
    if (row.state)
      EXPECT_EQ(a.payload, state_not_managed_text(row.name));
    else
      EXPECT_EQ(a.payload, missing_key_text(row.name, row.keys.front().key));
  }
}

// Commands whose answer can take longer than a frame (disk walks over a
// whole room, network, child processes) are answered by the task pool, so the
// main thread (windows, cue timers) never waits for them.
TEST_F(ProgramRows, LongCommandsRunOffTheMainThread) {
  for (const char* name : {"get_room", "detect_env", "set_whisper_python", "generate_subtitle", "generate_dubbing",
                           "record_audio", "preview_voice", "clone_voice_minimax"}) {
    const Command* c = dispatcher_->table().find(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->runs, Runs::kBlocking) << name;
  }
}

}  // namespace
}  // namespace velmora::commands
