// The file plumbing every format shares: opening, reading and writing
// descriptors, and the decode limit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "codec/codec.hpp"

namespace tessaplane_core::image_source::codec {

std::optional<Reason> check_decode_limit(std::uint64_t width, std::uint64_t height,
                                         std::uint64_t bytes_per_pixel) {
  std::uint64_t area = 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(width, height, &area) ||
      __builtin_mul_overflow(area, bytes_per_pixel, &bytes) || bytes > kDecodeLimit) {
    return Reason{"image of " + std::to_string(width) + "x" + std::to_string(height) + " with " +
                  std::to_string(bytes_per_pixel) +
                  " bytes per pixel exceeds the decoding limit of " +
                  std::to_string(kDecodeLimit) + " bytes"};
  }
  return std::nullopt;
}

Reason zero_size() { return Reason{"image has zero width or height"}; }

Step<UniqueFd> open_for_reading(const Path& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer, for ever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Reason{os_error(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Reason{os_error(errno)};
  // The reason reading a folder would give; anything else but a regular file
  // (a FIFO, a device) could block or never end.
  if (S_ISDIR(st.st_mode)) return Reason{os_error(EISDIR)};
  if (!S_ISREG(st.st_mode)) return Reason{kNotRegularFile};
  return fd;
}

Step<UniqueFile> open_stream(const Path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).error();
  std::FILE* f = ::fdopen(fd->get(), "rb");
  if (!f) return Reason{os_error(errno)};
  fd->release();
  return UniqueFile(f);
}

int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

ssize_t read_full(int fd, void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

void copy_message(char* dst, std::size_t cap, const char* src) {
  std::snprintf(dst, cap, "%s", src ? src : "unknown error");
}

}  // namespace tessaplane_core::image_source::codec
