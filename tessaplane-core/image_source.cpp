#include "image_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "cv.hpp"

namespace tessaplane_core::image_source {

// ---- image values -------------------------------------------------------

std::size_t ImageBuf::rows() const noexcept {
  return std::visit([](const auto& img) { return img.rows; }, v_);
}

std::size_t ImageBuf::cols() const noexcept {
  return std::visit([](const auto& img) { return img.cols; }, v_);
}

std::size_t ImageBuf::channels() const noexcept {
  return std::visit([](const auto& img) { return img.channels; }, v_);
}

Source Source::array(ImageBuf image) {
  return Source(std::make_shared<const ImageBuf>(std::move(image)));
}

Source Source::array(std::shared_ptr<const ImageBuf> image) {
  if (!image) programming_error("Source::array: null image");
  return Source(std::move(image));
}

Source Source::path(Path p) { return Source(std::move(p)); }

const ImageBuf* Source::image() const noexcept {
  const auto* shared = std::get_if<0>(&v_);
  return shared ? shared->get() : nullptr;
}

std::string Source::label(std::size_t index) const {
  if (const auto* p = file()) {
    auto name = file_name(*p);
    return name ? lossy(*name) : std::string();
  }
  return "image_" + std::to_string(index);
}

// ---- path rules ---------------------------------------------------------

namespace {

enum class ComponentKind : std::uint8_t { Root, Current, Parent, Normal };

struct Component {
  ComponentKind kind;
  std::string_view name;
};

// The components of a native path: repeated separators collapse, "." counts
// only as the first component of a relative path, a trailing separator adds
// nothing.
std::vector<Component> components(std::string_view s) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back({ComponentKind::Root, s.substr(0, 1)});
    i = 1;
  }
  while (i < s.size()) {
    std::size_t end = s.find('/', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(i, end - i);
    if (part.empty()) {
      // repeated separator
    } else if (part == ".") {
      if (i == 0) out.push_back({ComponentKind::Current, part});
    } else if (part == "..") {
      out.push_back({ComponentKind::Parent, part});
    } else {
      out.push_back({ComponentKind::Normal, part});
    }
    i = end + 1;
  }
  return out;
}

bool is_utf8_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string_view> file_name(const Path& p) {
  std::string_view s = p.native();
  for (;;) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.empty()) return std::nullopt;  // the root, or nothing at all
    std::size_t slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (last == ".") {
      // A leading "." is the current folder, not a name; a later one is skipped.
      if (slash == std::string_view::npos) return std::nullopt;
      s = s.substr(0, slash);
      continue;
    }
    if (last == "..") return std::nullopt;
    return last;
  }
}

std::optional<std::string_view> extension(const Path& p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte for each lead byte, so
    // that overlong forms, surrogates and values past U+10FFFF are rejected
    // at the earliest byte and each maximal invalid prefix gives one U+FFFD.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char next = b[i + k];
      const bool fits = k == 1 ? (next >= lo && next <= hi) : is_utf8_continuation(next);
      if (!fits) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

bool path_less(const Path& a, const Path& b) {
  const auto ca = components(a.native());
  const auto cb = components(b.native());
  const std::size_t n = std::min(ca.size(), cb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (ca[i].kind != cb[i].kind) return ca[i].kind < cb[i].kind;
    if (ca[i].kind == ComponentKind::Normal && ca[i].name != cb[i].name) {
      // string_view compares as unsigned bytes (char_traits<char>::compare).
      return ca[i].name < cb[i].name;
    }
  }
  return ca.size() < cb.size();
}

namespace {

// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills
// the buffer); accept either.
[[maybe_unused]] const char* strerror_text(const char* returned, const char*) { return returned; }
[[maybe_unused]] const char* strerror_text(int, const char* buffer) { return buffer; }

}  // namespace

std::string os_error(int errnum) {
  char buf[256] = {};
  const char* text = strerror_text(strerror_r(errnum, buf, sizeof buf), buf);
  return std::string(text ? text : "Unknown error") + " (os error " + std::to_string(errnum) + ")";
}

// ---- shared plumbing of the image codec ------------------------------------

namespace {

using mat::Samples;
using U8Img = Img<std::uint8_t>;

// The largest decoded buffer, counted at the file's own pixel layout.
constexpr std::uint64_t kDecodeLimit = 536870912;  // 512 MiB

// Why a codec step failed; the caller puts it into the full message.
struct Reason {
  std::string text;
};

template <class T>
using Step = Result<T, Reason>;

enum class Format : std::uint8_t { None, Jpeg, Png, Tiff, Webp };

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The extension as lower-cased ASCII; no extension gives "". Bytes outside
// ASCII are never lower-cased, so an extension that is not valid UTF-8 can
// match no format and needs no separate test.
std::string lower_extension(const Path& p) {
  auto ext = extension(p);
  return ext ? ascii_lower(*ext) : std::string();
}

Format read_format(const Path& p) {
  const std::string ext = lower_extension(p);
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return Format::Jpeg;
  if (ext == "png") return Format::Png;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  if (ext == "webp") return Format::Webp;
  return Format::None;
}

constexpr const char* kUnknownFormat = "the image format could not be determined from the file extension";

LoadError read_error(const Path& path, std::string_view reason) {
  return LoadError{"could not read image '" + display(path) + "': " + std::string(reason)};
}

LoadError write_error(const Path& path, std::string_view reason) {
  return LoadError{"could not write image '" + display(path) + "': " + std::string(reason)};
}

LoadError create_error(const Path& path, int errnum) {
  return LoadError{"could not create '" + display(path) + "': " + os_error(errnum)};
}

LoadError wrong_length() { return LoadError{"image buffer has the wrong length"}; }

// width x height x bytes per pixel against the decode limit, in 64-bit
// arithmetic that cannot wrap.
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

// Whether the decoder should stop after the size or deliver every pixel.
enum class Mode : std::uint8_t { Probe, Decode };

struct Decoded {
  Size size;
  std::optional<ImageBuf> image;
};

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

Step<UniqueFd> open_for_reading(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Reason{os_error(errno)};
  return UniqueFd(fd);
}

Step<UniqueFile> open_stream(const Path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).error();
  std::FILE* f = ::fdopen(fd->get(), "rb");
  if (!f) return Reason{os_error(errno)};
  fd->release();
  return UniqueFile(f);
}

// Creates or empties the output file.
int create_file(const Path& path, UniqueFd& out) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  out = UniqueFd(fd);
  return 0;
}

