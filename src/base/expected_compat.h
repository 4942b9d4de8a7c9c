// std::expected for a standard library that lacks it: libstdc++ 12 hides its
// <expected> from compilers without conditionally trivial special members
// (clang 14, which builds the fuzz targets). The code itself includes
// <expected>; only the fuzz build force-includes this file. With g++ the
// library has std::expected, and everything below the guard is left out.
// A small subset: what this code base uses.
#pragma once

#include <version>
#include <expected>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Tag that picks the error side in a constructor of expected. The explicit default constructor
// keeps a bare {} from turning into it.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Marks an error as such, so that expected can tell it from a value even when T and E are the same
// type.
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(const E& e) : e_(e) {}
  constexpr explicit unexpected(E&& e) : e_(std::move(e)) {}
  template <class... A>
  constexpr explicit unexpected(in_place_t, A&&... a) : e_(std::forward<A>(a)...) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// Deduces E from an argument taken by value, so a string literal gives const char* and not an
// array type.
template <class E>
unexpected(E) -> unexpected<E>;

// Thrown by value() on a failed result. It owns its error, so a handler can still read it once the
// expected object is gone.
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad expected access"; }
  const E& error() const& { return e_; }

 private:
  E e_;
};

// Keeps a T at index 0 or an E at index 1 of a variant. Access goes by index and not by type,
// which still works when T and E are equal. Reading the side that is not held throws
// std::bad_variant_access, as std::get checks the index.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Without the constraints this template would also capture a non-const expected that is to be
  // copied, or the in_place tag. The default U = T lets a braced list initialise the value.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             std::is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  // The named parameter u is an lvalue, so error() yields a plain reference and the error has to
  // be moved explicitly.
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error())) {}
  template <class... A>
  constexpr explicit expected(std::in_place_t, A&&... a)
      : v_(std::in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a)
      : v_(std::in_place_index<1>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & {
    check();
    return **this;
  }
  constexpr const T& value() const& {
    check();
    return **this;
  }
  // The check comes before the move. Afterwards has_value() is still true, but the T inside is
  // moved from.
  constexpr T&& value() && {
    check();
    return std::move(**this);
  }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  // Copies the held value even from a temporary, as there is no rvalue overload, so T must be
  // copyable.
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }

 private:
  void check() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  std::variant<T, E> v_;
};

// With no value to store, only the error is kept: an empty optional is success, which is also the
// default state.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u.error())) {}
  constexpr bool has_value() const noexcept { return !e_; }
  constexpr explicit operator bool() const noexcept { return !e_; }
  // Does nothing even on a failed result; value() is the call that throws.
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (e_) throw bad_expected_access<E>(*e_);
  }
  // Call it only on a failed result: dereferencing an empty optional is undefined, while the
  // general template throws here.
  constexpr const E& error() const& { return *e_; }
  constexpr E& error() & { return *e_; }

 private:
  std::optional<E> e_;
};

}  // namespace std

#endif
