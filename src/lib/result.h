/*
 * Carries either a value or an error text out of a function. fail wraps the text in Unexpected,
 * which converts to a Result just as a plain value does, so a function can return either one
 * directly; the caller tests the Result before reading it.
 */
#pragma once
// A value or the exact user-facing error text. Shaped like
// std::expected<T, std::string> so it can become that after C++20.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

struct Unexpected {
  std::string error;
};

// `return fail("房间不存在");`
inline Unexpected fail(std::string text) { return Unexpected{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // The slot is picked by index because in Result<std::string> both alternatives have the same
  // type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Unexpected e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  // Lets a literal be returned as Result<std::string>; the exclusions leave T, Unexpected and
  // Result itself to their own constructors.
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Unexpected> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // std::get throws std::bad_variant_access when the Result holds an error.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_); }
  T value_or(T other) const& { return has_value() ? value() : std::move(other); }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unexpected e) : ok_(false), error_(std::move(e.error)) {}  // NOLINT
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Empty after success, whereas the general Result throws here when it holds a value.
  const std::string& error() const { return error_; }

 private:
  bool ok_ = true;
  std::string error_;
};

using Status = Result<void>;
inline Status ok() { return {}; }

}  // namespace velmora