// 0 or an errno value.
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

// Reads up to size bytes, fewer only at the end of the file. -1 on error.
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

// ---- JPEG (libjpeg API) ---------------------------------------------------
//
// libjpeg reports errors through error_exit, which must not return; it jumps
// back to the setjmp of the small function that made the failing call. Those
// functions hold no objects with destructors, and every C++ object lives in
// the caller's frame, which longjmp never crosses.

struct JpegError {
  jpeg_error_mgr mgr;  // first, so the library's pointer is also ours
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 64];
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

// Warnings are silent, except that running out of data is an error: the
// library would otherwise fill the missing part of a truncated file with grey
// and report success.
void jpeg_emit(j_common_ptr cinfo, int level) {
  if (level < 0) {
    if (cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
    cinfo->err->num_warnings++;
  }
}

void jpeg_install_errors(JpegError& err) {
  jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  err.mgr.emit_message = jpeg_emit;
  err.message[0] = '\0';
}

struct JpegDecoder {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  JpegDecoder() { cinfo.err = &err.mgr; }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  // Safe before creation too: the library frees nothing while cinfo.mem is null.
  ~JpegDecoder() { jpeg_destroy_decompress(&cinfo); }
};

bool jpeg_read_head(JpegDecoder* d, std::FILE* f) {
  jpeg_install_errors(d->err);
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  jpeg_stdio_src(&d->cinfo, f);
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

bool jpeg_read_pixels(JpegDecoder* d, JSAMPLE* out, std::size_t stride) {
  if (setjmp(d->err.jump)) return false;
  d->cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d->cinfo);
  if (d->cinfo.output_components != 3 || d->cinfo.output_width != d->cinfo.image_width ||
      d->cinfo.output_height != d->cinfo.image_height) {
    copy_message(d->err.message, sizeof d->err.message, "unexpected JPEG output layout");
    return false;
  }
  while (d->cinfo.output_scanline < d->cinfo.output_height) {
    JSAMPROW row = out + static_cast<std::size_t>(d->cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&d->cinfo, &row, 1);
  }
  // The trailing markers are not read: a file complete up to its last pixel
  // but missing its end marker still decodes.
  return true;
}

Step<Decoded> decode_jpeg(const Path& path, Mode mode) {
  auto file = open_stream(path);
  if (!file) return std::move(file).error();
  JpegDecoder d;
  if (!jpeg_read_head(&d, file->get())) return Reason{d.err.message};
  const std::uint32_t w = d.cinfo.image_width;
  const std::uint32_t h = d.cinfo.image_height;
  if (w == 0 || h == 0) return zero_size();
  Decoded out{{w, h}, std::nullopt};
  if (mode == Mode::Probe) return out;
  if (d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK) {
    return Reason{"CMYK JPEG images are not supported"};
  }
  if (auto over = check_decode_limit(w, h, static_cast<std::uint64_t>(d.cinfo.num_components))) {
    return *over;
  }
  auto img = U8Img::zeros(h, w, 3);
  if (!jpeg_read_pixels(&d, img.data.data(), std::size_t{w} * 3)) return Reason{d.err.message};
  out.image.emplace(std::move(img));
  return out;
}

// The 8 KiB write buffer of the encoder, emptied straight into the file.
struct JpegSink {
  jpeg_destination_mgr mgr;  // first, so the library's pointer is also ours
  JpegError* err;
  int fd;
  JOCTET buffer[8192];
};

void jpeg_sink_init(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  sink->mgr.next_output_byte = sink->buffer;
  sink->mgr.free_in_buffer = sizeof sink->buffer;
}

[[noreturn]] void jpeg_sink_fail(JpegSink* sink, int errnum) {
  copy_message(sink->err->message, sizeof sink->err->message, os_error(errnum).c_str());
  std::longjmp(sink->err->jump, 1);
}

boolean jpeg_sink_empty(j_compress_ptr cinfo) {
  // The whole buffer is due here, whatever free_in_buffer says.
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  if (int e = write_all(sink->fd, sink->buffer, sizeof sink->buffer)) jpeg_sink_fail(sink, e);
  jpeg_sink_init(cinfo);
  return TRUE;
}

void jpeg_sink_term(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  const std::size_t used = sizeof sink->buffer - sink->mgr.free_in_buffer;
  if (int e = write_all(sink->fd, sink->buffer, used)) jpeg_sink_fail(sink, e);
}

struct JpegEncoder {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  JpegSink sink{};
  JpegEncoder() { cinfo.err = &err.mgr; }
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  ~JpegEncoder() { jpeg_destroy_compress(&cinfo); }
};

bool jpeg_encode(JpegEncoder* e, const JSAMPLE* rgb, std::uint32_t width, std::uint32_t height,
                 int quality) {
  jpeg_install_errors(e->err);
  e->sink.err = &e->err;
  e->sink.mgr.init_destination = jpeg_sink_init;
  e->sink.mgr.empty_output_buffer = jpeg_sink_empty;
  e->sink.mgr.term_destination = jpeg_sink_term;
  if (setjmp(e->err.jump)) return false;
  jpeg_create_compress(&e->cinfo);
  e->cinfo.dest = &e->sink.mgr;
  e->cinfo.image_width = width;
  e->cinfo.image_height = height;
  e->cinfo.input_components = 3;
  e->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e->cinfo);  // YCbCr, JFIF header, standard Huffman tables
  for (int i = 0; i < e->cinfo.num_components; ++i) {
    e->cinfo.comp_info[i].h_samp_factor = 1;  // no chroma subsampling
    e->cinfo.comp_info[i].v_samp_factor = 1;
  }
  jpeg_set_quality(&e->cinfo, quality, TRUE);
  jpeg_start_compress(&e->cinfo, TRUE);
  while (e->cinfo.next_scanline < e->cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(rgb) + std::size_t{e->cinfo.next_scanline} * width * 3;
    jpeg_write_scanlines(&e->cinfo, &row, 1);
  }
  jpeg_finish_compress(&e->cinfo);  // also empties the write buffer
  return true;
}

