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

template <class T>
constexpr int depth_of();
template <>
constexpr int depth_of<std::uint8_t>() { return CV_8U; }
template <>
constexpr int depth_of<std::uint16_t>() { return CV_16U; }
template <>
constexpr int depth_of<float>() { return CV_32F; }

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
  std::size_t width = 0;
  if (__builtin_mul_overflow(img.cols, img.channels, &width) || img.rows > INT_MAX ||
      width > INT_MAX || img.channels > CV_CN_MAX || img.data.size() != img.rows * width) {
    programming_error(std::string(wrap_step) + ": image of " + std::to_string(img.rows) + "x" +
                      std::to_string(img.cols) + "x" + std::to_string(img.channels) +
                      " cannot be viewed");
  }
  ::cv::Mat flat = step(wrap_step, [&] {
    return ::cv::Mat(static_cast<int>(img.rows), static_cast<int>(width),
                     CV_MAKETYPE(depth_of<T>(), 1), const_cast<T*>(img.data.data()));
  });
  return step(reshape_step, [&] {
    return flat.reshape(static_cast<int>(img.channels), static_cast<int>(img.rows));
  });
}

// A zero-filled output image and its OpenCV view.
template <class T>
struct Output {
  Img<T> img;
  ::cv::Mat mat;

  Output(std::size_t rows, std::size_t cols, std::size_t channels)
      : Output(Img<T>{}, rows, cols, channels) {}

  // Writes into `reuse` when it already has the shape (a buffer kept from call
  // to call: OpenCV overwrites every sample), else into a new image.
  Output(Img<T>&& reuse, std::size_t rows, std::size_t cols, std::size_t channels) {
    std::size_t width = 0;
    if (__builtin_mul_overflow(cols, channels, &width) || rows > INT_MAX || width > INT_MAX) {
      programming_error("wrap destination: image of " + std::to_string(rows) + "x" +
                        std::to_string(cols) + "x" + std::to_string(channels) +
                        " cannot be viewed");
    }
    if (reuse.rows == rows && reuse.cols == cols && reuse.channels == channels &&
        reuse.data.size() == rows * width) {
      img = std::move(reuse);
    } else {
      img = Img<T>::zeros(rows, cols, channels);
    }
    mat = view(img, "wrap destination", "reshape destination");
  }

  // OpenCV silently reallocates an output whose size or type it did not
  // expect; the result would then be lost and the engine would return zeros.
  Img<T> take(const char* name) {
    if (mat.data != reinterpret_cast<const uchar*>(img.data.data()) ||
        static_cast<std::size_t>(mat.rows) != img.rows ||
        static_cast<std::size_t>(mat.cols) != img.cols ||
        static_cast<std::size_t>(mat.channels()) != img.channels) {
      programming_error(std::string(name) + ": OpenCV did not write into the output buffer");
    }
    mat.release();
    return std::move(img);
  }
};

int border_type(Border b) {
  switch (b) {
    case Border::Reflect: return ::cv::BORDER_REFLECT;
    case Border::Reflect101: return ::cv::BORDER_REFLECT_101;
    case Border::Constant: return ::cv::BORDER_CONSTANT;
  }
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

int to_int(std::size_t v, const char* name) {
  if (v > INT_MAX) programming_error(std::string(name) + ": size " + std::to_string(v) + " too large");
  return static_cast<int>(v);
}

template <class T>
Img<T> resize_impl(const Img<T>& image, std::size_t width, std::size_t height) {
  if (image.cols == width && image.rows == height) return image;
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<T> out(height, width, image.channels);
  step("resize", [&] {
    ::cv::resize(src, out.mat, ::cv::Size(to_int(width, "resize"), to_int(height, "resize")), 0.0,
                 0.0, ::cv::INTER_AREA);
  });
  return out.take("resize");
}

// A call's output written into a caller's buffer: never the input itself,
// whose storage the output would take over.
template <class T>
Img<T>&& reusable(const Img<T>& image, Img<T>& result) {
  if (&image == &result) programming_error("an output buffer cannot be its own input");
  return std::move(result);
}

template <class T>
Img<T> warp_into(const Img<T>& image, const Affine& m, std::size_t width, std::size_t height,
                 int flags, Border border, Img<T>&& reuse = {}) {
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<T> out(std::move(reuse), height, width, image.channels);
  ::cv::Mat matrix = step("warp matrix", [&] {
    ::cv::Mat w(2, 3, CV_32F, ::cv::Scalar(0));
    const auto v = m.values();
    for (int i = 0; i < 6; ++i) w.at<float>(i / 3, i % 3) = v[static_cast<std::size_t>(i)];
    return w;
  });
  step("warpAffine", [&] {
    ::cv::warpAffine(src, out.mat, matrix,
                     ::cv::Size(to_int(width, "warpAffine"), to_int(height, "warpAffine")), flags,
                     border_type(border), ::cv::Scalar::all(0));
  });
  return out.take("warpAffine");
}

}  // namespace

