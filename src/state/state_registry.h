#pragma once
// The state manager: registers values by type and hands out references to them
// for the rest of the run. A value is registered once; a second registration of
// the same type is dropped. Values are never removed or replaced while the
// registry lives. Any thread.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace velmora::state {

class StateRegistry {
 public:
  // Takes ownership; false (and `value` is destroyed) when T is already registered.
  template <class T>
  bool manage(std::unique_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The registered T, or nullptr before its registration.
  template <class T>
  T* find() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The process-wide registry of the application. Never destroyed, so threads
// still running while the process ends keep valid references.
StateRegistry& state_manager();

}  // namespace velmora::state
