#include "web_server/admission.h"

#include <algorithm>

namespace velmora::web_server {

size_t connection_budget(uint64_t soft_limit) {
  uint64_t budget = soft_limit / 4 * 3;
  budget = std::min<uint64_t>(budget, SIZE_MAX);
  return std::max<size_t>(16, static_cast<size_t>(budget));
}

bool under_pressure(size_t open, size_t budget) { return open > budget / 4 * 3 + (budget % 4) * 3 / 4; }

size_t linger_cap(size_t budget) { return std::max<size_t>(4, budget / 16); }

size_t event_stream_cap(size_t max_event_streams, size_t max_connections) {
  return std::max<size_t>(1, std::min(max_event_streams, max_connections / 2));
}

UnservedAnswer answer_for(Unserved why) {
  using Text = UnservedAnswer::Text;
  switch (why) {
    case Unserved::kBusy: return {503, Text::kBusy};
    case Unserved::kHeadLate: return {408, Text::kLate};
    case Unserved::kBodyLate: return {408, Text::kLate};
    case Unserved::kMalformed: return {400, Text::kBadRequest};
    case Unserved::kUnknownCoding: return {501, Text::kNotImplemented};
    case Unserved::kHeadTooLarge: return {431, Text::kHeadTooLarge};
    case Unserved::kBodyTooLarge: return {413, Text::kTooLarge};
    case Unserved::kFailed: return {500, Text::kInternal};
    case Unserved::kClientGone: return {0, Text::kNone};
  }
  return {0, Text::kNone};
}

Admission::Place::Place(std::shared_ptr<Admission> owner, Kind kind, std::string address)
    : owner_(std::move(owner)), kind_(kind), address_(std::move(address)) {}

Admission::Place::~Place() { owner_->give_back(kind_, address_); }

Admission::Admission(AdmissionLimits limits, std::function<void()> descriptor_freed)
    : limits_(limits), descriptor_freed_(std::move(descriptor_freed)) {}

std::shared_ptr<Admission> Admission::create(AdmissionLimits limits, std::function<void()> descriptor_freed) {
  return std::shared_ptr<Admission>(new Admission(limits, std::move(descriptor_freed)));
}

namespace {

void count_down(std::map<std::string, size_t>& counts, const std::string& address) {
  auto it = counts.find(address);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

void Admission::give_back(Kind kind, const std::string& address) {
  {
    std::lock_guard lock(mu_);
    switch (kind) {
      case Kind::kSocket:
        count_down(sockets_by_address_, address);
        open_.store(open_.load() - 1);
        break;
      case Kind::kLinger:
        --lingering_;
        break;
      case Kind::kLargeBody:
        count_down(large_bodies_by_address_, address);
        --large_bodies_;
        break;
      case Kind::kLargePath:
        count_down(large_path_by_address_, address);
        --large_path_;
        break;
    }
  }
  if ((kind == Kind::kSocket || kind == Kind::kLinger) && descriptor_freed_) descriptor_freed_();
}

size_t Admission::held_locked(const std::string& address) const {
  auto it = sockets_by_address_.find(address);
  return it == sockets_by_address_.end() ? 0 : it->second;
}

Admission::Admit Admission::admit(const std::string& address,
                                  const std::function<std::vector<HeadWait>()>& waiting) {
  Admit out;
  if (open_.load() >= limits_.budget) {
    {
      // Cheap first: no address holds enough more (a flood of equals).
      std::lock_guard lock(mu_);
      const size_t least = held_locked(address) + 2;
      if (std::none_of(sockets_by_address_.begin(), sockets_by_address_.end(),
                       [&](const auto& a) { return a.second >= least; })) {
        out.entry = Entry::kRefusedAtBudget;
        return out;
      }
    }
    out.in_place_of = victim_for(address, waiting ? waiting() : std::vector<HeadWait>{});
    if (!out.in_place_of) {
      out.entry = Entry::kRefusedAtBudget;
      return out;
    }
  }
  std::lock_guard lock(mu_);
  size_t& held = sockets_by_address_[address];
  if (limits_.per_address && held >= limits_.per_address) {
    out.entry = Entry::kRefusedAtAddressShare;
    out.in_place_of.reset();
    return out;
  }
  ++held;
  open_.store(open_.load() + 1);
  out.entry = out.in_place_of ? Entry::kAdmittedInPlaceOf : Entry::kAdmitted;
  out.socket = std::make_unique<Place>(shared_from_this(), Kind::kSocket, address);
  return out;
}

std::optional<uint64_t> Admission::victim_for(const std::string& address, const std::vector<HeadWait>& waiting) const {
  std::lock_guard lock(mu_);
  const size_t mine = held_locked(address);
  const HeadWait* oldest = nullptr;
  for (const HeadWait& w : waiting)
    if (held_locked(w.address) >= mine + 2 && (!oldest || w.since < oldest->since)) oldest = &w;
  if (!oldest) return std::nullopt;
  return oldest->id;
}

Admission::PlacePtr Admission::take_linger() {
  std::lock_guard lock(mu_);
  if (lingering_ >= limits_.lingering) return nullptr;
  ++lingering_;
  return std::make_unique<Place>(shared_from_this(), Kind::kLinger, std::string());
}

Admission::PlacePtr Admission::take_slot(Kind kind, size_t& taken, size_t slots, std::map<std::string, size_t>& counts,
                                         size_t share, const std::string& address) {
  std::lock_guard lock(mu_);
  if (taken >= slots) return nullptr;
  auto it = counts.find(address);
  if (it != counts.end() && it->second >= std::max<size_t>(1, share)) return nullptr;
  ++counts[address];
  ++taken;
  return std::make_unique<Place>(shared_from_this(), kind, address);
}

Admission::PlacePtr Admission::take_large_body(const std::string& address) {
  return take_slot(Kind::kLargeBody, large_bodies_, limits_.large_bodies, large_bodies_by_address_,
                   limits_.large_bodies / 2, address);
}

Admission::PlacePtr Admission::take_large_path(const std::string& address) {
  return take_slot(Kind::kLargePath, large_path_, limits_.large_path, large_path_by_address_,
                   limits_.large_path_per_address, address);
}

bool Admission::under_pressure() const { return web_server::under_pressure(open_.load(), limits_.budget); }

size_t Admission::lingering() const {
  std::lock_guard lock(mu_);
  return lingering_;
}

Admission::Overdue Admission::overdue(const std::vector<HeadWait>& waiting, Clock::time_point now,
                                      std::chrono::milliseconds limit) {
  Overdue out;
  out.next = limit;  // until the next one comes due, at most one limit
  for (const HeadWait& w : waiting) {
    auto waited = now - w.since;
    if (waited >= limit)
      out.ids.push_back(w.id);
    else
      out.next = std::min(out.next, std::chrono::duration_cast<std::chrono::milliseconds>(limit - waited) +
                                        std::chrono::milliseconds(1));
  }
  return out;
}

}  // namespace velmora::web_server