// ---- PNG (libpng) ---------------------------------------------------------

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
  Decoded out{{w, h}, std::nullopt};
  if (mode == Mode::Probe) return out;
  if (auto over = check_decode_limit(w, h, png_file_bytes_per_pixel(r.png, r.info))) return *over;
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

// ---- TIFF (libtiff) -------------------------------------------------------
//
// The file is reached through our own I/O callbacks on a descriptor, so that
// OS errors, including that of the final close, are seen; error and warning
// texts go to per-handle handlers, never to the process-wide ones, so nothing
// is printed and concurrent handles do not meet.

struct TiffIo {
  std::string name;  // the handle's name, which libtiff also uses as a module name
  int fd = -1;
  int os_err = 0;
  bool has_message = false;
  char message[512] = {};
  TiffIo() = default;
  TiffIo(const TiffIo&) = delete;
  TiffIo& operator=(const TiffIo&) = delete;
  ~TiffIo() {
    if (fd >= 0) ::close(fd);
  }
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
  auto* io = static_cast<TiffIo*>(h);
  if (size < 0) return -1;
  ssize_t n = read_full(io->fd, buf, static_cast<std::size_t>(size));
  if (n < 0 && io->os_err == 0) io->os_err = errno;
  return n;
}

tmsize_t tiff_write(thandle_t h, void* buf, tmsize_t size) {
  auto* io = static_cast<TiffIo*>(h);
  if (size < 0) return -1;
  if (int e = write_all(io->fd, buf, static_cast<std::size_t>(size))) {
    if (io->os_err == 0) io->os_err = e;
    return -1;
  }
  return size;
}

toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* io = static_cast<TiffIo*>(h);
  if (off > static_cast<toff_t>(std::numeric_limits<off_t>::max())) return static_cast<toff_t>(-1);
  off_t r = ::lseek(io->fd, static_cast<off_t>(off), whence);
  return r < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(r);
}

int tiff_close(thandle_t h) {
  auto* io = static_cast<TiffIo*>(h);
  if (io->fd < 0) return 0;
  int rc = ::close(std::exchange(io->fd, -1));
  if (rc != 0 && io->os_err == 0) io->os_err = errno;
  return rc;
}

toff_t tiff_size(thandle_t h) {
  auto* io = static_cast<TiffIo*>(h);
  struct stat st {};
  if (::fstat(io->fd, &st) != 0) return 0;
  return static_cast<toff_t>(st.st_size);
}

int tiff_map(thandle_t, void**, toff_t*) { return 0; }  // no mapping: plain reads
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* io = static_cast<TiffIo*>(user);
  if (!io->has_message) {  // the first error is the cause; later ones follow from it
    char text[400];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (module && *module && module != io->name) {
      std::snprintf(io->message, sizeof io->message, "%s: %s", module, text);
    } else {
      std::snprintf(io->message, sizeof io->message, "%s", text);
    }
    io->has_message = true;
  }
  return 1;  // handled: the process-wide handler is not called
}

int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffOptions {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TiffOptions() = default;
  TiffOptions(const TiffOptions&) = delete;
  TiffOptions& operator=(const TiffOptions&) = delete;
  ~TiffOptions() {
    if (opts) TIFFOpenOptionsFree(opts);
  }
};

struct TiffHandle {
  TIFF* tif = nullptr;
  TiffHandle() = default;
  TiffHandle(const TiffHandle&) = delete;
  TiffHandle& operator=(const TiffHandle&) = delete;
  ~TiffHandle() {
    if (tif) TIFFClose(tif);
  }
};

