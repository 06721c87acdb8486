#pragma once
// The one door from the pages to the core. The shell's bridge hands every
// program command to a Dispatcher; framework commands (window, event, dialog)
// never come here.
#include <functional>
#include <string>

namespace velmora::commands {

// Answers one call exactly once, from any thread. ok: `payload` is compact JSON
// text (the call resolves with it). Not ok: `payload` is the error text (the
// call rejects with it as a plain string).
using ReplyFn = std::function<void(bool ok, std::string payload)>;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Runs on the main thread. False when `name` is not a command of the table;
  // the bridge then rejects with "Command {name} not found" and does not call
  // `reply`. True otherwise: `reply` will be called once, maybe later and from
  // another thread. `args_json` is the call's argument object as JSON text.
  virtual bool invoke(const std::string& name, const std::string& args_json,
                      const std::string& window_label, ReplyFn reply) = 0;
};

}  // namespace velmora::commands