F32 box_filter(const F32& image, std::size_t kw, std::size_t kh, Border border) {
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<float> out(image.rows, image.cols, image.channels);
  step("boxFilter", [&] {
    ::cv::boxFilter(src, out.mat, CV_32F, ::cv::Size(to_int(kw, "boxFilter"), to_int(kh, "boxFilter")),
                    ::cv::Point(-1, -1), true, border_type(border));
  });
  return out.take("boxFilter");
}

F32 sqr_box_filter(const F32& image, std::size_t kw, std::size_t kh, Border border) {
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<float> out(image.rows, image.cols, image.channels);
  step("sqrBoxFilter", [&] {
    ::cv::sqrBoxFilter(src, out.mat, CV_32F,
                       ::cv::Size(to_int(kw, "sqrBoxFilter"), to_int(kh, "sqrBoxFilter")),
                       ::cv::Point(-1, -1), true, border_type(border));
  });
  return out.take("sqrBoxFilter");
}

::cv::Mat kernel_mat(std::span<const float> kernel) {
  return step("wrap kernel", [&] {
    return ::cv::Mat(to_int(kernel.size(), "wrap kernel"), 1, CV_32F,
                     const_cast<float*>(kernel.data()));
  });
}

F32 sep_filter(const F32& image, std::span<const float> kx, std::span<const float> ky,
               Border border) {
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<float> out(image.rows, image.cols, image.channels);
  ::cv::Mat mx = kernel_mat(kx);
  ::cv::Mat my = kernel_mat(ky);
  step("sepFilter2D", [&] {
    ::cv::sepFilter2D(src, out.mat, CV_32F, mx, my, ::cv::Point(-1, -1), 0.0, border_type(border));
  });
  return out.take("sepFilter2D");
}

F32 filter_2d(const F32& image, const F32& kernel, Border border) {
  F32 result;
  filter_2d_into(image, kernel, border, result);
  return result;
}

void filter_2d_into(const F32& image, const F32& kernel, Border border, F32& result) {
  if (kernel.channels != 1) programming_error("filter kernels are single channel");
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<float> out(reusable(image, result), image.rows, image.cols, image.channels);
  ::cv::Mat k = view(kernel, "wrap kernel", "wrap kernel");
  step("filter2D", [&] {
    ::cv::filter2D(src, out.mat, CV_32F, k, ::cv::Point(-1, -1), 0.0, border_type(border));
  });
  result = out.take("filter2D");
}

F32 laplacian3(const F32& image) {
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<float> out(image.rows, image.cols, image.channels);
  step("Laplacian", [&] {
    ::cv::Laplacian(src, out.mat, CV_32F, 3, 1.0, 0.0, ::cv::BORDER_REFLECT_101);
  });
  return out.take("Laplacian");
}

F32 sobel(const F32& image, int dx, int dy, int ksize) {
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<float> out(image.rows, image.cols, image.channels);
  step("Sobel", [&] {
    ::cv::Sobel(src, out.mat, CV_32F, dx, dy, ksize, 1.0, 0.0, ::cv::BORDER_REFLECT_101);
  });
  return out.take("Sobel");
}

F32 gaussian_blur(const F32& image, std::size_t ksize, double sigma) {
  if (ksize == 1) return image;
  F32 result;
  gaussian_blur_into(image, ksize, sigma, result);
  return result;
}

void gaussian_blur_into(const F32& image, std::size_t ksize, double sigma, F32& result) {
  Img<float>&& reuse = reusable(image, result);
  if (ksize == 1) {
    result = image;
    return;
  }
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<float> out(std::move(reuse), image.rows, image.cols, image.channels);
  step("GaussianBlur", [&] {
    const int k = to_int(ksize, "GaussianBlur");
    ::cv::GaussianBlur(src, out.mat, ::cv::Size(k, k), sigma, 0.0, ::cv::BORDER_REFLECT_101);
  });
  result = out.take("GaussianBlur");
}

U8 dilate_ellipse(const U8& image, std::size_t kw, std::size_t kh) {
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<std::uint8_t> out(image.rows, image.cols, image.channels);
  ::cv::Mat element = step("structuring element", [&] {
    return ::cv::getStructuringElement(
        ::cv::MORPH_ELLIPSE,
        ::cv::Size(to_int(kw, "structuring element"), to_int(kh, "structuring element")),
        ::cv::Point(-1, -1));
  });
  ::cv::Scalar border_value = step("border value", [] { return ::cv::morphologyDefaultBorderValue(); });
  step("dilate", [&] {
    ::cv::dilate(src, out.mat, element, ::cv::Point(-1, -1), 1, ::cv::BORDER_CONSTANT, border_value);
  });
  return out.take("dilate");
}

