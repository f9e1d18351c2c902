// Frames at native depth, input sources, and the engine's only contact with
// image files: listing, probing, decoding, loading at a working size, saving.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mat.hpp"

namespace tessaplane_core::image_source {

// Paths are the operating system's byte strings; std::filesystem::path on
// POSIX keeps them verbatim. Its name-splitting rules are not ours, so the
// helpers below implement the rules this engine uses.
using Path = std::filesystem::path;

// A failure to list a folder or to read or write an image file; the message
// is complete and shown as it is.
struct LoadError {
  std::string message;
  const std::string& text() const noexcept { return message; }
};

template <class T>
using LoadResult = Result<T, LoadError>;

// An image at its native sample depth.
class ImageBuf {
 public:
  using U8 = Img<std::uint8_t>;
  using U16 = Img<std::uint16_t>;

  ImageBuf(U8 img) : v_(std::move(img)) {}
  ImageBuf(U16 img) : v_(std::move(img)) {}

  bool is_u16() const noexcept { return v_.index() == 1; }
  const U8* u8() const noexcept { return std::get_if<0>(&v_); }
  const U16* u16() const noexcept { return std::get_if<1>(&v_); }
  U8* u8() noexcept { return std::get_if<0>(&v_); }
  U16* u16() noexcept { return std::get_if<1>(&v_); }

  std::size_t rows() const noexcept;
  std::size_t cols() const noexcept;
  std::size_t channels() const noexcept;
  Size size() const noexcept { return {cols(), rows()}; }

  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), v_);
  }
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), v_);
  }

 private:
  std::variant<U8, U16> v_;
};

// One input frame: in memory or still a file. In-memory frames are immutable
// and shared, so copying a Source never copies pixels.
class Source {
 public:
  static Source array(ImageBuf image);
  static Source array(std::shared_ptr<const ImageBuf> image);
  static Source path(Path p);

  bool is_array() const noexcept { return v_.index() == 0; }
  // The in-memory frame, or null for a file.
  const ImageBuf* image() const noexcept;
  const std::shared_ptr<const ImageBuf>* shared_image() const noexcept {
    return std::get_if<0>(&v_);
  }
  // The file path, or null for an in-memory frame.
  const Path* file() const noexcept { return std::get_if<1>(&v_); }

  // "image_{index}" for an in-memory frame, the file name for a file.
  std::string label(std::size_t index) const;

 private:
  explicit Source(std::variant<std::shared_ptr<const ImageBuf>, Path> v) : v_(std::move(v)) {}
  std::variant<std::shared_ptr<const ImageBuf>, Path> v_;
};

