// Writes the seed corpus of the decoder fuzz target: small images of every
// format in the layouts the decoders take different paths for, made with
// the format libraries themselves and with the engine's own encoder.
//
//   make_seeds FOLDER    writes FOLDER/jpg, FOLDER/png, FOLDER/tif, FOLDER/webp

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include "image_source.hpp"
#include "tiff_writer.hpp"

namespace fs = std::filesystem;
namespace test_support = tessaplane_core::test_support;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Odd sizes, so that no tile, MCU or interlace pass fits exactly.
constexpr std::uint32_t kW = 37, kH = 23;

// Set once by main from its argument; each writer builds its path as g_root / format / name, so
// main creates the four format folders first.
fs::path g_root;
// Counts failed seeds; a failure only skips that seed, and main turns a non-zero count into exit
// status 1.
int g_failed = 0;

// Reports and counts a failure; every caller then moves on to its next case.
void fail(const std::string& what) {
  std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
  ++g_failed;
}

// A smooth pattern with some texture, `channels` samples a pixel of up to
// `max`.
std::vector<std::uint32_t> samples(std::size_t channels, std::uint32_t max) {
  std::vector<std::uint32_t> out;
  // A fixed linear congruential generator with seed 12345, so each run produces the same pattern
  // and the same seed files.
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      for (std::size_t c = 0; c < channels; ++c) {
        noise = noise * 1664525u + 1013904223u;
        // Each channel ramps along x and y with its own weights. At x=36, y=22, c=0: (36 + 66) /
        // 60 / 3 = 0.57; with four channels the last one reaches 210 / 180 = 1.17.
        const double ramp = (x * (c + 1) + y * (3 - c % 3)) / double(kW + kH) / 3.0;
        // Eighty percent ramp and twenty percent noise from the generator's top eight bits.
        const double v = ramp * 0.8 + (noise >> 24) / 255.0 * 0.2;
        // The modulo keeps every sample within 0..max by wrapping what exceeds it. The fourth
        // channel at the far corner gives about 1.13 * 255 = 289, which becomes 33.
        out.push_back(static_cast<std::uint32_t>(v * max) % (max + 1));
      }
    }
  }
  // kW * kH * channels values, row by row, with the channels of one pixel adjacent.
  return out;
}

void write_file(const std::string& format, const std::string& name, const Bytes& bytes) {
  // A failure to open shows up as a failed stream, just like a failed write, so the single check
  // below covers both.
  std::ofstream out(g_root / format / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("could not write " + name);
}

// ---- JPEG ------------------------------------------------------------------

struct JpegCase {
  const char* name;
  int components;
  J_COLOR_SPACE space;
  bool progressive;
  bool subsampled;
  // Restart interval in MCU rows; 0 writes no restart markers.
  int restart_rows;
};

struct JpegFail {
  // Must remain the first member: jpeg_bail casts the error-manager pointer held by cinfo back to
  // the whole JpegFail.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Replaces libjpeg's error_exit, which would end the process, with a jump back to the setjmp in
// jpeg_encode.
void jpeg_bail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegFail*>(cinfo->err)->jump, 1); }

