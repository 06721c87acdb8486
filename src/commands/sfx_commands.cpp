// The sound-effect library's command rows: the forced download, the list, the
// path lookup, adding and deleting a sound. Bodies live in src/sfx.
#include "commands/all_commands.h"
#include "sfx/sfx_library.h"

namespace velmora::commands {

namespace {

Result<uint64_t> setup_sfx(host::Host& host) { return sfx::download_sfx_library(host, true); }

sfx::SfxManifest sfx_list() { return sfx::sfx_list_helper(); }

json::Value sfx_file(const std::string& file) {
  auto p = sfx::sfx_file_helper(file);
  return p ? json::Value::string(p->string()) : json::Value::null();
}

Result<std::string> add_sfx(const std::string& src) { return sfx::add_sfx(src); }
Status del_sfx(const std::string& file) { return sfx::del_sfx(file); }

}  // namespace

void add_sfx_commands(CommandTable& t) {
  constexpr Runs kMain = Runs::kMainThread;
  t.add(command("setup_sfx", Runs::kBlocking, setup_sfx, App{}));
  t.add(command("sfx_list", kMain, sfx_list));
  t.add(command("sfx_file", kMain, sfx_file, Text{"file"}));
  t.add(command("add_sfx", kMain, add_sfx, Text{"src"}));
  t.add(command("del_sfx", kMain, del_sfx, Text{"file"}));
}

}  // namespace velmora::commands
