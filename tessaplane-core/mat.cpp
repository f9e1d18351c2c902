#include "mat.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace tessaplane_core {

void programming_error(const std::string& text) { throw ProgrammingError(text); }

namespace mat {

namespace {

// Large sample buffers are mapped afresh and written whole: backed by huge
// pages where the system allows them for the asking, filling one costs a few
// page faults instead of one per 4 KiB. Only the whole huge pages inside the
// buffer are marked, so nothing outside it changes.
[[maybe_unused]] void prefer_huge_pages([[maybe_unused]] void* p,
                                        [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace

void* allocate_samples(std::size_t bytes) {
#ifdef TESSAPLANE_SYSTEM_ALLOCATOR
  void* p = std::malloc(bytes == 0 ? 1 : bytes);  // aligned for any sample type
  if (p == nullptr) throw std::bad_alloc();
  return p;
#else
  // mimalloc maps large blocks without reserving them (MAP_NORESERVE), so a
  // request the system cannot back would succeed and the process would be
  // killed when the samples are first written. For large blocks ask the C
  // library first: its answer follows the system's overcommit policy.
  constexpr std::size_t kLarge = std::size_t{64} << 20;
  if (bytes >= kLarge) {
    void* probe = std::malloc(bytes);
    if (probe == nullptr) throw std::bad_alloc();
    std::free(probe);
  }
  void* p = mi_malloc_aligned(bytes == 0 ? 1 : bytes, alignof(std::max_align_t));
  if (p == nullptr) throw std::bad_alloc();
  prefer_huge_pages(p, bytes);
  return p;
#endif
}

std::size_t checked_count(std::size_t rows, std::size_t cols, std::size_t channels) {
  std::size_t rc = 0;
  std::size_t n = 0;
  if (__builtin_mul_overflow(rows, cols, &rc) || __builtin_mul_overflow(rc, channels, &n)) {
    programming_error("image size overflows: " + std::to_string(rows) + "x" +
                      std::to_string(cols) + "x" + std::to_string(channels));
  }
  return n;
}

template <class T>
Img<T>::Img(Samples<T> samples, std::size_t rows_, std::size_t cols_, std::size_t channels_)
    : data(std::move(samples)), rows(rows_), cols(cols_), channels(channels_) {
  std::size_t rc = 0;
  std::size_t expected = 0;
  bool overflow = __builtin_mul_overflow(rows, cols, &rc) ||
                  __builtin_mul_overflow(rc, channels, &expected);
  if (overflow || data.size() != expected) {
    programming_error("buffer length does not match " + std::to_string(rows) + "x" +
                      std::to_string(cols) + "x" + std::to_string(channels) + " (got " +
                      std::to_string(data.size()) + ", expected " +
                      (overflow ? std::string("more than fits") : std::to_string(expected)) +
                      ")");
  }
}

template <class T>
Img<T> Img<T>::zeros(std::size_t rows_, std::size_t cols_, std::size_t channels_) {
  Samples<T> samples(checked_count(rows_, cols_, channels_));
  std::fill(samples.begin(), samples.end(), T{});
  return Img(std::move(samples), rows_, cols_, channels_);
}

template <class T>
Img<T> Img<T>::for_overwrite(std::size_t rows_, std::size_t cols_, std::size_t channels_) {
  return Img(Samples<T>(checked_count(rows_, cols_, channels_)), rows_, cols_, channels_);
}

template <class T>
void Img<T>::reshape_for_overwrite(std::size_t rows_, std::size_t cols_, std::size_t channels_) {
  const std::size_t n = checked_count(rows_, cols_, channels_);
  // Growing in place would copy the old samples over first: they are unset
  // anyway, so a buffer too small is given up before the new one is taken.
  if (n > data.capacity()) Samples<T>().swap(data);
  data.resize(n);
  rows = rows_;
  cols = cols_;
  channels = channels_;
}

template struct Img<std::uint8_t>;
template struct Img<std::uint16_t>;
template struct Img<float>;

}  // namespace mat
}  // namespace tessaplane_core
