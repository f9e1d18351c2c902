/*
 * Runs OpenCV operations directly on the engine's Img buffers. An input is wrapped as a cv::Mat
 * over its own samples, without a copy, by view. An output is shaped by Output before the call and
 * checked afterwards to make sure OpenCV wrote into it rather than into a fresh allocation. Every
 * OpenCV call goes through step, so an OpenCV exception becomes a programming_error that names the
 * call. Filters pass through same_size_into and warps through warp_into; both refuse an output
 * that is the input object itself. Lab conversions depend on prepare_lab_tables having run once
 * before threads convert at the same time.
 */
#include "cv.hpp"

#include <climits>
#include <mutex>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace tessaplane_core::cv {

namespace {

// Maps a sample type to its OpenCV depth. Only uint8, uint16 and float have definitions, so
// wrapping an Img of any other sample type cannot be built.
template <class T>
constexpr int depth_of();
template <>
constexpr int depth_of<std::uint8_t>() { return CV_8U; }
template <>
constexpr int depth_of<std::uint16_t>() { return CV_16U; }
template <>
constexpr int depth_of<float>() { return CV_32F; }

// decltype(auto) passes on whatever f returns, including void. Only cv::Exception is turned into
// programming_error, with the step name as a prefix; any other exception, such as std::bad_alloc,
// propagates unchanged.
template <class F>
decltype(auto) step(const char* name, F&& f) {
  try {
    return f();
  } catch (const ::cv::Exception& e) {
    programming_error(std::string(name) + ": " + e.what());
  }
}

// rows x (cols x channels) elements over the buffer, reshaped to `channels`
// channels. OpenCV dimensions are int, so larger images cannot be viewed.
template <class T>
::cv::Mat view(const Img<T>& img, const char* wrap_step, const char* reshape_step) {
  const std::size_t width = img.cols * img.channels;  // cannot wrap once viewable
  // The buffer must hold exactly rows × cols × channels samples. For example, a 100×200×3 image
  // needs 60000 samples. It is first wrapped as 100 rows of 600 single-channel samples and then
  // reshaped into 100 rows of 200 three-channel pixels.
  if (!viewable(img.rows, img.cols, img.channels) || img.channels > CV_CN_MAX ||
      img.data.size() != img.rows * width) {
    programming_error(std::string(wrap_step) + ": image of " + std::to_string(img.rows) + "x" +
                      std::to_string(img.cols) + "x" + std::to_string(img.channels) +
                      " cannot be viewed");
  }
  ::cv::Mat flat = step(wrap_step, [&] {
    // The Mat borrows the buffer and does not own it, so it must not outlive img. The const_cast
    // exists only because the Mat constructor takes a non-const pointer; inputs are only read
    // through it.
    return ::cv::Mat(static_cast<int>(img.rows), static_cast<int>(width),
                     CV_MAKETYPE(depth_of<T>(), 1), const_cast<T*>(img.data.data()));
  });
  return step(reshape_step, [&] {
    // reshape reinterprets the same memory with a different channel count; no samples are copied
    // or moved.
    return flat.reshape(static_cast<int>(img.channels), static_cast<int>(img.rows));
  });
}

// The output image of a call, given the shape OpenCV will produce, and its
// OpenCV view. OpenCV writes every sample, so the buffer is not cleared
// first; a buffer the caller reuses keeps its storage when large enough.
template <class T>
struct Output {
  // A reference to the caller's image, so the Output must not outlive it. check compares mat
  // against this buffer.
  Img<T>& img;
  ::cv::Mat mat;

  Output(Img<T>& target, std::size_t rows, std::size_t cols, std::size_t channels) : img(target) {
    // The shape is checked before the buffer is reshaped, so an unviewable shape is refused before
    // the caller's buffer is touched.
    if (!viewable(rows, cols, channels)) {
      programming_error("wrap destination: image of " + std::to_string(rows) + "x" +
                        std::to_string(cols) + "x" + std::to_string(channels) +
                        " cannot be viewed");
    }
    img.reshape_for_overwrite(rows, cols, channels);
    mat = view(img, "wrap destination", "reshape destination");
  }

