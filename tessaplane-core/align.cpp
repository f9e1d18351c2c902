#include "align.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>

#include "cv.hpp"
#include "ecc.hpp"
#include "fft.hpp"
#include "pool.hpp"

namespace tessaplane_core::align {

namespace {

using U8 = Img<std::uint8_t>;
using F32 = Img<float>;

// Loads a frame at the working size as 8-bit gray. A file that `hand_over`
// wants is decoded on its own first and its decode passed on there; the
// gray is then made from that decode, as from the file.
Result<U8> load_gray(const Source& source, std::size_t width, std::size_t height,
                     image_source::DecodedFiles* hand_over) {
  if (const image_source::Path* file = source.file(); file && hand_over && hand_over->wants(*file)) {
    auto image = image_source::load_file(*file);
    if (!image) return Error(std::move(image).error());
    auto decoded = std::make_shared<const ImageBuf>(std::move(image).value());
    Result<U8> gray = load_gray(Source::array(decoded), width, height, nullptr);
    hand_over->offer(*file, std::move(decoded));
    return gray;
  }
  U8 storage;
  auto rgb = image_source::u8_at(source, width, height, storage);
  if (!rgb) return Error(std::move(rgb).error());
  return cv::rgb_to_gray_u8(**rgb);
}

// One frame of a pair as its registration reads it: its mask and scale, its
// ECC input under the first attempt's pre-filter, and that input under any
// other pre-filter, for the rare second attempt.
struct Side {
  const U8& mask;
  double scale;
  const F32& first;
  std::function<F32(std::size_t gauss_size)> filtered;
};

Side side_of(const Prepared& p, const F32& first) {
  return Side{p.mask, p.scale, first,
              [&p](std::size_t gauss_size) { return cv::gaussian_blur(p.image, gauss_size, 0.0); }};
}

// One ECC attempt on frames already through the attempt's pre-filter.
std::optional<Affine> attempt(const Side& a, const F32& a_filtered, const Side& b,
                              const F32& b_filtered, Affine& seed, const EccParams& params,
                              ecc::Workspace& ws) {
  const std::optional<U8> mask = focus::combine_masks(a.mask, b.mask);
  const float s = static_cast<float>(a.scale);
  // Area reduction puts full-size pixel centre x at s x + o in the reduced
  // frame, so a warp's translation changes by (I - A)(o, o) besides the
  // factor s: zero for a pure translation such as the seed, but not for the
  // scale and rotation the solver finds.
  const float o = (s - 1.0f) / 2.0f;
  if (a.scale != 1.0) {
    seed.tx = seed.tx * s + o * (1.0f - seed.a - seed.b);
    seed.ty = seed.ty * s + o * (1.0f - seed.c - seed.d);
  }
  // b is the template: the warp found maps b's coordinates to a's.
  auto found = ecc::find_transform_ecc_filtered(b_filtered, a_filtered, seed,
                                                params.max_iterations, params.epsilon,
                                                mask ? &*mask : nullptr, params.gauss_size, ws);
  if (!found) return std::nullopt;
  Affine w = found->warp;
  w.tx = (w.tx - o * (1.0f - w.a - w.b)) / s;
  w.ty = (w.ty - o * (1.0f - w.c - w.d)) / s;
  return w;
}

// Phase-correlation seed, up to two ECC attempts, acceptance test. `shift` is
// the phase-correlation translation of b onto a, `maxdim` the long side of the
// working size. A registration given up through `ws` makes no second attempt.
std::pair<Affine, bool> register_pair(std::pair<double, double> shift, std::size_t maxdim,
                                      const Side& a, const Side& b, ecc::Workspace& ws) {
  const float tx = static_cast<float>(shift.first);
  const float ty = static_cast<float>(shift.second);
  Affine seed = Affine::translation(tx, ty);
  std::optional<Affine> w = attempt(a, a.first, b, b.first, seed, kFirstAttempt, ws);
  if (!w && !ws.given_up()) {
    // The first attempt rescaled its seed; the retry starts from the original.
    Affine fresh = Affine::translation(tx, ty);
    const F32 a_filtered = a.filtered(kSecondAttempt.gauss_size);
    const F32 b_filtered = b.filtered(kSecondAttempt.gauss_size);
    w = attempt(a, a_filtered, b, b_filtered, fresh, kSecondAttempt, ws);
  }
  if (!w || !passes_acceptance(*w, tx, ty, maxdim)) return {Affine::identity(), false};
  return {*w, true};
}

std::string joined(std::string_view label, std::string_view rest) {
  std::string s(label);
  s += rest;
  return s;
}

}  // namespace

// ---- pair registration --------------------------------------------------

std::optional<Affine> ecc_align(const Prepared& a, const Prepared& b, Affine& seed,
                                const EccParams& params) {
  const F32 a_filtered = cv::gaussian_blur(a.image, params.gauss_size, 0.0);
  const F32 b_filtered = cv::gaussian_blur(b.image, params.gauss_size, 0.0);
  ecc::Workspace ws;
  return attempt(side_of(a, a_filtered), a_filtered, side_of(b, b_filtered), b_filtered, seed,
                 params, ws);
}

bool passes_acceptance(const Affine& w, float seed_tx, float seed_ty, std::size_t maxdim) {
  const double t =
      std::hypot(static_cast<double>(w.tx - seed_tx), static_cast<double>(w.ty - seed_ty));
  const double da = static_cast<double>(w.a) - 1.0;
  const double db = static_cast<double>(w.b);
  const double dc = static_cast<double>(w.c);
  const double dd = static_cast<double>(w.d) - 1.0;
  const double lin = std::sqrt(da * da + db * db + dc * dc + dd * dd);
  // Written as "both within bounds" so that NaN fails.
  return t <= 0.15 * static_cast<double>(maxdim) && lin <= 0.02;
}

std::pair<Affine, bool> run_ecc(const Img<std::uint8_t>& a_gray, const Img<std::uint8_t>& b_gray,
                                const Prepared& a, const Prepared& b) {
  const auto shift = focus::phase_correlation_translation(a_gray, b_gray, kPhaseCorrelationSide);
  const F32 a_first = cv::gaussian_blur(a.image, kFirstAttempt.gauss_size, 0.0);
  const F32 b_first = cv::gaussian_blur(b.image, kFirstAttempt.gauss_size, 0.0);
  ecc::Workspace ws;
  return register_pair(shift, std::max(a_gray.rows, a_gray.cols), side_of(a, a_first),
                       side_of(b, b_first), ws);
}

bool is_negligible(const Affine& w, float min_shift) {
  const float shift = std::sqrt(w.tx * w.tx + w.ty * w.ty);
  return shift < min_shift && std::abs(w.a - 1.0f) <= 0.001f && std::abs(w.b) <= 0.001f &&
         std::abs(w.c) <= 0.001f && std::abs(w.d - 1.0f) <= 0.001f;
}

// ---- progress texts -----------------------------------------------------

std::string frame_label(std::size_t index) { return "Image " + std::to_string(index + 1); }

std::string rotation_message(std::string_view label, const Affine& w) {
  const double degrees =
      std::atan2(static_cast<double>(w.c), static_cast<double>(w.a)) * 57.29577951308232;
  return joined(label, ": rotation " + hooks::fixed(degrees, 2, true) + "\u00B0  shift (" +
                           hooks::fixed(w.ty, 1, true) + ", " + hooks::fixed(w.tx, 1, true) +
                           ") px");
}

std::string not_converged_identity_message(std::string_view label) {
  return joined(label, ": ECC did not converge \u2014 using identity");
}

std::string not_converged_previous_message(std::string_view label) {
  return joined(label, ": ECC did not converge \u2014 using previous transform");
}

std::string negligible_message(std::string_view label) {
  return joined(label, ": transform negligible \u2014 skipped");
}

// ---- the driver ---------------------------------------------------------

namespace {

// What registration needs of a frame, made once however many pairs it takes
// part in: the spectrum of its phase-correlation copy, its ECC input kept as
// bytes, and that input under the first attempt's pre-filter. The full-size
// gray frame is not kept.
struct Frame {
  focus::CorrelationSpectrum correlation;
  focus::PreparedBytes prepared;
  F32 first;
};

// The pair registrations of one stack, run on the pool while the calling
// thread reports them in order. The frames are prepared first, those the
// earliest pairs need first; then the pairs are registered in report order,
// each as soon as a worker is free and its two frames are ready. Each worker
// keeps one set of registration buffers for all its pairs. Once cancelled,
// no frame or pair is begun and the registrations in flight give up, so that
// a stop request is not held up by the rest of the stage.
class Registrar {
 public:
  // What a wait of the calling thread ended with.
  enum class Waited : std::uint8_t { Ready, Lost, Stopped };