bool jpeg_encode(jpeg_compress_struct* cinfo, const JpegCase& c, const std::vector<JSAMPLE>& pixels) {
  // Any libjpeg error in the calls below lands here and returns false; the caller still destroys
  // cinfo and frees the buffer.
  if (setjmp(reinterpret_cast<JpegFail*>(cinfo->err)->jump)) return false;
  cinfo->image_width = kW;
  cinfo->image_height = kH;
  cinfo->input_components = c.components;
  // in_color_space must be set before jpeg_set_defaults, which bases its choices on it.
  cinfo->in_color_space = c.space;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, 80, TRUE);
  // Setting every sampling factor to 1 gives 4:4:4 and overrides the default chroma subsampling
  // that the 420 cases keep.
  if (!c.subsampled && c.components == 3) {
    for (int i = 0; i < 3; ++i) cinfo->comp_info[i].h_samp_factor = cinfo->comp_info[i].v_samp_factor = 1;
  }
  if (c.progressive) jpeg_simple_progression(cinfo);
  cinfo->restart_in_rows = c.restart_rows;
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < kH) {
    // Row offsets are next_scanline * kW * components; row 5 of an RGB case starts at 5 * 37 * 3 =
    // 555.
    JSAMPROW row = const_cast<JSAMPLE*>(pixels.data()) + std::size_t{cinfo->next_scanline} * kW * c.components;
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

void jpeg_seeds() {
  const JpegCase cases[] = {
      {"rgb-444.jpg", 3, JCS_RGB, false, false, 0},
      {"rgb-420.jpg", 3, JCS_RGB, false, true, 0},
      {"progressive.jpg", 3, JCS_RGB, true, true, 0},
      {"restarts.jpg", 3, JCS_RGB, false, true, 1},
      {"grey.jpg", 1, JCS_GRAYSCALE, false, false, 0},
      {"grey-progressive.jpg", 1, JCS_GRAYSCALE, true, false, 0},
      {"cmyk.jpg", 4, JCS_CMYK, false, false, 0},
  };
  for (const auto& c : cases) {
    std::vector<JSAMPLE> pixels;
    // Narrows the 0..255 pattern to libjpeg's sample type.
    for (std::uint32_t v : samples(static_cast<std::size_t>(c.components), 255)) {
      pixels.push_back(static_cast<JSAMPLE>(v));
    }
    jpeg_compress_struct cinfo{};
    JpegFail err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_bail;
    jpeg_create_compress(&cinfo);
    // jpeg_mem_dest allocates the output with malloc and sets mem and size at finish, so it is
    // freed with free after the compressor is destroyed.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &mem, &size);
    if (jpeg_encode(&cinfo, c, pixels)) {
      write_file("jpg", c.name, Bytes(mem, mem + size));
    } else {
      fail(std::string("could not encode ") + c.name);
    }
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
  }
}

// ---- PNG -------------------------------------------------------------------

struct PngCase {
  const char* name;
  int color;
  int depth;
  bool interlaced;
  bool transparency;  // a tRNS chunk
};

bool png_encode(png_structp png, png_infop info, std::FILE* f, const PngCase& c, const Bytes& rows,
                std::size_t stride) {
  // libpng reports errors by longjmp to this buffer, making png_encode return false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_set_IHDR(png, info, kW, kH, c.depth, c.color, c.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Sixteen entries, the palette size at depth 4, which is the deepest palette case.
  png_color palette[16];
  png_byte alphas[16];
  if (c.color == PNG_COLOR_TYPE_PALETTE) {
    const int n = 1 << c.depth;
    for (int i = 0; i < n; ++i) {
      // Entry i is (16i, 255 - 16i, 7i) with alpha 255 - 8i; entry 3 is (48, 207, 21) with alpha
      // 231.
      palette[i] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 16), static_cast<png_byte>(i * 7)};
      alphas[i] = static_cast<png_byte>(255 - i * 8);
    }
    png_set_PLTE(png, info, palette, n);
    if (c.transparency) png_set_tRNS(png, info, alphas, n, nullptr);
  } else if (c.transparency) {
    png_color_16 key{};
    // Outside palettes, tRNS holds a single colour key: grey 1, or RGB (1, 1, 1), is transparent.
    key.red = key.green = key.blue = key.gray = 1;
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  // Returns 7 for Adam7 and 1 otherwise; on each pass every full row is written, and libpng keeps
  // the pixels belonging to that pass.
  const int passes = png_set_interlace_handling(png);
  for (int p = 0; p < passes; ++p) {
    for (std::uint32_t y = 0; y < kH; ++y) png_write_row(png, rows.data() + y * stride);
  }
  png_write_end(png, nullptr);
  return true;
}