Reason tiff_reason(const TiffIo& io, const char* fallback) {
  if (io.os_err != 0) return Reason{os_error(io.os_err)};
  if (io.has_message) return Reason{io.message};
  return Reason{fallback};
}

// Opens a TIFF handle over io.fd; io must outlive the handle.
bool tiff_open(TiffIo& io, TiffOptions& options, TiffHandle& handle, const Path& path,
               const char* mode) {
  if (!options.opts) return false;
  TIFFOpenOptionsSetErrorHandlerExtR(options.opts, tiff_on_error, &io);
  TIFFOpenOptionsSetWarningHandlerExtR(options.opts, tiff_on_warning, &io);
  // No single allocation of the library may pass the decode limit.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.opts, static_cast<tmsize_t>(kDecodeLimit));
  io.name = display(path);
  handle.tif = TIFFClientOpenExt(io.name.c_str(), mode, &io, tiff_read, tiff_write, tiff_seek,
                                 tiff_close, tiff_size, tiff_map, tiff_unmap, options.opts);
  return handle.tif != nullptr;
}

// What the strip and tile reader needs to know about the first directory.
struct TiffLayout {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 0, format = 0, planar = 0, photometric = 0;
  std::uint64_t sample_bytes = 0;  // bytes per sample
  bool has_photometric = false;
  bool grey = false;
};

Step<TiffLayout> tiff_layout(TIFF* tif, const TiffIo& io) {
  TiffLayout l;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height)) {
    return tiff_reason(io, "missing image width or length");
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  l.has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric) != 0;
  return l;
}

// Checks the layout against what the reader handles.
std::optional<Reason> tiff_supported(TiffLayout& l) {
  if (l.format == SAMPLEFORMAT_UINT && (l.bits == 8 || l.bits == 16)) {
    l.sample_bytes = l.bits / 8;
  } else if (l.format == SAMPLEFORMAT_IEEEFP && l.bits == 32) {
    l.sample_bytes = 4;
  } else {
    return Reason{"unsupported TIFF sample format " + std::to_string(l.format) + " with " +
                  std::to_string(l.bits) + " bits per sample"};
  }
  if (!l.has_photometric) return Reason{"missing TIFF photometric interpretation"};
  if (l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_MINISWHITE) {
    if (l.samples < 1 || l.samples > 2) {
      return Reason{"unsupported grey TIFF with " + std::to_string(l.samples) + " samples per pixel"};
    }
    l.grey = true;
  } else if (l.photometric == PHOTOMETRIC_RGB) {
    if (l.samples < 3 || l.samples > 4) {
      return Reason{"unsupported RGB TIFF with " + std::to_string(l.samples) + " samples per pixel"};
    }
  } else {
    return Reason{"unsupported TIFF photometric interpretation " + std::to_string(l.photometric)};
  }
  if (l.planar != PLANARCONFIG_CONTIG && l.planar != PLANARCONFIG_SEPARATE) {
    return Reason{"unsupported TIFF planar configuration " + std::to_string(l.planar)};
  }
  return std::nullopt;
}

// One decoded sample as output: 8- and 16-bit integers as they are; float
// samples, meant as 0..1, become 8-bit as clamp(v, 0, 1) x 255 rounded half
// up, NaN giving 0. "Min is white" files are inverted to "min is black".
template <class In, class Out>
struct TiffSample;

template <class T>
struct TiffSample<T, T> {
  static T get(T v, bool invert) { return invert ? static_cast<T>(std::numeric_limits<T>::max() - v) : v; }
};

template <>
struct TiffSample<float, std::uint8_t> {
  static std::uint8_t get(float v, bool invert) {
    if (!(v > 0.0f)) v = 0.0f;  // also NaN
    if (v > 1.0f) v = 1.0f;
    if (invert) v = 1.0f - v;
    return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
  }
};

// Copies a block of decoded samples (rows x cols, `stride` samples a row,
// `step` samples a pixel) into the output at (y0, x0). With `plane` set, the
// block holds that one sample of each pixel; otherwise whole pixels.
template <class In, class Out>
void tiff_place(const In* block, std::size_t rows, std::size_t cols, std::size_t stride,
                std::size_t step, Img<Out>& out, std::size_t y0, std::size_t x0,
                const TiffLayout& l, std::optional<std::size_t> plane) {
  const bool invert = l.photometric == PHOTOMETRIC_MINISWHITE;
  for (std::size_t r = 0; r < rows; ++r) {
    const In* src = block + r * stride;
    Out* dst = out.data.data() + ((y0 + r) * out.cols + x0) * 3;
    for (std::size_t c = 0; c < cols; ++c, src += step, dst += 3) {
      if (plane) {
        if (l.grey) {
          const Out v = TiffSample<In, Out>::get(src[0], invert);
          dst[0] = dst[1] = dst[2] = v;
        } else {
          dst[*plane] = TiffSample<In, Out>::get(src[0], invert);
        }
      } else if (l.grey) {
        const Out v = TiffSample<In, Out>::get(src[0], invert);
        dst[0] = dst[1] = dst[2] = v;
      } else {
        dst[0] = TiffSample<In, Out>::get(src[0], false);
        dst[1] = TiffSample<In, Out>::get(src[1], false);
        dst[2] = TiffSample<In, Out>::get(src[2], false);
      }
    }
  }
}

