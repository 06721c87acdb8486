#pragma once
// Who the LAN server lets in, and what it answers a connection it does not
// serve. Plain bookkeeping, no sockets: the connection layer
// (http_server.cpp) asks it for a place before it holds a socket, a
// lingering socket or a body slot, and gives the place back when that ends.
//
// Places:
//   socket     every accepted connection (requests and event streams), from
//              accept to close: at most `budget` in all, at most
//              `per_address` from one client address.
//   lingering  a socket closed after its answer while what the client still
//              sends is read and dropped (it has left the budget and its
//              address's share): at most `lingering`.
//   large body a request whose body may pass the ordinary limit, from its head
//              until the handler drops it: at most `large_bodies`, one address
//              at most half of them (at least one).
//   large path a request of the large-body path of any size: at most
//              `large_path`, one address at most `large_path_per_address`.
//
// At the budget a newcomer takes the place of the connection that has waited
// longest for its request head among those of an address holding at least
// two sockets more than the newcomer's (victim_for), so a device that holds
// little is let in beside a flood; otherwise it is refused.
//
// Threads: any. One leaf lock guards the counts; a place is given back on
// whatever thread drops it, and `descriptor_freed` (given at creation) runs
// there, with no lock held, after a socket or lingering place ends.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::web_server {

// The event-stream cap in force: `max_event_streams`, but at most half of the
// connection budget, so ordinary requests always find room.
size_t event_stream_cap(size_t max_event_streams, size_t max_connections);
// The connection budget for a soft open-file limit of `soft_limit`: three
// quarters of it, at least 16.
size_t connection_budget(uint64_t soft_limit);
// Whether `open` sockets of a budget of `budget` put the server under
// pressure: more than three quarters of it in use.
bool under_pressure(size_t open, size_t budget);
// Sockets that may linger after their answer beside a budget of `budget`:
// a sixteenth of it, at least 4.
size_t linger_cap(size_t budget);

struct AdmissionLimits {
  size_t budget = 16;
  size_t per_address = 0;  // 0: no limit
  size_t lingering = 4;
  size_t large_bodies = 2;
  size_t large_path = 8;
  size_t large_path_per_address = 2;
};

// Why a connection ends without its request being served, and so what it is
// answered (answer_for). Every one is answered, then closed lingering, except
// kClientGone.
enum class Unserved {
  kBusy,          // no place: the budget, the address's share, the event-stream cap, a body slot
  kHeadLate,      // the head was not whole in time (timeout, the pressure sweep, a newcomer took its place)
  kBodyLate,      // the body fell behind the floor rate or its timeout
  kMalformed,     // the head or the body could not be parsed (also cut short by the client's end of sending)
  kUnknownCoding,  // a transfer coding before chunked that the server does not decode (gzip, deflate, ...)
  kHeadTooLarge,  // the head passed its limit
  kBodyTooLarge,  // a declared or sent body passed its limit
  kFailed,        // the handler dropped the request without answering
  kClientGone,    // the connection failed (reset, or closed before asking): nothing can be answered
};

// What a connection ended for `why` is answered: the status, and which of the
// server's texts is its body.
struct UnservedAnswer {
  enum class Text { kBusy, kLate, kTooLarge, kHeadTooLarge, kBadRequest, kNotImplemented, kInternal, kNone };
  unsigned status = 0;  // 0: no answer (kClientGone)
  Text text = Text::kNone;
};
UnservedAnswer answer_for(Unserved why);

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { kSocket, kLinger, kLargeBody, kLargePath };

  // A place held; given back when destroyed (any thread).
  class Place {
   public:
    Place(std::shared_ptr<Admission> owner, Kind kind, std::string address);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Kind kind() const { return kind_; }

   private:
    std::shared_ptr<Admission> owner_;
    Kind kind_;
    std::string address_;
  };
  using PlacePtr = std::unique_ptr<Place>;

  // A connection waiting for its request head since `since` (none or part of
  // it read), one the budget or the pressure sweep may end.
  struct HeadWait {
    uint64_t id = 0;
    std::string address;
    Clock::time_point since{};
  };

  static std::shared_ptr<Admission> create(AdmissionLimits limits, std::function<void()> descriptor_freed = {});

  enum class Entry {
    kAdmitted,
    kAdmittedInPlaceOf,  // `in_place_of` is to be ended (Unserved::kHeadLate) for it
    kRefusedAtBudget,
    kRefusedAtAddressShare,
  };
  struct Admit {
    Entry entry = Entry::kRefusedAtBudget;
    PlacePtr socket;                     // admitted: held until the socket closes
    std::optional<uint64_t> in_place_of;
  };
  // A new connection from `address`. `waiting` lists the connections in their
  // head; it is asked only at the budget.
  Admit admit(const std::string& address, const std::function<std::vector<HeadWait>()>& waiting);

  // A lingering place; null at the cap.
  PlacePtr take_linger();
  // A large-body or large-path place for `address`; null when none is free to it.
  PlacePtr take_large_body(const std::string& address);
  PlacePtr take_large_path(const std::string& address);

  // Whether the sockets held put the server under pressure (under_pressure).
  bool under_pressure() const;
  size_t open_sockets() const { return open_.load(); }
  size_t lingering() const;
  const AdmissionLimits& limits() const { return limits_; }

  // Among `waiting`, the one a newcomer from `address` takes the place of:
  // the longest waiting of an address holding at least two sockets more than
  // `address` (held now); none when there is no such connection.
  std::optional<uint64_t> victim_for(const std::string& address, const std::vector<HeadWait>& waiting) const;

  // The pressure sweep: of `waiting`, those that waited `limit` or longer at
  // `now`, and when the next of the others comes due (at most `limit` on).
  struct Overdue {
    std::vector<uint64_t> ids;
    std::chrono::milliseconds next{0};
  };
  static Overdue overdue(const std::vector<HeadWait>& waiting, Clock::time_point now, std::chrono::milliseconds limit);

 private:
  Admission(AdmissionLimits limits, std::function<void()> descriptor_freed);
  void give_back(Kind kind, const std::string& address);
  PlacePtr take_slot(Kind kind, size_t& taken, size_t slots, std::map<std::string, size_t>& counts, size_t share,
                     const std::string& address);
  size_t held_locked(const std::string& address) const;

  const AdmissionLimits limits_;
  const std::function<void()> descriptor_freed_;
  mutable std::mutex mu_;  // leaf: the counts below
  std::map<std::string, size_t> sockets_by_address_;
  std::map<std::string, size_t> large_bodies_by_address_;
  std::map<std::string, size_t> large_path_by_address_;
  size_t lingering_ = 0;
  size_t large_bodies_ = 0;
  size_t large_path_ = 0;
  std::atomic<size_t> open_{0};  // written under mu_, read anywhere
};

}  // namespace velmora::web_server
