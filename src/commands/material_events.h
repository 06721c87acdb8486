#pragma once
// What the writers of an item's companion files (its text, its subtitles, its
// dubbing) tell the pages once their files have landed: kMaterialChangedEvent
// to every window, with {"room","sectionPath","primaryFile"} as the writer was
// asked. A view that holds those files (the editor's 文字 dialog) reads them
// again. Any thread; hold no lock the main thread may take.
#include <string>

#include "host/host.h"
#include "lib/json_value.h"

namespace velmora::commands {

inline constexpr const char* kMaterialChangedEvent = "velmora://material-changed";

inline void tell_material_changed(host::Host& host, const std::string& room, const std::string& section_path,
                                  const std::string& primary_file) {
  host.emit_all(kMaterialChangedEvent,
                json::dump_compact(json::Value::object({{"room", json::Value::string(room)},
                                                        {"sectionPath", json::Value::string(section_path)},
                                                        {"primaryFile", json::Value::string(primary_file)}})));
}

}  // namespace velmora::commands