template <class In, class Out>
Step<ImageBuf> tiff_read_pixels(TIFF* tif, const TiffIo& io, const TiffLayout& l) {
  const bool separate = l.planar == PLANARCONFIG_SEPARATE && l.samples > 1;
  // Planes that carry colour: alpha and other extra samples are not read.
  const std::size_t planes = separate ? (l.grey ? 1 : 3) : 1;
  const std::size_t pixel_samples = separate ? 1 : l.samples;
  const std::uint64_t line_bytes = std::uint64_t{l.width} * pixel_samples * l.sample_bytes;
  if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != line_bytes) {
    return tiff_reason(io, "unexpected TIFF scanline layout");
  }
  auto out = Img<Out>::zeros(l.height, l.width, 3);
  // One strip or tile of decoded samples. Left uninitialised: for a file
  // whose data turns out to be missing, only the pages written are touched.
  std::unique_ptr<In, void (*)(void*)> block(nullptr, mi_free);
  auto allocate = [&](std::uint64_t samples) {
    block.reset(static_cast<In*>(mi_mallocn(samples, sizeof(In))));
    return block != nullptr;
  };
  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) ||
        tw == 0 || th == 0) {
      return tiff_reason(io, "bad TIFF tile size");
    }
    const std::uint64_t tile_samples = std::uint64_t{tw} * th * pixel_samples;
    if (tile_samples > kDecodeLimit / sizeof(In) ||
        static_cast<std::uint64_t>(TIFFTileSize64(tif)) != tile_samples * sizeof(In)) {
      return tiff_reason(io, "unsupported TIFF tile layout");
    }
    if (!allocate(tile_samples)) return Reason{"out of memory"};
    const tmsize_t tile_bytes = static_cast<tmsize_t>(tile_samples * sizeof(In));
    for (std::size_t p = 0; p < planes; ++p) {
      for (std::uint32_t y = 0; y < l.height; y += th) {
        for (std::uint32_t x = 0; x < l.width; x += tw) {
          const std::uint32_t tile = TIFFComputeTile(tif, x, y, 0, static_cast<std::uint16_t>(p));
          if (TIFFReadEncodedTile(tif, tile, block.get(), tile_bytes) != tile_bytes) {
            return tiff_reason(io, "could not read a TIFF tile");
          }
          const std::size_t rows = std::min<std::uint32_t>(th, l.height - y);
          const std::size_t cols = std::min<std::uint32_t>(tw, l.width - x);
          tiff_place<In, Out>(block.get(), rows, cols, std::size_t{tw} * pixel_samples,
                              pixel_samples, out, y, x, l,
                              separate ? std::optional<std::size_t>(p) : std::nullopt);
        }
      }
    }
  } else {
    std::uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps == 0 || rps > l.height) rps = l.height;
    const std::uint64_t per_plane = (std::uint64_t{l.height} + rps - 1) / rps;
    const std::uint64_t strips_needed = per_plane * (separate ? l.samples : 1);
    if (TIFFNumberOfStrips(tif) < strips_needed) return tiff_reason(io, "too few TIFF strips");
    const std::uint64_t strip_samples = std::uint64_t{rps} * l.width * pixel_samples;
    if (!allocate(strip_samples)) return Reason{"out of memory"};
    for (std::size_t p = 0; p < planes; ++p) {
      for (std::uint64_t s = 0; s < per_plane; ++s) {
        const std::uint32_t y = static_cast<std::uint32_t>(s * rps);
        const std::size_t rows = std::min<std::uint64_t>(rps, l.height - y);
        const tmsize_t want = static_cast<tmsize_t>(rows * l.width * pixel_samples * sizeof(In));
        const auto strip = static_cast<std::uint32_t>(p * per_plane + s);
        if (TIFFReadEncodedStrip(tif, strip, block.get(), want) != want) {
          return tiff_reason(io, "could not read a TIFF strip");
        }
        tiff_place<In, Out>(block.get(), rows, l.width, std::size_t{l.width} * pixel_samples,
                            pixel_samples, out, y, 0, l,
                            separate ? std::optional<std::size_t>(p) : std::nullopt);
      }
    }
  }
  return ImageBuf(std::move(out));
}

Step<Decoded> decode_tiff(const Path& path, Mode mode) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).error();
  TiffIo io;
  io.fd = fd->release();
  TiffOptions options;
  TiffHandle handle;
  if (!tiff_open(io, options, handle, path, "r")) return tiff_reason(io, "not a TIFF file");
  auto layout = tiff_layout(handle.tif, io);
  if (!layout) return std::move(layout).error();
  TiffLayout& l = *layout;
  if (l.width == 0 || l.height == 0) return zero_size();
  Decoded out{{l.width, l.height}, std::nullopt};
  if (mode == Mode::Probe) return out;
  if (auto bad = tiff_supported(l)) return *bad;
  if (auto over = check_decode_limit(l.width, l.height, std::uint64_t{l.samples} * l.sample_bytes)) {
    return *over;
  }
  Step<ImageBuf> image = l.sample_bytes == 4   ? tiff_read_pixels<float, std::uint8_t>(handle.tif, io, l)
                         : l.sample_bytes == 2 ? tiff_read_pixels<std::uint16_t, std::uint16_t>(handle.tif, io, l)
                                               : tiff_read_pixels<std::uint8_t, std::uint8_t>(handle.tif, io, l);
  if (!image) return std::move(image).error();
  out.image.emplace(std::move(image).value());
  return out;
}

