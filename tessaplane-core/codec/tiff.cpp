// TIFF through libtiff.
//
// The file is reached through our own I/O callbacks on a descriptor, so that
// OS errors, including that of the final close, are seen; error and warning
// texts go to per-handle handlers, never to the process-wide ones, so nothing
// is printed and concurrent handles do not meet.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <tiffio.h>

#include "codec/codec.hpp"

namespace tessaplane_core::image_source::codec {

namespace {

struct TiffIo {
  std::string name;  // the handle's name, which libtiff also uses as a module name
  int fd = -1;
  bool borrowed = false;  // the descriptor is the caller's, who closes it
  int os_err = 0;
  bool has_message = false;
  char message[512] = {};
  TiffIo() = default;
  TiffIo(const TiffIo&) = delete;
  TiffIo& operator=(const TiffIo&) = delete;
  ~TiffIo() {
    if (fd >= 0 && !borrowed) ::close(fd);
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
  if (io->borrowed) {
    io->fd = -1;
    return 0;
  }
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
  std::unique_ptr<In, void (*)(void*)> block(nullptr, mat::free_samples);
  auto allocate = [&](std::uint64_t samples) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(samples, sizeof(In), &bytes)) return false;
    try {
      block.reset(static_cast<In*>(mat::allocate_samples(bytes)));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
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

}  // namespace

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
  // Only 16-bit integer samples stay 16-bit; float samples become 8-bit.
  const std::uint8_t sample_bytes = l.bits == 16 && l.format == SAMPLEFORMAT_UINT ? 2 : 1;
  // Whole bytes per sample: for every layout the reader takes, the
  // sample_bytes that tiff_supported settles on.
  const std::uint64_t pixel_bytes = std::uint64_t{l.samples} * ((l.bits + 7u) / 8u);
  Decoded out{{l.width, l.height}, sample_bytes, pixel_bytes, std::nullopt};
  if (mode == Mode::Probe) return out;
  if (auto bad = tiff_supported(l)) return *bad;
  if (auto over = check_decode_limit(l.width, l.height, out.pixel_bytes)) return *over;
  Step<ImageBuf> image = l.sample_bytes == 4   ? tiff_read_pixels<float, std::uint8_t>(handle.tif, io, l)
                         : l.sample_bytes == 2 ? tiff_read_pixels<std::uint16_t, std::uint16_t>(handle.tif, io, l)
                                               : tiff_read_pixels<std::uint8_t, std::uint8_t>(handle.tif, io, l);
  if (!image) return std::move(image).error();
  out.image.emplace(std::move(image).value());
  return out;
}

template <class T>
std::optional<Reason> encode_tiff(int fd, const Img<T>& img, const Path& path) {
  const auto w = static_cast<std::uint32_t>(img.cols);
  const auto h = static_cast<std::uint32_t>(img.rows);
  constexpr std::uint16_t bits = sizeof(T) * 8;
  const std::size_t row_samples = std::size_t{w} * 3;
  // Strips of about 256 KiB keep the deflate calls few and the scratch small.
  const std::uint32_t rps = static_cast<std::uint32_t>(
      std::clamp<std::size_t>((256 * 1024) / (row_samples * sizeof(T)), 1, h));

  TiffIo io;
  io.fd = fd;
  io.borrowed = true;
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
  // Deflate's fastest level: about one and a half times as fast as its
  // default, and within a few per cent of its size on photographs, whose
  // noise the higher levels cannot squeeze.
  if (ok && compression == COMPRESSION_ADOBE_DEFLATE) ok = TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);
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
  TIFFClose(std::exchange(handle.tif, nullptr));
  if (io.os_err != 0 || io.has_message) return tiff_reason(io, "could not close the TIFF file");
  return std::nullopt;
}
template std::optional<Reason> encode_tiff(int, const Img<std::uint8_t>&, const Path&);
template std::optional<Reason> encode_tiff(int, const Img<std::uint16_t>&, const Path&);

}  // namespace tessaplane_core::image_source::codec
