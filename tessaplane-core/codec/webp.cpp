// WebP through libwebp.

#include <cerrno>
#include <memory>

#include <webp/decode.h>
#include <webp/encode.h>

#include "codec/codec.hpp"

namespace tessaplane_core::image_source::codec {

namespace {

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

}  // namespace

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
  Decoded out{{w, h}, 1, features.has_alpha ? 4u : 3u, std::nullopt};
  if (mode == Mode::Probe) return out;
  if (features.has_animation) return Reason{"animated WebP images are not supported"};
  if (auto over = check_decode_limit(w, h, out.pixel_bytes)) return *over;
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

const std::size_t kWebpMaxDimension = WEBP_MAX_DIMENSION;

Step<WebpBytes> encode_webp(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height) {
  // The library's fastest lossless preset: about ten times faster than its
  // default effort, for about a tenth more bytes on photographs. The pixels
  // are the same at every effort.
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, 0) ||
      !WebPPictureInit(&picture)) {
    return Reason{"could not set up the WebP encoder"};
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.use_argb = 1;  // what lossless coding works on
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool ok = WebPPictureImportRGB(&picture, rgb, static_cast<int>(width) * 3) &&
                  WebPEncode(&config, &picture);
  WebPPictureFree(&picture);
  // The writer's buffer comes from the library's allocator, which WebPFree
  // releases.
  WebpBytes out;
  out.data = {writer.mem, [](std::uint8_t* p) { WebPFree(p); }};
  out.size = writer.size;
  if (!ok || out.size == 0) return Reason{"WebP encoding failed"};
  return out;
}

}  // namespace tessaplane_core::image_source::codec