  // OpenCV silently reallocates an output whose size or type it did not
  // expect; the result would then be lost and the engine would return
  // whatever the buffer held.
  void check(const char* name) {
    // OpenCV's create() replaces a destination whose size or type differs from what it produces. A
    // moved data pointer or a changed shape is therefore the sign that the result went elsewhere.
    if (mat.data != reinterpret_cast<const uchar*>(img.data.data()) ||
        static_cast<std::size_t>(mat.rows) != img.rows ||
        static_cast<std::size_t>(mat.cols) != img.cols ||
        static_cast<std::size_t>(mat.channels()) != img.channels) {
      programming_error(std::string(name) + ": OpenCV did not write into the output buffer");
    }
    // The Mat never owned the wrapped samples, so release only drops the header and leaves img as
    // the sole holder of the pixels.
    mat.release();
  }
};

int border_type(Border b) {
  switch (b) {
    case Border::Reflect: return ::cv::BORDER_REFLECT;
    case Border::Reflect101: return ::cv::BORDER_REFLECT_101;
    case Border::Constant: return ::cv::BORDER_CONSTANT;
  }
  // Reached only when a Border value matches none of the named enumerators.
  programming_error("unknown border");
}

int interpolation_flag(Interpolation i) {
  switch (i) {
    case Interpolation::Linear: return ::cv::INTER_LINEAR;
    case Interpolation::Cubic: return ::cv::INTER_CUBIC;
    case Interpolation::Nearest: return ::cv::INTER_NEAREST;
  }
  programming_error("unknown interpolation");
}

// OpenCV sizes are int, so any extent above INT_MAX is refused rather than truncated.
int to_int(std::size_t v, const char* name) {
  if (v > INT_MAX) programming_error(std::string(name) + ": size " + std::to_string(v) + " too large");
  return static_cast<int>(v);
}

template <class T>
Img<T> resize_impl(const Img<T>& image, std::size_t width, std::size_t height) {
  // At the same size, the input is returned as a copy and OpenCV is not called. Otherwise
  // INTER_AREA averages the source pixels that each output pixel covers.
  if (image.cols == width && image.rows == height) return image;
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Img<T> result;
  Output<T> out(result, height, width, image.channels);
  step("resize", [&] {
    ::cv::resize(src, out.mat, ::cv::Size(to_int(width, "resize"), to_int(height, "resize")), 0.0,
                 0.0, ::cv::INTER_AREA);
  });
  out.check("resize");
  return result;
}

// A call's output written into a caller's buffer: never the input itself,
// which OpenCV would overwrite while still reading it.
template <class T>
void distinct(const Img<T>& image, const Img<T>& result) {
  // Only the two objects' addresses are compared.
  if (&image == &result) programming_error("an output buffer cannot be its own input");
}

template <class T>
void warp_into(const Img<T>& image, const Affine& m, std::size_t width, std::size_t height,
               int flags, Border border, Img<T>& result) {
  distinct(image, result);
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<T> out(result, height, width, image.channels);
  ::cv::Mat matrix = step("warp matrix", [&] {
    ::cv::Mat w(2, 3, CV_32F, ::cv::Scalar(0));
    const auto v = m.values();
    for (int i = 0; i < 6; ++i) w.at<float>(i / 3, i % 3) = v[static_cast<std::size_t>(i)];
    return w;
  });
  // The zero fill colour matters only for Border::Constant, where pixels mapped from outside the
  // source come out black.
  step("warpAffine", [&] {
    ::cv::warpAffine(src, out.mat, matrix,
                     ::cv::Size(to_int(width, "warpAffine"), to_int(height, "warpAffine")), flags,
                     border_type(border), ::cv::Scalar::all(0));
  });
  out.check("warpAffine");
}

template <class T>
Img<T> warp_new(const Img<T>& image, const Affine& m, std::size_t width, std::size_t height,
                int flags, Border border) {
  Img<T> result;
  warp_into(image, m, width, height, flags, border, result);
  return result;
}

// A same-size filter of `image` by `call`(src, dst), into `result`.
template <class T, class Call>
void same_size_into(const Img<T>& image, const char* name, Img<T>& result, Call&& call) {
  distinct(image, result);
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<T> out(result, image.rows, image.cols, image.channels);
  // The call gets the source and the prepared destination. It must write into dst at the same size
  // and type, or check will refuse the result.
  step(name, [&] { call(src, out.mat); });
  out.check(name);
}

template <class T, class Call>
Img<T> same_size(const Img<T>& image, const char* name, Call&& call) {
  Img<T> result;
  same_size_into(image, name, result, std::forward<Call>(call));
  return result;
}

}  // namespace

// OpenCV builds its Lab conversion tables lazily on first use without a
// lock: threads converting their first frames at the same time race on them
// (each builds its own and all but one are leaked). Build them once, alone.
void prepare_lab_tables() {
  // call_once makes concurrent callers wait until the first has finished. Converting a single
  // black pixel is enough to make OpenCV build its tables.
  static std::once_flag tables;
  std::call_once(tables, [] {
    ::cv::Mat one(1, 1, CV_8UC3, ::cv::Scalar::all(0));
    ::cv::Mat out;
    step("cvtColor Lab", [&] { ::cv::cvtColor(one, out, ::cv::COLOR_RGB2Lab, 0); });
  });
}