template <class T>
std::optional<Reason> encode_tiff(const Img<T>& img, const Path& path) {
  const auto w = static_cast<std::uint32_t>(img.cols);
  const auto h = static_cast<std::uint32_t>(img.rows);
  constexpr std::uint16_t bits = sizeof(T) * 8;
  const std::size_t row_samples = std::size_t{w} * 3;
  // Strips of about 256 KiB keep the deflate calls few and the scratch small.
  const std::uint32_t rps = static_cast<std::uint32_t>(
      std::clamp<std::size_t>((256 * 1024) / (row_samples * sizeof(T)), 1, h));

  UniqueFd fd;
  if (int e = create_file(path, fd)) return Reason{os_error(e)};
  TiffIo io;
  io.fd = fd.release();
  TiffOptions options;
  TiffHandle handle;
  if (!tiff_open(io, options, handle, path, "w")) return tiff_reason(io, "could not start the TIFF file");
  TIFF* tif = handle.tif;
  const std::uint16_t compression =
      TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) ? COMPRESSION_ADOBE_DEFLATE
      : TIFFIsCODECConfigured(COMPRESSION_LZW)        ? COMPRESSION_LZW
                                                       : COMPRESSION_NONE;
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) &&
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, compression) &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
  if (ok && compression != COMPRESSION_NONE) {
    ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  if (!ok) return tiff_reason(io, "could not set the TIFF fields");
  // The encoder works on a copy of each strip: the image is the caller's.
  Samples<T> strip(std::size_t{rps} * row_samples);
  for (std::uint32_t y = 0, s = 0; y < h; y += rps, ++s) {
    const std::size_t rows = std::min<std::uint32_t>(rps, h - y);
    const std::size_t count = rows * row_samples;
    std::copy_n(img.data.data() + std::size_t{y} * row_samples, count, strip.data());
    const auto bytes = static_cast<tmsize_t>(count * sizeof(T));
    if (TIFFWriteEncodedStrip(tif, s, strip.data(), bytes) != bytes) {
      return tiff_reason(io, "could not write a TIFF strip");
    }
  }
  if (!TIFFFlush(tif)) return tiff_reason(io, "could not write the TIFF directory");
  TIFFClose(std::exchange(handle.tif, nullptr));  // closes the file through tiff_close
  if (io.os_err != 0 || io.has_message) return tiff_reason(io, "could not close the TIFF file");
  return std::nullopt;
}

// ---- WebP (libwebp) -------------------------------------------------------

const char* webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "no error";
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP decoder ran out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid WebP decoding parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid WebP bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "WebP decoding suspended";
    case VP8_STATUS_USER_ABORT: return "WebP decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "unexpected end of file";
  }
  return "unknown WebP error";
}

Step<Decoded> decode_webp(const Path& path, Mode mode) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).error();
  // The header is read in growing pieces until the features are known, so a
  // probe reads little more than the chunks before the bitstream's header.
  Samples<std::uint8_t> data;
  std::size_t have = 0;
  bool at_end = false;
  WebPBitstreamFeatures features{};
  VP8StatusCode status = VP8_STATUS_NOT_ENOUGH_DATA;
  for (std::size_t want = 4096; status == VP8_STATUS_NOT_ENOUGH_DATA && !at_end; want *= 4) {
    data.resize(want);
    ssize_t n = read_full(fd->get(), data.data() + have, want - have);
    if (n < 0) return Reason{os_error(errno)};
    have += static_cast<std::size_t>(n);
    at_end = have < want;
    status = WebPGetFeatures(data.data(), have, &features);
  }
  if (status != VP8_STATUS_OK) return Reason{webp_status_text(status)};
  if (features.width <= 0 || features.height <= 0) return zero_size();
  const auto w = static_cast<std::uint32_t>(features.width);
  const auto h = static_cast<std::uint32_t>(features.height);
  Decoded out{{w, h}, std::nullopt};
  if (mode == Mode::Probe) return out;
  if (features.has_animation) return Reason{"animated WebP images are not supported"};
  if (auto over = check_decode_limit(w, h, features.has_alpha ? 4 : 3)) return *over;
  // The rest of the file.
  while (!at_end) {
    if (data.size() - have < 1 << 20) data.resize(data.size() * 2);
    ssize_t n = read_full(fd->get(), data.data() + have, data.size() - have);
    if (n < 0) return Reason{os_error(errno)};
    have += static_cast<std::size_t>(n);
    at_end = n == 0;
  }
  auto img = U8Img::zeros(h, w, 3);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Reason{"WebP decoder version mismatch"};
  config.output.colorspace = MODE_RGB;  // alpha dropped
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = img.data.data();
  config.output.u.RGBA.stride = static_cast<int>(std::size_t{w} * 3);
  config.output.u.RGBA.size = img.data.size();
  status = WebPDecode(data.data(), have, &config);
  WebPFreeDecBuffer(&config.output);  // owns nothing with external memory; kept for symmetry
  if (status != VP8_STATUS_OK) return Reason{webp_status_text(status)};
  out.image.emplace(std::move(img));
  return out;
}

Step<Decoded> decode(const Path& path, Mode mode) {
  switch (read_format(path)) {
    case Format::Jpeg: return decode_jpeg(path, mode);
    case Format::Png: return decode_png(path, mode);
    case Format::Tiff: return decode_tiff(path, mode);
    case Format::Webp: return decode_webp(path, mode);
    case Format::None: break;
  }
  return Reason{kUnknownFormat};
}

