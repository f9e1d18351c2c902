// The owned sample buffer every image of the engine lives in, plus the two
// vocabulary types the whole engine shares: the programming-error exception
// and the value-or-error Result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <mimalloc.h>

namespace tessaplane_core {

// A broken internal invariant. It never describes bad user input: it ends the
// call by unwinding and front ends surface it as an internal error.
class ProgrammingError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void programming_error(const std::string& text);

namespace hooks {
class Error;
}

// Value-or-error. Errors are ordinary return values in this engine; only
// programming errors unwind.
template <class T, class E = hooks::Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : e_(std::move(error)) {}

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

// A size as (width, height): width counts columns, height rows.
struct Size {
  std::size_t width = 0;
  std::size_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

namespace mat {

// Sample memory from mimalloc; std::bad_alloc when the system cannot back the
// request (never an abort, so a front end can report it). Sanitizer builds
// (TESSAPLANE_SYSTEM_ALLOCATOR) take it from the C library instead, whose
// allocator AddressSanitizer replaces, so that it sees accesses past the end
// of a sample buffer.
void* allocate_samples(std::size_t bytes);
#ifdef TESSAPLANE_SYSTEM_ALLOCATOR
inline void free_samples(void* p) noexcept { std::free(p); }
#else
inline void free_samples(void* p) noexcept { mi_free(p); }
#endif

// The allocator of every sample vector: mimalloc by explicit calls, without
// replacing the host process's malloc (the engine is loaded into
// interpreters it does not own). Samples made by count (Samples<T>(n),
// resize(n)) are left unset rather than zeroed: every producer writes all of
// its samples, and zeroing large buffers first costs as much as filling them.
// Img::zeros is the zero-filled image.
template <class T>
struct SampleAllocator {
  using value_type = T;

  SampleAllocator() noexcept = default;
  template <class U>
  SampleAllocator(const SampleAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_samples(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { free_samples(p); }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  friend bool operator==(const SampleAllocator&, const SampleAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using Samples = std::vector<T, SampleAllocator<T>>;

template <class T>
struct Img {
  Samples<T> data;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t channels = 0;

  Img() = default;
  // Checks the layout invariant: data holds exactly rows x cols x channels.
  Img(Samples<T> samples, std::size_t rows_, std::size_t cols_, std::size_t channels_);

  // A zero-filled image of the given shape.
  static Img zeros(std::size_t rows_, std::size_t cols_, std::size_t channels_);
  // An image of the given shape whose samples the caller writes, every one.
  static Img for_overwrite(std::size_t rows_, std::size_t cols_, std::size_t channels_);
  // Takes the given shape, keeping the storage when it is large enough (a
  // buffer reused from frame to frame); the samples are then unset.
  void reshape_for_overwrite(std::size_t rows_, std::size_t cols_, std::size_t channels_);

  std::size_t index(std::size_t r, std::size_t c, std::size_t k) const noexcept {
    return (r * cols + c) * channels + k;
  }
  T& at(std::size_t r, std::size_t c, std::size_t k) noexcept { return data[index(r, c, k)]; }
  const T& at(std::size_t r, std::size_t c, std::size_t k) const noexcept {
    return data[index(r, c, k)];
  }
  std::size_t size() const noexcept { return data.size(); }
  bool empty() const noexcept { return data.empty(); }
};

// rows x cols x channels, or a programming error when the product overflows.
std::size_t checked_count(std::size_t rows, std::size_t cols, std::size_t channels);

extern template struct Img<std::uint8_t>;
extern template struct Img<std::uint16_t>;
extern template struct Img<float>;

}  // namespace mat

using mat::Img;

}  // namespace tessaplane_core