  Registrar(std::span<const Source> sources, std::size_t width, std::size_t height,
            std::size_t reference, bool global)
      : sources_(sources),
        width_(width),
        height_(height),
        maxdim_(std::max(width, height)),
        frames_(sources.size()) {
    const std::size_t n = sources.size();
    // (a, b) registers b onto a. Chained: the frames after the reference,
    // outwards, then the frames before it.
    if (global) {
      for (std::size_t i = 0; i < n; ++i) {
        if (i != reference) pairs_.emplace_back(reference, i);
      }
    } else {
      for (std::size_t c = reference; c + 1 < n; ++c) pairs_.emplace_back(c, c + 1);
      for (std::size_t c = reference; c > 0; --c) pairs_.emplace_back(c, c - 1);
    }
    order_.push_back(reference);
    for (const auto& [a, b] : pairs_) order_.push_back(b);
    results_.resize(pairs_.size());
  }

  std::size_t pair_count() const noexcept { return pairs_.size(); }
  std::pair<std::size_t, std::size_t> pair(std::size_t k) const { return pairs_[k]; }

  // Sets the ECC working size cap, before any worker starts.
  void set_cap(std::size_t cap) noexcept { cap_ = cap; }
  // Where decoded files go on to the fusion, before any worker starts.
  void set_hand_over(image_source::DecodedFiles* hand_over) noexcept { hand_over_ = hand_over; }
  // What a worker calls before it registers a pair, before any worker starts.
  void set_before_pair(const std::function<void(std::size_t)>* before_pair) noexcept {
    before_pair_ = before_pair;
  }