// ---- encoders as save_image calls them ------------------------------------------

// The samples of the 8-bit encoders: an 8-bit image is used in place, a
// 16-bit one is reduced to the high byte of each of its first `count` samples.
struct Rgb8 {
  Samples<std::uint8_t> reduced;
  const std::uint8_t* borrowed = nullptr;
  const std::uint8_t* data() const { return borrowed ? borrowed : reduced.data(); }
};

Rgb8 rgb8_of(const ImageBuf& image, std::size_t count) {
  Rgb8 out;
  if (const auto* u8 = image.u8()) {
    out.borrowed = u8->data.data();
    return out;
  }
  const auto& src = image.u16()->data;
  out.reduced.resize(count);
  for (std::size_t i = 0; i < count; ++i) out.reduced[i] = static_cast<std::uint8_t>(src[i] >> 8);
  return out;
}

// The sample count a save writes, or nullopt when the image holds fewer.
std::optional<std::size_t> rgb_sample_count(const ImageBuf& image) {
  std::size_t area = 0, count = 0;
  if (__builtin_mul_overflow(image.cols(), image.rows(), &area) ||
      __builtin_mul_overflow(area, std::size_t{3}, &count)) {
    return std::nullopt;
  }
  const std::size_t have = image.visit([](const auto& img) { return img.data.size(); });
  if (have < count) return std::nullopt;
  return count;
}

std::optional<Reason> check_dimensions(const ImageBuf& image, std::size_t max, const char* format) {
  if (image.cols() == 0 || image.rows() == 0 || image.cols() > max || image.rows() > max) {
    return Reason{std::string(format) + " images must be between 1 and " + std::to_string(max) +
                  " pixels wide and high, got " + std::to_string(image.cols()) + "x" +
                  std::to_string(image.rows())};
  }
  return std::nullopt;
}

LoadResult<void> save_jpeg(const ImageBuf& image, const Path& path, int quality, bool create_message) {
  auto count = rgb_sample_count(image);
  if (!count) return wrong_length();
  if (auto bad = check_dimensions(image, 65535, "JPEG")) return write_error(path, bad->text);
  const Rgb8 rgb = rgb8_of(image, *count);
  UniqueFd fd;
  if (int e = create_file(path, fd)) {
    return create_message ? create_error(path, e) : write_error(path, os_error(e));
  }
  auto encoder = std::make_unique<JpegEncoder>();  // holds the 8 KiB buffer
  encoder->sink.fd = fd.get();
  if (!jpeg_encode(encoder.get(), rgb.data(), static_cast<std::uint32_t>(image.cols()),
                   static_cast<std::uint32_t>(image.rows()), quality)) {
    return write_error(path, encoder->err.message);
  }
  if (int e = fd.close()) return write_error(path, os_error(e));
  return {};
}

LoadResult<void> save_webp(const ImageBuf& image, const Path& path) {
  auto count = rgb_sample_count(image);
  if (!count) return wrong_length();
  if (auto bad = check_dimensions(image, WEBP_MAX_DIMENSION, "WebP")) return write_error(path, bad->text);
  const Rgb8 rgb = rgb8_of(image, *count);
  // Encoded in memory first, so a failed encoding leaves the file untouched.
  std::uint8_t* encoded = nullptr;
  const int w = static_cast<int>(image.cols());
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), w, static_cast<int>(image.rows()), w * 3, &encoded);
  std::unique_ptr<std::uint8_t, void (*)(std::uint8_t*)> owned(encoded, [](std::uint8_t* p) { WebPFree(p); });
  if (size == 0 || !encoded) return write_error(path, "WebP encoding failed");
  UniqueFd fd;
  if (int e = create_file(path, fd)) return write_error(path, os_error(e));
  if (int e = write_all(fd.get(), encoded, size)) return write_error(path, os_error(e));
  if (int e = fd.close()) return write_error(path, os_error(e));
  return {};
}

template <class T>
std::optional<Reason> encode_png(const Img<T>& img, const Path& path) {
  auto sink = std::make_unique<PngSink>();
  sink->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink->message, png_fail, png_quiet);
  if (!sink->png) return Reason{"could not create the PNG encoder"};
  sink->info = png_create_info_struct(sink->png);
  if (!sink->info) return Reason{"could not create the PNG encoder"};
  UniqueFd fd;
  if (int e = create_file(path, fd)) return Reason{os_error(e)};
  sink->fd = fd.get();
  if (!png_encode(sink.get(), reinterpret_cast<const unsigned char*>(img.data.data()),
                  static_cast<std::uint32_t>(img.cols), static_cast<std::uint32_t>(img.rows),
                  sizeof(T) * 8)) {
    return Reason{sink->message.text};
  }
  if (int e = sink->flush()) return Reason{os_error(e)};
  if (int e = fd.close()) return Reason{os_error(e)};
  return std::nullopt;
}

// A view of the first 3 x width x height samples as an RGB image; copies only
// when the image holds more than that.
template <class T>
Img<T> rgb_prefix(const Img<T>& img, std::size_t count) {
  return Img<T>(Samples<T>(img.data.begin(), img.data.begin() + static_cast<std::ptrdiff_t>(count)),
                img.rows, img.cols, 3);
}

