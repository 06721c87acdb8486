#pragma once
// Relayed input that did not take effect on a peer, told to the pages of this
// machine (the controller): a relayed request is answered before it goes, so
// its page learns of a loss only this way. Each loss (or batch of them: the
// relay's queue drops stale jobs together) is one log line
//   "[relay] 受控机 {addr} 丢弃 {n} 个转发请求（{why}）"
// and one event-stream frame
//   data: {"type":"relay_lost","peer":"{addr as stored}","count":n,"why":"{why}"}
// on which the page shows a toast naming the peer.
//
// Losses: the job went stale in the queue or out of a full one (peer_relay.h),
// the peer could not be reached while the input was in time, it did not answer
// one that left (which is never sent twice), or it refused it for its age (410)
// or for this machine's clock (412) and no new proof came in time.
//
// Threads: any (the relay's workers). One leaf lock over the push function,
// held while it is called; WebServer attaches its push_all at construction and
// detaches it before it ends.
#include <functional>
#include <mutex>
#include <string>

namespace velmora::web_server {

class RelayLosses {
 public:
  void attach(std::function<void(std::string)> push);
  void detach() { attach({}); }
  // Logs and tells `count` requests for `target` lost, with the reason `why`.
  void lost(const std::string& target, size_t count, const std::string& why);

 private:
  std::mutex mu_;
  std::function<void(std::string)> push_;  // under mu_
};

// The frame of a loss (above), its texts escaped.
std::string relay_lost_frame(const std::string& target, size_t count, const std::string& why);

}  // namespace velmora::web_server