F32 box_filter(const F32& image, std::size_t kw, std::size_t kh, Border border) {
  // With normalize set to true, each output sample is the mean of the kw × kh window centred on
  // it, not the sum.
  return same_size(image, "boxFilter", [&](const ::cv::Mat& src, ::cv::Mat& dst) {
    ::cv::boxFilter(src, dst, CV_32F, ::cv::Size(to_int(kw, "boxFilter"), to_int(kh, "boxFilter")),
                    ::cv::Point(-1, -1), true, border_type(border));
  });
}

void sqr_box_filter_into(const F32& image, std::size_t kw, std::size_t kh, Border border,
                         F32& result) {
  // Each output sample is the mean of the squared samples in the kw × kh window, also normalized.
  same_size_into(image, "sqrBoxFilter", result, [&](const ::cv::Mat& src, ::cv::Mat& dst) {
    ::cv::sqrBoxFilter(src, dst, CV_32F,
                       ::cv::Size(to_int(kw, "sqrBoxFilter"), to_int(kh, "sqrBoxFilter")),
                       ::cv::Point(-1, -1), true, border_type(border));
  });
}

F32 sqr_box_filter(const F32& image, std::size_t kw, std::size_t kh, Border border) {
  F32 result;
  sqr_box_filter_into(image, kw, kh, border, result);
  return result;
}

::cv::Mat kernel_mat(std::span<const float> kernel) {
  // The kernel is wrapped, uncopied, as a column of floats, so the span must stay alive for as
  // long as the Mat is used.
  return step("wrap kernel", [&] {
    return ::cv::Mat(to_int(kernel.size(), "wrap kernel"), 1, CV_32F,
                     const_cast<float*>(kernel.data()));
  });
}

void sep_filter_band(const float* block, std::size_t block_rows, std::size_t cols,
                     std::size_t channels, std::size_t first, std::size_t last,
                     std::span<const float> kx, std::span<const float> ky, Border border,
                     float* out) {
  // first == last passes this check, which gives a band with no rows. last may equal block_rows
  // because the range is half-open.
  if (!viewable(block_rows, cols, channels) || channels > CV_CN_MAX || channels == 0 ||
      first > last || last > block_rows) {
    programming_error("wrap buffer: band " + std::to_string(first) + ".." + std::to_string(last) +
                      " of " + std::to_string(block_rows) + "x" + std::to_string(cols) + "x" +
                      std::to_string(channels) + " cannot be viewed");
  }
  // The type keeps the channel count; for example, 3 channels become CV_32FC3.
  const int type = CV_MAKETYPE(CV_32F, static_cast<int>(channels));
  // The band is a part of the block, not an image of its own: OpenCV reads
  // the rows around it from the block and applies the border only where the
  // block ends.
  ::cv::Mat src = step("wrap buffer", [&] {
    // rowRange selects rows first to last − 1 inside the block. For example, in a 100-row block
    // with the band 40..60, filtering row 40 reads rows above it from the block itself. The border
    // rule applies only at rows 0 and 99.
    return ::cv::Mat(static_cast<int>(block_rows), static_cast<int>(cols), type,
                     const_cast<float*>(block))
        .rowRange(static_cast<int>(first), static_cast<int>(last));
  });
  ::cv::Mat dst = step("wrap destination", [&] {
    // out must hold (last − first) × cols × channels floats, packed contiguously.
    return ::cv::Mat(static_cast<int>(last - first), static_cast<int>(cols), type, out);
  });
  ::cv::Mat mx = kernel_mat(kx);
  ::cv::Mat my = kernel_mat(ky);
  step("sepFilter2D", [&] {
    ::cv::sepFilter2D(src, dst, CV_32F, mx, my, ::cv::Point(-1, -1), 0.0, border_type(border));
  });
  // Only the pointer is compared here, because dst was built with exactly the shape sepFilter2D
  // produces.
  if (dst.data != reinterpret_cast<const uchar*>(out)) {
    programming_error("sepFilter2D: OpenCV did not write into the output buffer");
  }
}

F32 sep_filter(const F32& image, std::span<const float> kx, std::span<const float> ky,
               Border border) {
  (void)view(image, "wrap buffer", "reshape channels");
  // The view call above serves only to validate the image. The result buffer is left
  // uninitialized, because filtering the band over all rows writes every sample.
  F32 result = F32::for_overwrite(image.rows, image.cols, image.channels);
  sep_filter_band(image.data.data(), image.rows, image.cols, image.channels, 0, image.rows, kx, ky,
                  border, result.data.data());
  return result;
}

