// JPEG through the libjpeg API.
//
// libjpeg reports errors through error_exit, which must not return; it jumps
// back to the setjmp of the small function that made the failing call. Those
// functions hold no objects with destructors, and every C++ object lives in
// the caller's frame, which longjmp never crosses.

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

#include "codec/codec.hpp"

namespace tessaplane_core::image_source::codec {

namespace {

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

// The file's bytes for the decoder, read from its descriptor, so that a
// failed read gives the OS reason: the library's stdio source takes any
// failure for the end of the file.
struct JpegSource {
  jpeg_source_mgr mgr;  // first, so the library's pointer is also ours
  int fd;
  bool at_start;
  JOCTET buffer[4096];
};

void jpeg_source_init(j_decompress_ptr cinfo) {
  reinterpret_cast<JpegSource*>(cinfo->src)->at_start = true;
}

// Kept apart from jpeg_source_fill so that no std::string is alive in the
// frame that longjmp leaves.
void jpeg_os_message(JpegError* err, int errnum) {
  copy_message(err->message, sizeof err->message, os_error(errnum).c_str());
}

boolean jpeg_source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  ssize_t n = read_full(src->fd, src->buffer, sizeof src->buffer);
  if (n < 0) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    jpeg_os_message(err, errno);
    std::longjmp(err->jump, 1);
  }
  if (n == 0) {
    if (src->at_start) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);  // an error here: see jpeg_emit
    // An end marker in place of the missing data, as the library's own
    // sources insert.
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->mgr.next_input_byte = src->buffer;
  src->mgr.bytes_in_buffer = static_cast<std::size_t>(n);
  src->at_start = false;
  return TRUE;
}

void jpeg_source_skip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  while (static_cast<unsigned long>(count) > src->bytes_in_buffer) {
    count -= static_cast<long>(src->bytes_in_buffer);
    jpeg_source_fill(cinfo);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void jpeg_source_term(j_decompress_ptr) {}

struct JpegDecoder {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  JpegSource source{};
  JpegDecoder() { cinfo.err = &err.mgr; }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  // Safe before creation too: the library frees nothing while cinfo.mem is null.
  ~JpegDecoder() { jpeg_destroy_decompress(&cinfo); }
};

bool jpeg_read_head(JpegDecoder* d, int fd) {
  jpeg_install_errors(d->err);
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->source.fd = fd;
  d->source.mgr.init_source = jpeg_source_init;
  d->source.mgr.fill_input_buffer = jpeg_source_fill;
  d->source.mgr.skip_input_data = jpeg_source_skip;
  d->source.mgr.resync_to_restart = jpeg_resync_to_restart;
  d->source.mgr.term_source = jpeg_source_term;
  d->cinfo.src = &d->source.mgr;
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

}  // namespace

Step<Decoded> decode_jpeg(const Path& path, Mode mode) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).error();
  JpegDecoder d;
  if (!jpeg_read_head(&d, fd->get())) return Reason{d.err.message};
  const std::uint32_t w = d.cinfo.image_width;
  const std::uint32_t h = d.cinfo.image_height;
  if (w == 0 || h == 0) return zero_size();
  Decoded out{{w, h}, 1, static_cast<std::uint64_t>(d.cinfo.num_components), std::nullopt};
  if (mode == Mode::Probe) return out;
  if (d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK) {
    return Reason{"CMYK JPEG images are not supported"};
  }
  if (auto over = check_decode_limit(w, h, out.pixel_bytes)) return *over;
  auto img = U8Img::zeros(h, w, 3);
  if (!jpeg_read_pixels(&d, img.data.data(), std::size_t{w} * 3)) return Reason{d.err.message};
  out.image.emplace(std::move(img));
  return out;
}

namespace {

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

}  // namespace

std::optional<Reason> encode_jpeg(int fd, const std::uint8_t* rgb, std::uint32_t width,
                                  std::uint32_t height, int quality) {
  auto encoder = std::make_unique<JpegEncoder>();  // holds the 8 KiB buffer
  encoder->sink.fd = fd;
  if (!jpeg_encode(encoder.get(), rgb, width, height, quality)) return Reason{encoder->err.message};
  return std::nullopt;
}

}  // namespace tessaplane_core::image_source::codec
