#pragma once
// The identity of the page's input, so that each input acts at most once.
//
// The page names every input it makes (kInputIdHeader: "<device>:<sequence>",
// a random device id of the page's load and a counter), and the name goes
// unchanged with every copy of it: a browser's or libcurl's retry of a
// request whose answer was lost, and a controller's relay to its peers. The
// server that handles an input route keeps, per route and identity, what it
// answered the first copy: a later copy is answered as that one was and does
// nothing; a copy that arrives while the first is still being judged (held on
// the main thread) gets the first's answer when it is given.
//
// Kept: every answer but those that leave the input to be sent again — a
// refusal of relayed input for its sender's unproven or misjudged clock
// (410/412 with X-Relay-Clock: the controller proves its clock and sends the
// same input, with the same moment, once more) and a busy or failed server
// (5xx: nothing was done). A page's input refused for its age stays refused,
// whatever stamp a later copy carries: a copy's stamp is not its moment.
//
// Entries are forgotten kInputLedgerKeep after their answer (a copy that late
// is refused for its age anyway), and the oldest go first beyond
// kInputLedgerSize. Its own leaf lock; answers are given outside it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web_server/http_types.h"

namespace velmora::web_server {

inline constexpr std::string_view kInputIdHeader = "X-Input-Id";
inline constexpr std::chrono::milliseconds kInputLedgerKeep{60'000};
inline constexpr size_t kInputLedgerSize = 4096;

// The identity `req` carries: 1 to 64 characters of [A-Za-z0-9:._-]; none when
// absent or anything else.
std::optional<std::string> input_identity(const HttpRequest& req);

class InputLedger : public std::enable_shared_from_this<InputLedger> {
 public:
  // `clock` in milliseconds (the server's clock).
  explicit InputLedger(std::function<int64_t()> clock) : clock_(std::move(clock)) {}

  // The exchange to handle `ex` through: for a first copy (or input without an
  // identity) one whose answer is kept and given to later copies too; none
  // when `ex` was a later copy, answered now or with the first.
  ExchangePtr admit(const ExchangePtr& ex);

  // How many copies of the input `req` names wait for the first's answer.
  size_t waiting(const HttpRequest& req);

 private:
  friend class LedgerExchange;
  struct Entry {
    bool answered = false;
    HttpResponse answer;
    int64_t answered_ms = 0;
    std::vector<ExchangePtr> waiting;
  };
  void answered(const std::string& key, const HttpResponse& response, bool keep);
  void dropped(const std::string& key);
  void forget_old(int64_t now);

  std::function<int64_t()> clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // keys, oldest first
};

}  // namespace velmora::web_server