inline constexpr std::array<std::string_view, 6> IMAGE_EXTENSIONS = {
    ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"};

// ---- path rules ---------------------------------------------------------

// The last component when it is a normal name (not a root, "." or ".."); a
// trailing "." component is not counted.
std::optional<std::string_view> file_name(const Path& p);
std::optional<std::string_view> file_name(Path&&) = delete;  // would dangle
// The bytes after the last dot of the file name; absent without a file name,
// without a dot, or when the only dot leads the name.
std::optional<std::string_view> extension(const Path& p);
std::optional<std::string_view> extension(Path&&) = delete;  // would dangle
// Bytes shown as text: every invalid UTF-8 sequence becomes U+FFFD.
std::string lossy(std::string_view bytes);
// Bytes shown inside a message: lossy, with every character that would end
// the message's line or hide itself (C0 and C1 controls, DEL, the line and
// paragraph separators) written as Python's repr writes it, so that a message
// stays one line and shows such a name for what it is. Any other text, a
// backslash too, comes out unchanged: a name is shown as it is written.
std::string escaped(std::string_view bytes);
inline std::string display(const Path& p) { return escaped(p.native()); }
// A path (its native bytes), or an argument given for one, as messages quote
// it: '{}' around its escaped text.
std::string in_quotes(std::string_view bytes);
// Component-by-component order, each component compared as raw bytes.
bool path_less(const Path& a, const Path& b);
// An OS error as "{description} (os error {number})".
std::string os_error(int errnum);

// ---- image files --------------------------------------------------------

bool is_image_path(const Path& p);
// The image files directly inside a folder, in path order: entries with an
// image extension that are regular files or links to them.
LoadResult<std::vector<Path>> list_folder(const Path& folder);
LoadResult<Size> image_size(const Path& path);
// What a file's header says: its size, the sample depth it decodes to, 8 or
// 16 bits (the depth a full decode of the file gives), and the bytes a pixel
// takes in the file's own layout (its channels at its own depth), which the
// decoding limit counts.
struct Header {
  Size size;
  unsigned depth = 8;
  std::uint64_t pixel_bytes = 0;
};
LoadResult<Header> probe_file(const Path& path);
// Whether frames may be loaded at width x height, the working size of a run
// or stage whose first frame is `frame`. A file's header can state any size
// in a few bytes; a size at which the file itself could not be decoded
// within the decoding limit (its own layout, as load_file counts it) is
// refused with the decoding-limit error that loading it would give, before
// anything is stretched to it. An in-memory frame is not checked (its pixels
// exist), nor a file whose header cannot be read: loading it reports that.
LoadResult<void> check_working_size(const Source& frame, std::size_t width, std::size_t height);
// The same for a file whose header has been read.
LoadResult<void> check_working_size(const Path& path, const Header& header, std::size_t width,
                                    std::size_t height);
LoadResult<ImageBuf> load_file(const Path& path);
LoadResult<Img<std::uint8_t>> load_u8(const Source& source, std::size_t width,
                                      std::size_t height);
// A frame as 8-bit samples at width x height without copying when it can: an
// in-memory 8-bit frame of that size is lent as it is (valid while the source
// lives); any other frame is loaded into `storage`, which then holds it.
LoadResult<const Img<std::uint8_t>*> u8_at(const Source& source, std::size_t width,
                                           std::size_t height, Img<std::uint8_t>& storage);
LoadResult<Img<float>> load_native_f32(const Source& source, std::size_t width,
                                       std::size_t height);
// Files one stage has decoded, passed on to a later stage that would decode
// them again: only the files it is made for, each handed over once, and no
// more samples at a time than its budget. A later stage reads the files it
// finds here exactly as it would have decoded them. Safe to use from several
// threads.
class DecodedFiles {
 public:
  // For the first files among `sources` (in their order) of which about
  // `budget_bytes` decode at width x height, three 8-bit channels.
  DecodedFiles(std::span<const Source> sources, std::size_t width, std::size_t height,
               std::size_t budget_bytes);
  bool wants(const Path& file) const;
  // Keeps the decode of `file` when it is wanted, not yet kept, and fits.
  void offer(const Path& file, std::shared_ptr<const ImageBuf> image);
  // The decode kept for `file`, which the store no longer holds; null if none.
  std::shared_ptr<const ImageBuf> take(const Path& file);

 private:
  mutable std::mutex mu_;
  std::map<Path, std::shared_ptr<const ImageBuf>> kept_;  // the wanted files; null until offered
  std::size_t budget_ = 0;
  std::size_t held_ = 0;
};

// The file is written in the same folder (without a name where the file
// system allows, else under a temporary one), put on disk and only then
// renamed over `path`: a save that fails, or is killed, leaves any earlier
// file at `path` as it was, and a killed save leaves no file of its own
// behind but in the instant before the rename. A file so replaced keeps its
// permission bits, and its owner and group where the process may give them;
// other hard links to it keep the earlier content. When `path` is a symbolic
// link the file it leads to is replaced (in that file's folder), so the link
// stays and names the new image. A destination that is neither a regular
// file nor absent (a folder, a device, a FIFO, at the end of any links) is
// refused and left as it is. A `stop` that answers true once the file is
// complete abandons the save with the text "Interrupted", leaving nothing
// changed.
LoadResult<void> save_image(const ImageBuf& image, const Path& path, std::uint8_t quality,
                            const std::function<bool()>& stop = {});
// What save_image can be told to fail before there is an image, with the
// message the save would give: an extension that names no format it writes,
LoadResult<void> check_format(const Path& path);
// and that, or a destination where its file cannot be created (a missing or
// read-only folder, a folder, device or FIFO in the way). The save's file is
// opened there and removed again.
LoadResult<void> check_destination(const Path& path);

}  // namespace tessaplane_core::image_source

namespace tessaplane_core {
using image_source::ImageBuf;
using image_source::LoadError;
using image_source::Source;
}  // namespace tessaplane_core