F32 filter_2d(const F32& image, const F32& kernel, Border border) {
  F32 result;
  filter_2d_into(image, kernel, border, result);
  return result;
}

void filter_2d_into(const F32& image, const F32& kernel, Border border, F32& result) {
  // The kernel is viewed as a plain 2-D float matrix, so it must have a single channel.
  if (kernel.channels != 1) programming_error("filter kernels are single channel");
  ::cv::Mat k = view(kernel, "wrap kernel", "wrap kernel");
  same_size_into(image, "filter2D", result, [&](const ::cv::Mat& src, ::cv::Mat& dst) {
    ::cv::filter2D(src, dst, CV_32F, k, ::cv::Point(-1, -1), 0.0, border_type(border));
  });
}

F32 laplacian3(const F32& image) {
  return same_size(image, "Laplacian", [&](const ::cv::Mat& src, ::cv::Mat& dst) {
    ::cv::Laplacian(src, dst, CV_32F, 3, 1.0, 0.0, ::cv::BORDER_REFLECT_101);
  });
}

F32 sobel(const F32& image, int dx, int dy, int ksize) {
  return same_size(image, "Sobel", [&](const ::cv::Mat& src, ::cv::Mat& dst) {
    ::cv::Sobel(src, dst, CV_32F, dx, dy, ksize, 1.0, 0.0, ::cv::BORDER_REFLECT_101);
  });
}

F32 gaussian_blur(const F32& image, std::size_t ksize, double sigma) {
  F32 result;
  gaussian_blur_into(image, ksize, sigma, result);
  return result;
}

void gaussian_blur_into(const F32& image, std::size_t ksize, double sigma, F32& result) {
  // A kernel size of 1 is the identity, so the input is copied instead of calling OpenCV. The
  // distinct check still refuses self-output here, just as the filtered path does.
  if (ksize == 1) {
    distinct(image, result);
    result = image;
    return;
  }
  same_size_into(image, "GaussianBlur", result, [&](const ::cv::Mat& src, ::cv::Mat& dst) {
    // A vertical sigma of 0 tells OpenCV to use the horizontal sigma in both directions.
    const int k = to_int(ksize, "GaussianBlur");
    ::cv::GaussianBlur(src, dst, ::cv::Size(k, k), sigma, 0.0, ::cv::BORDER_REFLECT_101);
  });
}

U8 dilate_ellipse(const U8& image, std::size_t kw, std::size_t kh) {
  ::cv::Mat element = step("structuring element", [&] {
    return ::cv::getStructuringElement(
        ::cv::MORPH_ELLIPSE,
        ::cv::Size(to_int(kw, "structuring element"), to_int(kh, "structuring element")),
        ::cv::Point(-1, -1));
  });
  ::cv::Scalar border_value = step("border value", [] { return ::cv::morphologyDefaultBorderValue(); });
  return same_size(image, "dilate", [&](const ::cv::Mat& src, ::cv::Mat& dst) {
    ::cv::dilate(src, dst, element, ::cv::Point(-1, -1), 1, ::cv::BORDER_CONSTANT, border_value);
  });
}

F32 resize_area(const F32& image, std::size_t width, std::size_t height) {
  return resize_impl(image, width, height);
}

U8 resize_area_u8(const U8& image, std::size_t width, std::size_t height) {
  return resize_impl(image, width, height);
}

// WARP_INVERSE_MAP makes OpenCV treat m as mapping output coordinates to input coordinates.
// Without it, OpenCV inverts m itself.
static int warp_flags(Interpolation interpolation, bool inverse) {
  return interpolation_flag(interpolation) | (inverse ? ::cv::WARP_INVERSE_MAP : 0);
}

F32 warp_affine(const F32& image, const Affine& m, std::size_t width, std::size_t height,
                Interpolation interpolation, Border border, bool inverse) {
  return warp_new(image, m, width, height, warp_flags(interpolation, inverse), border);
}

// The 8-bit and 16-bit versions never set the inverse flag, so their m always maps input
// coordinates to output coordinates.
U8 warp_affine_u8(const U8& image, const Affine& m, std::size_t width, std::size_t height,
                  Interpolation interpolation, Border border) {
  return warp_new(image, m, width, height, interpolation_flag(interpolation), border);
}

U16 warp_affine_u16(const U16& image, const Affine& m, std::size_t width, std::size_t height,
                    Interpolation interpolation, Border border) {
  return warp_new(image, m, width, height, interpolation_flag(interpolation), border);
}