  // One worker: prepares frames, then registers pairs, until none is left,
  // the registration is cancelled or a worker has failed.
  void work() {
    try {
      for (;;) {
        if (cancelled()) break;
        const std::size_t item = next_frame_.fetch_add(1, std::memory_order_relaxed);
        if (item >= order_.size()) break;
        prepare(order_[item]);
      }
      ecc::Workspace ecc_room;
      ecc_room.give_up = &cancel_;
      fft::CorrelationScratch fft_room;
      for (;;) {
        const std::size_t k = next_pair_.fetch_add(1, std::memory_order_relaxed);
        if (k >= pairs_.size() || cancelled()) break;
        if (!register_frames(k, ecc_room, fft_room)) break;
      }
    } catch (...) {
      finish(true);
      throw;
    }
    finish(false);
  }

  // Keeps the workers from starting another frame or pair, and has those in
  // flight give up.
  void cancel() noexcept {
    {
      // Under the lock, so that a worker waiting for frames sees it.
      std::lock_guard<std::mutex> lock(mu_);
      cancel_.store(true, std::memory_order_relaxed);
    }
    changed_.notify_all();
  }

  // `count` workers prepare the frames, then register the pairs.
  void start_workers(std::size_t count) { live_ = count; }

  // Waits until every frame is prepared or has failed, asking `stop` while
  // it waits. Lost when a worker failed instead.
  Waited wait_frames(const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!pool::wait_unless_stopped(
            changed_, lock, [&] { return settled_ == frames_.size() || broken_ || live_ == 0; },
            stop)) {
      return Waited::Stopped;
    }
    return settled_ == frames_.size() ? Waited::Ready : Waited::Lost;
  }

  // The reference's load error, else the first in frame order. Only after
  // wait_frames.
  std::optional<Error> frame_error() {
    if (!frames_[order_.front()]->ok()) return std::move(*frames_[order_.front()]).error();
    for (auto& f : frames_) {
      if (!f->ok()) return std::move(*f).error();
    }
    return std::nullopt;
  }

