// Every filter, resampling, warp and colour step of the engine, done by
// OpenCV directly on engine images: the input is viewed in place and OpenCV
// writes into a freshly allocated engine buffer. Any OpenCV failure is a
// programming error naming the step.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <opencv2/core/mat.hpp>

#include "affine.hpp"
#include "mat.hpp"

namespace tessaplane_core::cv {

enum class Border : std::uint8_t { Reflect = 0, Reflect101 = 1, Constant = 2 };
enum class Interpolation : std::uint8_t { Linear = 0, Cubic = 1, Nearest = 2 };

using F32 = Img<float>;
using U8 = Img<std::uint8_t>;
using U16 = Img<std::uint16_t>;

// Whether OpenCV can view an image of rows x cols x channels: its dimensions
// are int, and a row is viewed as cols x channels samples. No step here can
// take or make a larger image, so the front ends refuse sizes beyond it.
constexpr bool viewable(std::size_t rows, std::size_t cols, std::size_t channels) noexcept {
  return rows <= INT_MAX && (channels == 0 || cols <= INT_MAX / channels);
}

F32 box_filter(const F32& image, std::size_t kw, std::size_t kh, Border border);
F32 sqr_box_filter(const F32& image, std::size_t kw, std::size_t kh, Border border);
// The same into `result`, whose storage is reused when large enough.
void sqr_box_filter_into(const F32& image, std::size_t kw, std::size_t kh, Border border,
                         F32& result);
F32 sep_filter(const F32& image, std::span<const float> kx, std::span<const float> ky,
               Border border);
// Rows [first, last) of the separable filter of an image, of which `block`
// holds block_rows whole rows (cols x channels floats each), written to `out`
// (last - first rows). The block must reach the image's edge, or reach past
// the band by at least half a kernel, on either side: OpenCV reads the rows
// around the band from the block and mirrors only where the block ends, so
// every band of an image comes out as the whole image's filter would.
void sep_filter_band(const float* block, std::size_t block_rows, std::size_t cols,
                     std::size_t channels, std::size_t first, std::size_t last,
                     std::span<const float> kx, std::span<const float> ky, Border border,
                     float* out);
// A len x 1 CV_32F header over the list; valid only while the list lives.
::cv::Mat kernel_mat(std::span<const float> kernel);
F32 filter_2d(const F32& image, const F32& kernel, Border border);
// The same into `result` (never the image itself), whose storage is reused
// when large enough: a buffer kept from call to call.
void filter_2d_into(const F32& image, const F32& kernel, Border border, F32& result);
F32 laplacian3(const F32& image);
F32 sobel(const F32& image, int dx, int dy, int ksize);
F32 gaussian_blur(const F32& image, std::size_t ksize, double sigma);
void gaussian_blur_into(const F32& image, std::size_t ksize, double sigma, F32& result);
U8 dilate_ellipse(const U8& image, std::size_t kw, std::size_t kh);
F32 resize_area(const F32& image, std::size_t width, std::size_t height);
U8 resize_area_u8(const U8& image, std::size_t width, std::size_t height);
F32 warp_affine(const F32& image, const Affine& m, std::size_t width, std::size_t height,
                Interpolation interpolation, Border border, bool inverse);
U8 warp_affine_u8(const U8& image, const Affine& m, std::size_t width, std::size_t height,
                  Interpolation interpolation, Border border);
U16 warp_affine_u16(const U16& image, const Affine& m, std::size_t width, std::size_t height,
                    Interpolation interpolation, Border border);
// The warps into `result` (never the image itself), whose storage is reused
// when large enough.
void warp_affine_into(const F32& image, const Affine& m, std::size_t width, std::size_t height,
                      Interpolation interpolation, Border border, bool inverse, F32& result);
void warp_affine_into(const U8& image, const Affine& m, std::size_t width, std::size_t height,
                      Interpolation interpolation, Border border, bool inverse, U8& result);
void warp_affine_into(const U16& image, const Affine& m, std::size_t width, std::size_t height,
                      Interpolation interpolation, Border border, bool inverse, U16& result);
U8 rgb_to_gray_u8(const U8& image);
U8 rgb_to_lab_l_u8(const U8& image);
// Builds OpenCV's Lab conversion tables, once per process (the first
// conversion would); a few tenths of a second that a caller may spend early,
// on another thread.
void prepare_lab_tables();
// The Lab lightness of `rows` whole rows of RGB pixels into `lightness` (one
// sample a pixel), with `lab` (3 samples a pixel) as the conversion's room.
// Each pixel converts on its own, so any part of an image gives that part of
// the whole image's lightness.
void lab_lightness_rows(const std::uint8_t* rgb, std::size_t rows, std::size_t cols,
                        std::uint8_t* lab, std::uint8_t* lightness);
F32 rgb_to_lab_l_f32(const U8& image);
U8 clahe(const U8& image, double clip_limit, std::size_t tiles_x, std::size_t tiles_y);
std::string opencv_version();

}  // namespace tessaplane_core::cv
