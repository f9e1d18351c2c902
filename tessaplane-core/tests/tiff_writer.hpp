// A TIFF written with libtiff itself, in any layout the reader must take: the
// tests' fixtures and the fuzzing seeds come from here, never from the
// engine's own encoder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <tiffio.h>

namespace tessaplane_core::test_support {

// Each field is handed to libtiff as the tag of the same meaning; `tile` 0 selects strips of 3
// rows, any other value square tiles of that side.
struct TiffLayout {
  std::uint32_t w, h;
  std::uint16_t spp, bits, format, photometric;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint32_t tile = 0;  // 0: strips of 3 rows
  std::uint16_t compression = COMPRESSION_ADOBE_DEFLATE;
};

// `pixels` are interleaved samples (row-major, spp per pixel) of the
// layout's sample type; they are written contiguous or planar, in strips or
// tiles. False when libtiff refuses any step.
template <class T>
bool write_tiff(const char* path, const TiffLayout& s, const std::vector<T>& pixels) {
  // The sample count must match the layout exactly: w=4, h=5, spp=3 needs 60 samples.
  if (pixels.size() != std::size_t{s.w} * s.h * s.spp) return false;
  TIFF* tif = TIFFOpen(path, "w");
  if (tif == nullptr) return false;
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.w) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.h) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.spp) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits) &&
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.format) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
  // With 2 or 4 samples per pixel (gray or RGB plus one more), the last sample is tagged as
  // unassociated alpha.
  if (ok && (s.spp == 2 || s.spp == 4)) {
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const bool separate = s.planar == PLANARCONFIG_SEPARATE;
  // Separate planes give one plane per sample, each holding 1 sample per pixel; contiguous gives a
  // single plane holding all spp samples.
  const std::size_t planes = separate ? s.spp : 1;
  const std::size_t per_pixel = separate ? 1 : s.spp;
  // Reads the interleaved input: in separate mode the plane index p picks the channel, otherwise
  // the per-pixel index k does.
  auto sample = [&](std::size_t y, std::size_t x, std::size_t p, std::size_t k) {
    return pixels[(y * s.w + x) * s.spp + (separate ? p : k)];
  };
  if (ok && s.tile) {
    ok = TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile) && TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
    // Sized for a whole tile even at the right and bottom edges, since each tile is written at its
    // full size.
    std::vector<T> block(std::size_t{s.tile} * s.tile * per_pixel);
    for (std::size_t p = 0; ok && p < planes; ++p) {
      for (std::uint32_t ty = 0; ok && ty < s.h; ty += s.tile) {
        for (std::uint32_t tx = 0; ok && tx < s.w; tx += s.tile) {
          // Cleared for each tile so the part of an edge tile past the image holds T{} and nothing
          // left from the previous tile.
          std::fill(block.begin(), block.end(), T{});
          for (std::uint32_t y = ty; y < std::min(s.h, ty + s.tile); ++y) {
            for (std::uint32_t x = tx; x < std::min(s.w, tx + s.tile); ++x) {
              for (std::size_t k = 0; k < per_pixel; ++k) {
                block[((y - ty) * s.tile + (x - tx)) * per_pixel + k] = sample(y, x, p, k);
              }
            }
          }
          // Maps the tile's top-left pixel and the plane to libtiff's tile index.
          const auto tile = TIFFComputeTile(tif, tx, ty, 0, static_cast<std::uint16_t>(p));
          ok = TIFFWriteEncodedTile(tif, tile, block.data(),
                                    static_cast<tmsize_t>(block.size() * sizeof(T))) > 0;
        }
      }
    }
  } else if (ok) {
    const std::uint32_t rps = 3;
    ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
    // Strips per plane round up: h=7 gives 3 strips, the last holding 1 row.
    const std::uint32_t per_plane = (s.h + rps - 1) / rps;
    for (std::size_t p = 0; ok && p < planes; ++p) {
      for (std::uint32_t i = 0; ok && i < per_plane; ++i) {
        std::vector<T> block;
        for (std::uint32_t y = i * rps; y < std::min(s.h, (i + 1) * rps); ++y) {
          for (std::uint32_t x = 0; x < s.w; ++x) {
            for (std::size_t k = 0; k < per_pixel; ++k) block.push_back(sample(y, x, p, k));
          }
        }
        // Separate planes are stored one after another, so plane p's strips start at p *
        // per_plane.
        ok = TIFFWriteEncodedStrip(tif, static_cast<std::uint32_t>(p * per_plane + i), block.data(),
                                   static_cast<tmsize_t>(block.size() * sizeof(T))) > 0;
      }
    }
  }
  // Closed on every path once opened; the result reports only the steps before the close.
  TIFFClose(tif);
  return ok;
}

}  // namespace tessaplane_core::test_support