void warp_affine_into(const F32& image, const Affine& m, std::size_t width, std::size_t height,
                      Interpolation interpolation, Border border, bool inverse, F32& result) {
  warp_into(image, m, width, height, warp_flags(interpolation, inverse), border, result);
}

void warp_affine_into(const U8& image, const Affine& m, std::size_t width, std::size_t height,
                      Interpolation interpolation, Border border, bool inverse, U8& result) {
  warp_into(image, m, width, height, warp_flags(interpolation, inverse), border, result);
}

void warp_affine_into(const U16& image, const Affine& m, std::size_t width, std::size_t height,
                      Interpolation interpolation, Border border, bool inverse, U16& result) {
  warp_into(image, m, width, height, warp_flags(interpolation, inverse), border, result);
}

U8 rgb_to_gray_u8(const U8& image) {
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  U8 result;
  Output<std::uint8_t> out(result, image.rows, image.cols, 1);
  step("cvtColor gray", [&] { ::cv::cvtColor(src, out.mat, ::cv::COLOR_RGB2GRAY, 0); });
  out.check("cvtColor gray");
  return result;
}

void lab_lightness_rows(const std::uint8_t* rgb, std::size_t rows, std::size_t cols,
                        std::uint8_t* lab, std::uint8_t* lightness) {
  if (!viewable(rows, cols, 3)) {
    programming_error("wrap buffer: image of " + std::to_string(rows) + "x" +
                      std::to_string(cols) + "x3 cannot be viewed");
  }
  // Preparing the tables here means callers converting rows on several threads need not remember
  // to do it themselves.
  prepare_lab_tables();
  const int r = static_cast<int>(rows), c = static_cast<int>(cols);
  ::cv::Mat src = step("wrap buffer", [&] {
    return ::cv::Mat(r, c, CV_8UC3, const_cast<std::uint8_t*>(rgb));
  });
  ::cv::Mat dst = step("wrap destination", [&] { return ::cv::Mat(r, c, CV_8UC3, lab); });
  step("cvtColor Lab", [&] { ::cv::cvtColor(src, dst, ::cv::COLOR_RGB2Lab, 0); });
  if (dst.data != lab) programming_error("cvtColor Lab: OpenCV did not write into the output buffer");
  const std::size_t n = rows * cols;
  // L is the first value of each Lab triple, so pixel i's lightness sits at lab[3i]. For 8-bit
  // data, OpenCV scales L from 0..100 to 0..255.
  for (std::size_t i = 0; i < n; ++i) lightness[i] = lab[i * 3];
}

U8 rgb_to_lab_l_u8(const U8& image) {
  (void)view(image, "wrap buffer", "reshape channels");
  if (image.channels != 3) programming_error("cvtColor Lab: the image is not RGB");
  // The full Lab image is only a scratch buffer; after the L channel is extracted, it is dropped.
  U8 lab = U8::for_overwrite(image.rows, image.cols, 3);
  U8 out = U8::for_overwrite(image.rows, image.cols, 1);
  lab_lightness_rows(image.data.data(), image.rows, image.cols, lab.data.data(), out.data.data());
  return out;
}

F32 rgb_to_lab_l_f32(const U8& image) {
  U8 l = rgb_to_lab_l_u8(image);
  F32 out = F32::for_overwrite(l.rows, l.cols, 1);
  // The 0..255 values are converted to float without rescaling.
  for (std::size_t i = 0; i < l.data.size(); ++i) out.data[i] = static_cast<float>(l.data[i]);
  return out;
}

U8 clahe(const U8& image, double clip_limit, std::size_t tiles_x, std::size_t tiles_y) {
  ::cv::Ptr<::cv::CLAHE> c = step("createCLAHE", [&] {
    // The tile grid is given as tiles_x × tiles_y. clip_limit limits how much contrast each tile's
    // equalization may add.
    return ::cv::createCLAHE(clip_limit, ::cv::Size(to_int(tiles_x, "createCLAHE"),
                                                    to_int(tiles_y, "createCLAHE")));
  });
  // OpenCV's CLAHE takes only single-channel 8-bit or 16-bit images; anything else throws, and
  // step reports that throw as a programming_error.
  return same_size(image, "CLAHE apply", [&](const ::cv::Mat& src, ::cv::Mat& dst) { c->apply(src, dst); });
}

std::string opencv_version() {
  // Any exception is caught here, so a version query never propagates an error; it returns
  // "unknown" instead.
  try {
    return ::cv::getVersionString();
  } catch (...) {
    return "unknown";
  }
}

}  // namespace tessaplane_core::cv
