// PNG through libpng.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <png.h>
#include <zlib.h>

#include "codec/codec.hpp"

namespace tessaplane_core::image_source::codec {

namespace {

struct PngMessage {
  char text[256];
};

void png_fail(png_structp png, png_const_charp msg) {
  auto* m = static_cast<PngMessage*>(png_get_error_ptr(png));
  copy_message(m->text, sizeof m->text, msg);
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

struct PngReader {
  PngMessage message{};
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::FILE* file = nullptr;
  // Filled by png_prepare.
  int passes = 1;
  std::size_t rowbytes = 0;
  int channels = 0;
  int depth = 0;
  PngReader() = default;
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  ~PngReader() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void png_read_cb(png_structp png, png_bytep data, png_size_t length) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  const std::size_t n = std::fread(data, 1, length, r->file);
  if (n != length) {
    // Only trivially destructible locals here: png_error leaves by longjmp.
    char text[256];
    copy_message(text, sizeof text,
                 std::ferror(r->file) ? os_error(errno).c_str() : "unexpected end of file");
    png_error(png, text);
  }
}

bool png_read_head(PngReader* r) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  // No width or height limit of our own; the decode limit is checked apart.
  png_set_user_limits(r->png, 0x7fffffff, 0x7fffffff);
  png_set_read_fn(r->png, r, png_read_cb);
  png_read_info(r->png, r->info);
  return true;
}

// RGB at 8 or 16 bits whatever the file holds: palette and low-bit grey
// expanded, grey copied to three channels, alpha dropped, 16-bit samples in
// the machine's byte order. No gamma or colour handling: pixels as stored.
bool png_prepare(PngReader* r) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  const int color = png_get_color_type(r->png, r->info);
  const int depth = png_get_bit_depth(r->png, r->info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r->png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r->png);
  if ((color & PNG_COLOR_MASK_ALPHA) || color == PNG_COLOR_TYPE_PALETTE) {
    png_set_strip_alpha(r->png);
  }
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(r->png);
  }
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(r->png);
  r->passes = png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  r->rowbytes = png_get_rowbytes(r->png, r->info);
  r->channels = png_get_channels(r->png, r->info);
  r->depth = png_get_bit_depth(r->png, r->info);
  return true;
}

bool png_read_pixels(PngReader* r, unsigned char* out, std::size_t stride, std::uint32_t height) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  // Row by row into the image itself; an interlaced image makes several
  // passes over the same rows, each filling in its own pixels.
  for (int pass = 0; pass < r->passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      png_read_row(r->png, out + std::size_t{y} * stride, nullptr);
    }
  }
  return true;
}

// Bytes per pixel of the file's own layout, as it decodes before conversion
// (a transparency chunk adds an alpha channel).
std::uint64_t png_file_bytes_per_pixel(png_structp png, png_infop info) {
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  std::uint64_t channels = 1;
  switch (color) {
    case PNG_COLOR_TYPE_GRAY: channels = trns ? 2 : 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB: channels = trns ? 4 : 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    case PNG_COLOR_TYPE_PALETTE: channels = trns ? 4 : 3; break;
    default: channels = 4; break;
  }
  return channels * (depth == 16 ? 2 : 1);
}

template <class T>
Step<ImageBuf> png_decode_into(PngReader& r, std::uint32_t w, std::uint32_t h) {
  auto img = Img<T>::zeros(h, w, 3);
  const std::size_t stride = std::size_t{w} * 3 * sizeof(T);
  if (r.rowbytes != stride) return Reason{"unexpected PNG row layout"};
  if (!png_read_pixels(&r, reinterpret_cast<unsigned char*>(img.data.data()), stride, h)) {
    return Reason{r.message.text};
  }
  return ImageBuf(std::move(img));
}

}  // namespace