void png_seeds() {
  const PngCase cases[] = {
      {"rgb8.png", PNG_COLOR_TYPE_RGB, 8, false, false},
      {"rgb16.png", PNG_COLOR_TYPE_RGB, 16, false, false},
      {"rgb8-interlaced.png", PNG_COLOR_TYPE_RGB, 8, true, false},
      {"rgb8-trns.png", PNG_COLOR_TYPE_RGB, 8, false, true},
      {"rgba8.png", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},
      {"rgba16-interlaced.png", PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false},
      {"grey1.png", PNG_COLOR_TYPE_GRAY, 1, false, false},
      {"grey2.png", PNG_COLOR_TYPE_GRAY, 2, false, false},
      {"grey4-interlaced.png", PNG_COLOR_TYPE_GRAY, 4, true, false},
      {"grey8-trns.png", PNG_COLOR_TYPE_GRAY, 8, false, true},
      {"grey16.png", PNG_COLOR_TYPE_GRAY, 16, false, false},
      {"grey-alpha8.png", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
      {"grey-alpha16.png", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
      {"palette1.png", PNG_COLOR_TYPE_PALETTE, 1, false, false},
      {"palette4-trns.png", PNG_COLOR_TYPE_PALETTE, 4, false, true},
      {"palette4-interlaced.png", PNG_COLOR_TYPE_PALETTE, 4, true, false},
  };
  for (const auto& c : cases) {
    // Grey and palette both have one sample; for palettes it is the index.
    const std::size_t channels = c.color == PNG_COLOR_TYPE_RGB         ? 3
                                 : c.color == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                 : c.color == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                        : 1;
    // Depth 1 gives 1, depth 4 gives 15 (within the 16-entry palette), depth 16 gives 65535.
    const std::uint32_t max = (1u << c.depth) - 1;
    const auto values = samples(channels, max);
    // Rows packed as the file holds them: several samples a byte below 8
    // bits, big-endian pairs at 16.
    const std::size_t stride = (kW * channels * c.depth + 7) / 8;
    // Zero-filled, because samples below 8 bits are ORed into place. grey2 rows take (74 + 7) / 8
    // = 10 bytes; rgb16 rows take 222.
    Bytes rows(stride * kH, 0);
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::size_t i = 0; i < kW * channels; ++i) {
        const std::uint32_t v = values[y * kW * channels + i];
        std::uint8_t* row = rows.data() + y * stride;
        if (c.depth == 16) {
          row[2 * i] = static_cast<std::uint8_t>(v >> 8);
          row[2 * i + 1] = static_cast<std::uint8_t>(v);
        } else {
          const std::size_t bit = i * c.depth;
          // Most significant bits first: at depth 2, sample 5 starts at bit 10, so it lands in
          // byte 1 shifted left by 8 - 2 - 2 = 4.
          row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - c.depth - bit % 8));
        }
      }
    }
    const fs::path path = g_root / "png" / c.name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      fail("could not create " + path.string());
      continue;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Short-circuits, so png_encode never runs without both structs.
    const bool ok = info && png_encode(png, info, f, c, rows, stride);
    png_destroy_write_struct(&png, &info);
    // fclose is checked even when encoding succeeded, so a buffered write that fails still counts
    // as a failure.
    if (std::fclose(f) != 0 || !ok) fail(std::string("could not encode ") + c.name);
  }
}

// ---- TIFF ------------------------------------------------------------------

// A TIFF of the pattern at `max`, each value made a sample by `convert`.
template <class T, class Convert>
bool tiff_of(const std::string& path, const test_support::TiffLayout& l, std::uint32_t max,
             Convert convert) {
  std::vector<T> pixels;
  // convert maps each pattern value into the sample type's range before the narrowing cast.
  for (std::uint32_t v : samples(l.spp, max)) pixels.push_back(static_cast<T>(convert(v)));
  return test_support::write_tiff(path.c_str(), l, pixels);
}

void tiff_seeds() {
  using test_support::TiffLayout;
  const auto contig = PLANARCONFIG_CONTIG;
  const auto planar = PLANARCONFIG_SEPARATE;
  const struct {
    const char* name;
    TiffLayout layout;
  } cases[] = {
      {"rgb8-none.tif", {kW, kH, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, contig, 0, COMPRESSION_NONE}},
      {"rgb8-lzw.tif", {kW, kH, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, contig, 0, COMPRESSION_LZW}},
      {"rgb8-packbits.tif", {kW, kH, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, contig, 0, COMPRESSION_PACKBITS}},
      {"rgb8-jpeg.tif", {kW, kH, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, contig, 16, COMPRESSION_JPEG}},
      {"rgb8-deflate-tiled.tif",
       {kW, kH, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, contig, 16, COMPRESSION_ADOBE_DEFLATE}},
      {"rgb8-planar.tif", {kW, kH, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, planar, 0, COMPRESSION_LZW}},
      {"rgb8-planar-tiled.tif", {kW, kH, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, planar, 16, COMPRESSION_NONE}},
      {"rgba8.tif", {kW, kH, 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, contig, 0, COMPRESSION_ADOBE_DEFLATE}},
      {"rgb16-deflate.tif",
       {kW, kH, 3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, contig, 0, COMPRESSION_ADOBE_DEFLATE}},
      {"rgba16-tiled.tif", {kW, kH, 4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, contig, 16, COMPRESSION_LZW}},
      {"grey8-miniswhite.tif",
       {kW, kH, 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE, contig, 0, COMPRESSION_PACKBITS}},
      {"grey-alpha8.tif", {kW, kH, 2, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, planar, 0, COMPRESSION_NONE}},
      {"grey16.tif",
       {kW, kH, 1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, contig, 16, COMPRESSION_ADOBE_DEFLATE}},
      {"float-rgb.tif", {kW, kH, 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, contig, 0, COMPRESSION_NONE}},
      {"float-grey-tiled.tif",
       {kW, kH, 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, contig, 16, COMPRESSION_LZW}},
  };
  for (const auto& c : cases) {
    const TiffLayout& l = c.layout;
    // Compressions not built into this libtiff are skipped without counting as failures.
    if (!TIFFIsCODECConfigured(l.compression)) continue;
    const std::string path = (g_root / "tif" / c.name).string();
    // Float samples are meant as 0..1; a few lie outside, to be clamped.
    const bool ok =
        l.bits == 8    ? tiff_of<std::uint8_t>(path, l, 255, [](std::uint32_t v) { return v; })
        : l.bits == 16 ? tiff_of<std::uint16_t>(path, l, 65535, [](std::uint32_t v) { return v; })
                       : tiff_of<float>(path, l, 1000, [](std::uint32_t v) { return v / 900.0f - 0.05f; });
    // In the float branch, v in 0..1000 maps to -0.05..1.061: values below 45 fall under 0 and
    // values above 945 exceed 1.
    if (!ok) fail(std::string("could not write ") + c.name);
  }
}

