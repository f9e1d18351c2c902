// The image codec behind image_source: one file per format in this folder,
// and the file plumbing they share. Internal to the engine; image_source.cpp
// chooses the format, wraps the reasons into complete messages and owns the
// output files.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "image_source.hpp"

namespace tessaplane_core::image_source::codec {

using mat::Samples;
using U8Img = Img<std::uint8_t>;

// The largest decoded buffer, counted at the file's own pixel layout. The
// fuzzing build sets a lower one, so that an input whose header declares a
// large image costs the fuzzer little time; the paths taken are the same.
#ifdef TESSAPLANE_FUZZ_DECODE_LIMIT
inline constexpr std::uint64_t kDecodeLimit = TESSAPLANE_FUZZ_DECODE_LIMIT;
#else
inline constexpr std::uint64_t kDecodeLimit = 536870912;  // 512 MiB
#endif

// Why a codec step failed; the caller puts it into the full message.
struct Reason {
  std::string text;
};

template <class T>
using Step = Result<T, Reason>;

// width x height x bytes per pixel against the decode limit, in 64-bit
// arithmetic that cannot wrap.
std::optional<Reason> check_decode_limit(std::uint64_t width, std::uint64_t height,
                                         std::uint64_t bytes_per_pixel);

Reason zero_size();

// Why a device, a FIFO or a socket is neither read nor replaced.
inline constexpr const char* kNotRegularFile = "not a regular file";

// Whether the decoder should stop after the size or deliver every pixel.
enum class Mode : std::uint8_t { Probe, Decode };

struct Decoded {
  Size size;
  // Bytes per sample of the image the file decodes to: 2 for 16-bit, else 1.
  std::uint8_t sample_bytes = 1;
  // Bytes per pixel of the file's own layout, which the decode limit counts.
  std::uint64_t pixel_bytes = 0;
  std::optional<ImageBuf> image;
};

// ---- files -------------------------------------------------------------------

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now and reports the close's own failure (0 or an errno value):
  // on some file systems a failed write surfaces only here.
  int close() noexcept {
    if (fd_ < 0) return 0;
    // On Linux the descriptor is gone even when close reports EINTR.
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// A regular file (or a link to one) opened for reading; anything else is
// refused without waiting for it.
Step<UniqueFd> open_for_reading(const Path& path);
Step<UniqueFile> open_stream(const Path& path);
// 0 or an errno value.
int write_all(int fd, const void* data, std::size_t size);
// Reads up to size bytes, fewer only at the end of the file. -1 on error.
ssize_t read_full(int fd, void* data, std::size_t size);
void copy_message(char* dst, std::size_t cap, const char* src);

// ---- the formats -------------------------------------------------------------

Step<Decoded> decode_jpeg(const Path& path, Mode mode);
Step<Decoded> decode_png(const Path& path, Mode mode);
Step<Decoded> decode_tiff(const Path& path, Mode mode);
Step<Decoded> decode_webp(const Path& path, Mode mode);

// Each encoder writes one whole file into fd, which stays the caller's: the
// caller creates, flushes and closes it.
std::optional<Reason> encode_jpeg(int fd, const std::uint8_t* rgb, std::uint32_t width,
                                  std::uint32_t height, int quality);
template <class T>
std::optional<Reason> encode_png(int fd, const Img<T>& img);
// `path` names the file in the library's own messages.
template <class T>
std::optional<Reason> encode_tiff(int fd, const Img<T>& img, const Path& path);

// The widest and highest image WebP can hold.
extern const std::size_t kWebpMaxDimension;
// Lossless WebP of 8-bit RGB, encoded in memory.
struct WebpBytes {
  std::unique_ptr<std::uint8_t, void (*)(std::uint8_t*)> data{nullptr, nullptr};
  std::size_t size = 0;
};
Step<WebpBytes> encode_webp(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height);

}  // namespace tessaplane_core::image_source::codec