  // Waits for pair k's result (then result(k) holds it), asking `stop`
  // while it waits. Lost when a worker failed instead.
  Waited wait_pair(std::size_t k, const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!pool::wait_unless_stopped(
            changed_, lock, [&] { return results_[k].has_value() || broken_ || live_ == 0; },
            stop)) {
      return Waited::Stopped;
    }
    return results_[k] ? Waited::Ready : Waited::Lost;
  }

  // Pair k's result, once wait_pair has seen it.
  std::pair<Affine, bool> result(std::size_t k) const { return *results_[k]; }

 private:
  bool cancelled() const noexcept { return cancel_.load(std::memory_order_relaxed); }

  void prepare(std::size_t i) {
    std::optional<Result<Frame>> frame = [&]() -> std::optional<Result<Frame>> {
      Result<U8> gray = load_gray(sources_[i], width_, height_, hand_over_);
      if (!gray) return std::move(gray).error();
      // Decoding is a good part of a frame's preparation.
      if (cancelled()) return std::nullopt;
      Frame f{focus::correlation_spectrum(*gray, kPhaseCorrelationSide),
              focus::prepare_bytes_for_ecc(*gray, cap_), F32{}};
      f.first = cv::gaussian_blur(focus::prepared_image(f.prepared), kFirstAttempt.gauss_size, 0.0);
      return f;
    }();
    // A frame given up is never asked for: the stage has ended.
    if (!frame) return;
    std::lock_guard<std::mutex> lock(mu_);
    frames_[i].emplace(std::move(*frame));
    ++settled_;
    changed_.notify_all();
  }

  // Registers pair k once both its frames are ready. False when a worker
  // failed or the registration was cancelled meanwhile.
  bool register_frames(std::size_t k, ecc::Workspace& ecc_room,
                       fft::CorrelationScratch& fft_room) {
    // Not a structured binding: older compilers cannot capture one.
    const std::size_t a = pairs_[k].first, b = pairs_[k].second;
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] {
        return (frames_[a].has_value() && frames_[b].has_value()) || broken_ || cancelled();
      });
      if (broken_ || cancelled()) return false;
    }
    // A frame that failed to load ends the alignment with its error; its
    // pairs are never asked for.
    if (!frames_[a]->ok() || !frames_[b]->ok()) return true;
    if (before_pair_ && *before_pair_) (*before_pair_)(k);
    const Frame& fa = **frames_[a];
    const Frame& fb = **frames_[b];
    const auto shift = focus::phase_correlation_translation(fa.correlation, fb.correlation, fft_room);
    auto made = [](const Frame& f) {
      return Side{f.prepared.mask, f.prepared.scale, f.first, [&f](std::size_t gauss_size) {
                    return cv::gaussian_blur(focus::prepared_image(f.prepared), gauss_size, 0.0);
                  }};
    };
    const auto result = register_pair(shift, maxdim_, made(fa), made(fb), ecc_room);
    // A registration given up is not a result.
    if (cancelled()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    results_[k] = result;
    changed_.notify_all();
    return true;
  }

  void finish(bool failed) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed) broken_ = true;
    --live_;
    changed_.notify_all();
  }

  std::span<const Source> sources_;
  std::size_t width_;
  std::size_t height_;
  std::size_t maxdim_;
  std::size_t cap_ = 0;
  image_source::DecodedFiles* hand_over_ = nullptr;
  const std::function<void(std::size_t)>* before_pair_ = nullptr;
  std::vector<std::pair<std::size_t, std::size_t>> pairs_;
  std::vector<std::size_t> order_;  // frames in the order they are prepared
  std::atomic<std::size_t> next_frame_{0};
  std::atomic<std::size_t> next_pair_{0};
  std::atomic<bool> cancel_{false};

  std::mutex mu_;
  std::condition_variable changed_;
  // Written under mu_; a frame is read without it once ready.
  std::vector<std::optional<Result<Frame>>> frames_;
  std::size_t settled_ = 0;
  std::vector<std::optional<std::pair<Affine, bool>>> results_;
  std::size_t live_ = 0;
  bool broken_ = false;
};

}  // namespace