Step<Decoded> decode_png(const Path& path, Mode mode) {
  auto file = open_stream(path);
  if (!file) return std::move(file).error();
  PngReader r;
  r.file = file->get();
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.message, png_fail, png_quiet);
  if (!r.png) return Reason{"could not create the PNG decoder"};
  r.info = png_create_info_struct(r.png);
  if (!r.info) return Reason{"could not create the PNG decoder"};
  if (!png_read_head(&r)) return Reason{r.message.text};
  const std::uint32_t w = png_get_image_width(r.png, r.info);
  const std::uint32_t h = png_get_image_height(r.png, r.info);
  if (w == 0 || h == 0) return zero_size();
  const std::uint8_t sample_bytes = png_get_bit_depth(r.png, r.info) == 16 ? 2 : 1;
  Decoded out{{w, h}, sample_bytes, png_file_bytes_per_pixel(r.png, r.info), std::nullopt};
  if (mode == Mode::Probe) return out;
  if (auto over = check_decode_limit(w, h, out.pixel_bytes)) return *over;
  if (!png_prepare(&r)) return Reason{r.message.text};
  if (r.channels != 3 || (r.depth != 8 && r.depth != 16)) {
    return Reason{"unexpected PNG pixel layout"};
  }
  auto image = r.depth == 16 ? png_decode_into<std::uint16_t>(r, w, h)
                             : png_decode_into<std::uint8_t>(r, w, h);
  if (!image) return std::move(image).error();
  out.image.emplace(std::move(image).value());
  return out;
}

namespace {

// Buffered output of the PNG encoder straight into the file.
struct PngSink {
  PngMessage message{};
  png_structp png = nullptr;
  png_infop info = nullptr;
  int fd = -1;
  int os_err = 0;
  std::size_t used = 0;
  unsigned char buffer[65536];
  PngSink() = default;
  PngSink(const PngSink&) = delete;
  PngSink& operator=(const PngSink&) = delete;
  ~PngSink() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
  int flush() {
    if (os_err == 0 && used > 0) os_err = write_all(fd, buffer, used);
    used = 0;
    return os_err;
  }
};

void png_write_cb(png_structp png, png_bytep data, png_size_t length) {
  auto* s = static_cast<PngSink*>(png_get_io_ptr(png));
  while (length > 0) {
    if (s->used == sizeof s->buffer && s->flush() != 0) {
      char text[256];  // trivially destructible: png_error leaves by longjmp
      copy_message(text, sizeof text, os_error(s->os_err).c_str());
      png_error(png, text);
    }
    const std::size_t n = std::min(length, sizeof s->buffer - s->used);
    std::memcpy(s->buffer + s->used, data, n);
    s->used += n;
    data += n;
    length -= n;
  }
}

void png_flush_cb(png_structp) {}  // the sink is emptied once, at the end

bool png_encode(PngSink* s, const unsigned char* samples, std::uint32_t width, std::uint32_t height,
                int depth) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_user_limits(s->png, 0x7fffffff, 0x7fffffff);
  png_set_write_fn(s->png, s, png_write_cb, png_flush_cb);
  // zlib's fastest level with its run-length strategy, and the Paeth filter
  // on every row: several times faster than the defaults (level 6, a filter
  // chosen row by row) for 0 to 3 % more bytes on photographs.
  png_set_compression_level(s->png, 1);
  png_set_compression_strategy(s->png, Z_RLE);
  png_set_filter(s->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
  png_set_IHDR(s->png, s->info, width, height, depth, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(s->png, s->info);
  // PNG stores 16-bit samples big-endian; libpng swaps a copy of each row.
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(s->png);
  const std::size_t stride = std::size_t{width} * 3 * (depth == 16 ? 2 : 1);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(s->png, samples + std::size_t{y} * stride);
  png_write_end(s->png, nullptr);
  return true;
}
}  // namespace

template <class T>
std::optional<Reason> encode_png(int fd, const Img<T>& img) {
  auto sink = std::make_unique<PngSink>();
  sink->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink->message, png_fail, png_quiet);
  if (!sink->png) return Reason{"could not create the PNG encoder"};
  sink->info = png_create_info_struct(sink->png);
  if (!sink->info) return Reason{"could not create the PNG encoder"};
  sink->fd = fd;
  if (!png_encode(sink.get(), reinterpret_cast<const unsigned char*>(img.data.data()),
                  static_cast<std::uint32_t>(img.cols), static_cast<std::uint32_t>(img.rows),
                  sizeof(T) * 8)) {
    return Reason{sink->message.text};
  }
  if (int e = sink->flush()) return Reason{os_error(e)};
  return std::nullopt;
}

template std::optional<Reason> encode_png(int, const Img<std::uint8_t>&);
template std::optional<Reason> encode_png(int, const Img<std::uint16_t>&);

}  // namespace tessaplane_core::image_source::codec