F32 resize_area(const F32& image, std::size_t width, std::size_t height) {
  return resize_impl(image, width, height);
}

U8 resize_area_u8(const U8& image, std::size_t width, std::size_t height) {
  return resize_impl(image, width, height);
}

F32 warp_affine(const F32& image, const Affine& m, std::size_t width, std::size_t height,
                Interpolation interpolation, Border border, bool inverse) {
  int flags = interpolation_flag(interpolation);
  if (inverse) flags |= ::cv::WARP_INVERSE_MAP;
  return warp_into(image, m, width, height, flags, border);
}

void warp_affine_into(const F32& image, const Affine& m, std::size_t width, std::size_t height,
                      Interpolation interpolation, Border border, bool inverse, F32& result) {
  int flags = interpolation_flag(interpolation);
  if (inverse) flags |= ::cv::WARP_INVERSE_MAP;
  result = warp_into(image, m, width, height, flags, border, reusable(image, result));
}

void warp_affine_into(const U8& image, const Affine& m, std::size_t width, std::size_t height,
                      Interpolation interpolation, Border border, bool inverse, U8& result) {
  int flags = interpolation_flag(interpolation);
  if (inverse) flags |= ::cv::WARP_INVERSE_MAP;
  result = warp_into(image, m, width, height, flags, border, reusable(image, result));
}

U8 warp_affine_u8(const U8& image, const Affine& m, std::size_t width, std::size_t height,
                  Interpolation interpolation, Border border) {
  return warp_into(image, m, width, height, interpolation_flag(interpolation), border);
}

U16 warp_affine_u16(const U16& image, const Affine& m, std::size_t width, std::size_t height,
                    Interpolation interpolation, Border border) {
  return warp_into(image, m, width, height, interpolation_flag(interpolation), border);
}

U8 rgb_to_gray_u8(const U8& image) {
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<std::uint8_t> out(image.rows, image.cols, 1);
  step("cvtColor gray", [&] { ::cv::cvtColor(src, out.mat, ::cv::COLOR_RGB2GRAY, 0); });
  return out.take("cvtColor gray");
}

U8 rgb_to_lab_l_u8(const U8& image) {
  // OpenCV builds its Lab conversion tables lazily on first use without a
  // lock: threads converting their first frames at the same time race on them
  // (each builds its own and all but one are leaked). Build them once, alone.
  static std::once_flag tables;
  std::call_once(tables, [] {
    ::cv::Mat one(1, 1, CV_8UC3, ::cv::Scalar::all(0));
    ::cv::Mat out;
    step("cvtColor Lab", [&] { ::cv::cvtColor(one, out, ::cv::COLOR_RGB2Lab, 0); });
  });
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<std::uint8_t> lab(image.rows, image.cols, 3);
  step("cvtColor Lab", [&] { ::cv::cvtColor(src, lab.mat, ::cv::COLOR_RGB2Lab, 0); });
  U8 full = lab.take("cvtColor Lab");
  U8 out = U8::zeros(image.rows, image.cols, 1);
  const std::size_t n = out.data.size();
  for (std::size_t i = 0; i < n; ++i) out.data[i] = full.data[i * 3];
  return out;
}

F32 rgb_to_lab_l_f32(const U8& image) {
  U8 l = rgb_to_lab_l_u8(image);
  F32 out = F32::zeros(l.rows, l.cols, 1);
  for (std::size_t i = 0; i < l.data.size(); ++i) out.data[i] = static_cast<float>(l.data[i]);
  return out;
}

U8 clahe(const U8& image, double clip_limit, std::size_t tiles_x, std::size_t tiles_y) {
  ::cv::Mat src = view(image, "wrap buffer", "reshape channels");
  Output<std::uint8_t> out(image.rows, image.cols, image.channels);
  ::cv::Ptr<::cv::CLAHE> c = step("createCLAHE", [&] {
    return ::cv::createCLAHE(clip_limit, ::cv::Size(to_int(tiles_x, "createCLAHE"),
                                                    to_int(tiles_y, "createCLAHE")));
  });
  step("CLAHE apply", [&] { c->apply(src, out.mat); });
  return out.take("CLAHE apply");
}

std::string opencv_version() {
  try {
    return ::cv::getVersionString();
  } catch (...) {
    return "unknown";
  }
}

}  // namespace tessaplane_core::cv
