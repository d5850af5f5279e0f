// vemo::expected / vemo::Result: errors as values.
//
// A small subset of C++23 std::expected (value(), error(), has_value(), operator bool, *, ->,
// value_or) so that code reads the same as with the standard type. We carry our own because the
// fuzz targets are built with clang 14, which cannot use libstdc++ 12's <expected>.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vemo {

// The error every module returns: one user-facing sentence, plus an optional stable code that
// callers and tests may match on instead of the wording.
struct Error {
  std::string message;
  std::string code;

  Error() = default;
  Error(std::string message_) : message(std::move(message_)) {}  // NOLINT: implicit on purpose
  Error(const char* message_) : message(message_) {}              // NOLINT
  Error(std::string code_, std::string message_) : message(std::move(message_)), code(std::move(code_)) {}
  bool operator==(const Error&) const = default;
};

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E = Error>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  expected(const T& v) : v_(std::in_place_index<0>, v) {}          // NOLINT
  expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}    // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}  // NOLINT
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& fallback) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(fallback)); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : error_(u.error()), ok_(false) {}  // NOLINT
  template <class G>
  expected(unexpected<G>&& u) : error_(std::move(u).error()), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }
  const E& error() const& { assert(!ok_); return error_; }
  E&& error() && { assert(!ok_); return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

template <class T>
using Result = expected<T, Error>;

// `return fail("Couldn’t …");` reads better than spelling out unexpected<Error>.
inline unexpected<Error> fail(std::string message) { return unexpected<Error>(Error(std::move(message))); }
inline unexpected<Error> fail(const char* message) { return unexpected<Error>(Error(std::string(message))); }
inline unexpected<Error> fail(std::string code, std::string message) {
  return unexpected<Error>(Error(std::move(code), std::move(message)));
}
inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }

}  // namespace vemo