Result<std::vector<Affine>> align_images(std::span<const Source> sources, std::size_t width,
                                         std::size_t height, std::size_t reference,
                                         const AlignOptions& options, const Hooks& hooks) {
  const std::size_t n = sources.size();
  if (reference >= n) programming_error("alignment reference out of range");
  const std::size_t total = std::max<std::size_t>(n - 1, 1);
  std::vector<Affine> warps = affine::identities(n);

  // Every frame is loaded at the working size, so its sizes hold for all.
  const std::size_t maxdim = std::max(width, height);
  Registrar registrar(sources, width, height, reference, options.global_align);
  registrar.set_cap(options.full_res ? std::numeric_limits<std::size_t>::max()
                                     : std::min(maxdim, kEccCap));
  registrar.set_hand_over(options.hand_over);
  registrar.set_before_pair(&options.before_pair);

  std::size_t done = 0;
  // Reports a registered frame; true when the caller asked to stop.
  auto registered = [&](const std::string& message) {
    ++done;
    hooks.report(static_cast<double>(done) / static_cast<double>(total), Stage::Aligning, message);
    return hooks.should_stop();
  };

  pool::TaskScope scope;
  // Leaving early (an error, a stop, an exception on this thread) starts no
  // other frame or pair and has those in flight give up before the scope
  // waits.
  struct StopPairs {
    Registrar& registrar;
    ~StopPairs() { registrar.cancel(); }
  } stop_pairs{registrar};
  // Every thread prepares frames, then registers pairs: each pair in flight
  // holds its own buffers (a few tens of MB at the default size), and while
  // the last frames decode, the first pairs already run.
  const std::size_t workers = std::max<std::size_t>(1, std::min(pool::thread_count(), n));
  registrar.start_workers(workers);
  for (std::size_t w = 0; w < workers; ++w) scope.spawn([&registrar] { registrar.work(); });

  // The stop hook is asked while this thread waits for the pool, besides
  // after every report: a stop request ends the stage before the pool has
  // prepared and registered everything. True when it asked to stop.
  auto stopped = [&scope](Registrar::Waited waited) {
    if (waited == Registrar::Waited::Lost) {
      // A worker's programming error surfaces once every worker has ended.
      scope.wait();
      programming_error("alignment: a registration was lost");
    }
    return waited == Registrar::Waited::Stopped;
  };
  // Every frame runs to its end; the reference's error wins, then the first
  // in frame order.
  if (stopped(registrar.wait_frames(hooks.stop))) return Error::interrupted();
  if (auto error = registrar.frame_error()) return std::move(*error);

  Affine acc = Affine::identity();
  for (std::size_t k = 0; k < registrar.pair_count(); ++k) {
    const auto [a, b] = registrar.pair(k);
    if (stopped(registrar.wait_pair(k, hooks.stop))) return Error::interrupted();
    auto [w, ok] = registrar.result(k);
    w = affine::constrain_warp(w, options.constraints);
    const std::string label = frame_label(b);
    std::string message;
    if (options.global_align) {
      if (!ok) {
        message = not_converged_identity_message(label);
      } else if (is_negligible(w, options.min_shift)) {
        message = negligible_message(label);
      } else {
        warps[b] = w;
        message = rotation_message(label, w);
      }
    } else {
      // Chained: w maps b's coordinates to a's; each pass starts afresh from
      // the reference.
      if (a == reference) acc = Affine::identity();
      if (!ok) {
        // The failed link counts as the identity for the frames beyond it.
        warps[b] = acc;
        message = not_converged_previous_message(label);
      } else {
        const Affine comp = affine::constrain_warp(affine::compose(acc, w), options.constraints);
        acc = comp;
        if (options.constraints.no_rotation) {
          // Keep every stored warp of the chain a pure translation.
          acc = Affine::translation(comp.tx, comp.ty);
        }
        if (is_negligible(acc, options.min_shift)) {
          warps[b] = Affine::identity();
          message = negligible_message(label);
        } else {
          warps[b] = acc;
          message = rotation_message(label, acc);
        }
      }
    }
    if (registered(message)) return Error::interrupted();
  }
  return warps;
}

}  // namespace tessaplane_core::align