template <class T, class F>
std::optional<Reason> with_rgb(const Img<T>& img, std::size_t count, F&& encode) {
  if (img.channels == 3 && img.data.size() == count) return encode(img);
  return encode(rgb_prefix(img, count));
}

}  // namespace

// ---- image files --------------------------------------------------------

bool is_image_path(const Path& p) {
  auto ext = extension(p);
  if (!ext) return false;
  const std::string lower = ascii_lower(*ext);
  return std::any_of(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(),
                     [&](std::string_view dotted) { return dotted.substr(1) == lower; });
}

LoadResult<std::vector<Path>> list_folder(const Path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    return LoadError{"could not read directory '" + display(folder) + "': " + os_error(errno)};
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  std::vector<Path> out;
  // readdir_r is deprecated; readdir on a stream of our own is thread-safe.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Path p = folder / Path(std::string(name));
    if (is_image_path(p)) out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), path_less);
  return out;
}

LoadResult<Size> image_size(const Path& path) {
  auto decoded = decode(path, Mode::Probe);
  if (!decoded) return read_error(path, decoded.error().text);
  return decoded->size;
}

LoadResult<ImageBuf> load_file(const Path& path) {
  auto decoded = decode(path, Mode::Decode);
  if (!decoded) return read_error(path, decoded.error().text);
  if (!decoded->image) programming_error("load_file: decoder returned no image");
  return std::move(*decoded->image);
}

namespace {

// A source at its native depth, decoded afresh for a file, borrowed for an
// in-memory frame.
struct NativeFrame {
  std::optional<ImageBuf> owned;
  const ImageBuf* borrowed = nullptr;
  const ImageBuf& image() const { return owned ? *owned : *borrowed; }
};

LoadResult<NativeFrame> native_frame(const Source& source) {
  NativeFrame frame;
  if (const ImageBuf* img = source.image()) {
    frame.borrowed = img;
    return frame;
  }
  auto loaded = load_file(*source.file());
  if (!loaded) return std::move(loaded).error();
  frame.owned.emplace(std::move(loaded).value());
  return frame;
}

}  // namespace

LoadResult<Img<std::uint8_t>> load_u8(const Source& source, std::size_t width, std::size_t height) {
  auto frame = native_frame(source);
  if (!frame) return std::move(frame).error();
  const ImageBuf& image = frame->image();
  if (const auto* u8 = image.u8()) {
    if (u8->cols == width && u8->rows == height) {
      // A freshly decoded file is handed over; an in-memory frame is copied.
      if (frame->owned) return std::move(*frame->owned->u8());
      return *u8;
    }
    return cv::resize_area_u8(*u8, width, height);
  }
  const auto& src = *image.u16();
  auto out = Img<std::uint8_t>::zeros(src.rows, src.cols, src.channels);
  for (std::size_t i = 0; i < src.data.size(); ++i) out.data[i] = static_cast<std::uint8_t>(src.data[i] >> 8);
  if (out.cols == width && out.rows == height) return out;
  return cv::resize_area_u8(out, width, height);
}

LoadResult<const Img<std::uint8_t>*> u8_at(const Source& source, std::size_t width,
                                           std::size_t height, Img<std::uint8_t>& storage) {
  if (const ImageBuf* image = source.image()) {
    if (const auto* u8 = image->u8(); u8 && u8->cols == width && u8->rows == height) return u8;
  }
  auto loaded = load_u8(source, width, height);
  if (!loaded) return std::move(loaded).error();
  storage = std::move(loaded).value();
  return &storage;
}

LoadResult<Img<float>> load_native_f32(const Source& source, std::size_t width, std::size_t height) {
  auto frame = native_frame(source);
  if (!frame) return std::move(frame).error();
  auto out = frame->image().visit([](const auto& src) {
    auto f = Img<float>::zeros(src.rows, src.cols, src.channels);
    for (std::size_t i = 0; i < src.data.size(); ++i) f.data[i] = static_cast<float>(src.data[i]);
    return f;
  });
  if (out.cols == width && out.rows == height) return out;
  return cv::resize_area(out, width, height);
}

LoadResult<void> save_image(const ImageBuf& image, const Path& path, std::uint8_t quality) {
  const std::string ext = lower_extension(path);
  if (ext == "jpg" || ext == "jpeg") {
    return save_jpeg(image, path, std::clamp<int>(quality, 1, 100), true);
  }
  if (ext == "webp") return save_webp(image, path);

  auto count = rgb_sample_count(image);
  if (!count) return wrong_length();
  if (ext == "jfif") return save_jpeg(image, path, 75, false);  // the codec's default quality
  std::optional<Reason> failed;
  if (ext == "png") {
    if (auto bad = check_dimensions(image, 0x7fffffff, "PNG")) return write_error(path, bad->text);
    failed = image.visit([&](const auto& img) {
      return with_rgb(img, *count, [&](const auto& rgb) { return encode_png(rgb, path); });
    });
  } else if (ext == "tif" || ext == "tiff") {
    if (auto bad = check_dimensions(image, 0xffffffff, "TIFF")) return write_error(path, bad->text);
    failed = image.visit([&](const auto& img) {
      return with_rgb(img, *count, [&](const auto& rgb) { return encode_tiff(rgb, path); });
    });
  } else {
    return write_error(path, kUnknownFormat);
  }
  if (failed) return write_error(path, failed->text);
  return {};
}

}  // namespace tessaplane_core::image_source