// ---- WebP ------------------------------------------------------------------

void webp_seeds() {
  // The alpha cases use their own four-channel pattern, not the three-channel pattern with alpha
  // added.
  std::vector<std::uint8_t> rgb, rgba;
  for (std::uint32_t v : samples(3, 255)) rgb.push_back(static_cast<std::uint8_t>(v));
  for (std::uint32_t v : samples(4, 255)) rgba.push_back(static_cast<std::uint8_t>(v));
  // libwebp takes int sizes and strides; rows are tightly packed at w * 3 or w * 4 bytes.
  const int w = static_cast<int>(kW), h = static_cast<int>(kH);
  struct {
    const char* name;
    bool alpha, lossless;
  } cases[] = {{"lossy.webp", false, false},
               {"lossy-alpha.webp", true, false},
               {"lossless.webp", false, true},
               {"lossless-alpha.webp", true, true}};
  for (const auto& c : cases) {
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    if (c.lossless) {
      size = c.alpha ? WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out)
                     : WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out);
    } else {
      size = c.alpha ? WebPEncodeRGBA(rgba.data(), w, h, w * 4, 75.0f, &out)
                     : WebPEncodeRGB(rgb.data(), w, h, w * 3, 75.0f, &out);
    }
    // The WebPEncode functions return 0 on failure.
    if (size == 0 || !out) {
      fail(std::string("could not encode ") + c.name);
    } else {
      write_file("webp", c.name, Bytes(out, out + size));
    }
    // Runs in both branches, including when no output was made.
    WebPFree(out);
  }
}

// ---- the engine's own files ------------------------------------------------

void engine_seeds() {
  using namespace tessaplane_core;
  auto u8 = Img<std::uint8_t>::zeros(kH, kW, 3);
  auto u16 = Img<std::uint16_t>::zeros(kH, kW, 3);
  const auto v8 = samples(3, 255), v16 = samples(3, 65535);
  // Assumes each buffer holds kW * kH * 3 = 2553 values, the same count samples(3, ...) returns,
  // since one index walks all four.
  for (std::size_t i = 0; i < u8.data.size(); ++i) {
    u8.data[i] = static_cast<std::uint8_t>(v8[i]);
    u16.data[i] = static_cast<std::uint16_t>(v16[i]);
  }
  const struct {
    const char* format;
    const char* name;
    bool sixteen;
  } cases[] = {{"jpg", "engine.jpg", false}, {"png", "engine8.png", false}, {"png", "engine16.png", true},
               {"tif", "engine8.tif", false}, {"tif", "engine16.tif", true}, {"webp", "engine.webp", false}};
  for (const auto& c : cases) {
    // The same pattern at 8 or 16 bits, chosen per case.
    const ImageBuf image = c.sixteen ? ImageBuf(u16) : ImageBuf(u8);
    auto saved = image_source::save_image(image, g_root / c.format / c.name, 90);
    // save_image's own error text is what gets reported.
    if (!saved) fail(saved.error().text());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds FOLDER\n");
    return 2;
  }
  g_root = argv[1];
  // Every format folder exists before any writer opens a file in it.
  for (const char* format : {"jpg", "png", "tif", "webp"}) fs::create_directories(g_root / format);
  // A null handler silences libtiff warnings during the TIFF cases.
  TIFFSetWarningHandler(nullptr);
  jpeg_seeds();
  png_seeds();
  tiff_seeds();
  webp_seeds();
  engine_seeds();
  // Status 1 when any seed failed, checked only after every format has run; status 2 is kept for
  // bad usage.
  return g_failed == 0 ? 0 : 1;
}
