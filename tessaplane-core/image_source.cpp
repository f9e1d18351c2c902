#include "image_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "cv.hpp"

namespace tessaplane_core::image_source {

// ---- image values -------------------------------------------------------

std::size_t ImageBuf::rows() const noexcept {
  return std::visit([](const auto& img) { return img.rows; }, v_);
}

std::size_t ImageBuf::cols() const noexcept {
  return std::visit([](const auto& img) { return img.cols; }, v_);
}

std::size_t ImageBuf::channels() const noexcept {
  return std::visit([](const auto& img) { return img.channels; }, v_);
}

Source Source::array(ImageBuf image) {
  return Source(std::make_shared<const ImageBuf>(std::move(image)));
}

Source Source::array(std::shared_ptr<const ImageBuf> image) {
  if (!image) programming_error("Source::array: null image");
  return Source(std::move(image));
}

Source Source::path(Path p) { return Source(std::move(p)); }

const ImageBuf* Source::image() const noexcept {
  const auto* shared = std::get_if<0>(&v_);
  return shared ? shared->get() : nullptr;
}

std::string Source::label(std::size_t index) const {
  if (const auto* p = file()) {
    auto name = file_name(*p);
    return name ? lossy(*name) : std::string();
  }
  return "image_" + std::to_string(index);
}

// ---- path rules ---------------------------------------------------------

namespace {

enum class ComponentKind : std::uint8_t { Root, Current, Parent, Normal };

struct Component {
  ComponentKind kind;
  std::string_view name;
};

// The components of a native path: repeated separators collapse, "." counts
// only as the first component of a relative path, a trailing separator adds
// nothing.
std::vector<Component> components(std::string_view s) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back({ComponentKind::Root, s.substr(0, 1)});
    i = 1;
  }
  while (i < s.size()) {
    std::size_t end = s.find('/', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(i, end - i);
    if (part.empty()) {
      // repeated separator
    } else if (part == ".") {
      if (i == 0) out.push_back({ComponentKind::Current, part});
    } else if (part == "..") {
      out.push_back({ComponentKind::Parent, part});
    } else {
      out.push_back({ComponentKind::Normal, part});
    }
    i = end + 1;
  }
  return out;
}

bool is_utf8_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string_view> file_name(const Path& p) {
  std::string_view s = p.native();
  for (;;) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.empty()) return std::nullopt;  // the root, or nothing at all
    std::size_t slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (last == ".") {
      // A leading "." is the current folder, not a name; a later one is skipped.
      if (slash == std::string_view::npos) return std::nullopt;
      s = s.substr(0, slash);
      continue;
    }
    if (last == "..") return std::nullopt;
    return last;
  }
}

std::optional<std::string_view> extension(const Path& p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte for each lead byte, so
    // that overlong forms, surrogates and values past U+10FFFF are rejected
    // at the earliest byte and each maximal invalid prefix gives one U+FFFD.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char next = b[i + k];
      const bool fits = k == 1 ? (next >= lo && next <= hi) : is_utf8_continuation(next);
      if (!fits) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

std::string escaped(std::string_view bytes) {
  const std::string text = lossy(bytes);
  std::string out;
  out.reserve(text.size());
  auto hex = [&](const char* prefix, unsigned value, int digits) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
    out += buf;
  };
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = b[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      hex("\\x", c, 2);
    } else if (c == 0xC2 && i + 1 < n && b[i + 1] < 0xA0) {
      // U+0080 to U+009F (NEL among them); the text is valid UTF-8 here, so
      // the second byte is a continuation byte.
      hex("\\x", b[i + 1], 2);
      ++i;
    } else if (c == 0xE2 && i + 2 < n && b[i + 1] == 0x80 && (b[i + 2] == 0xA8 || b[i + 2] == 0xA9)) {
      hex("\\u", 0x2000u + (b[i + 2] - 0x80u), 4);  // U+2028, U+2029
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string in_quotes(std::string_view bytes) {
  std::string out(1, '\'');
  out += escaped(bytes);
  out += '\'';
  return out;
}

bool path_less(const Path& a, const Path& b) {
  const auto ca = components(a.native());
  const auto cb = components(b.native());
  const std::size_t n = std::min(ca.size(), cb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (ca[i].kind != cb[i].kind) return ca[i].kind < cb[i].kind;
    if (ca[i].kind == ComponentKind::Normal && ca[i].name != cb[i].name) {
      // string_view compares as unsigned bytes (char_traits<char>::compare).
      return ca[i].name < cb[i].name;
    }
  }
  return ca.size() < cb.size();
}

namespace {

// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills
// the buffer); accept either.
[[maybe_unused]] const char* strerror_text(const char* returned, const char*) { return returned; }
[[maybe_unused]] const char* strerror_text(int, const char* buffer) { return buffer; }

}  // namespace

std::string os_error(int errnum) {
  char buf[256] = {};
  const char* text = strerror_text(strerror_r(errnum, buf, sizeof buf), buf);
  return std::string(text ? text : "Unknown error") + " (os error " + std::to_string(errnum) + ")";
}

// ---- choosing the codec and wrapping its reasons ----------------------------

namespace {

using codec::Decoded;
using codec::Mode;
using codec::Reason;
using codec::Step;
using codec::UniqueFd;
using mat::Samples;
using StopQuery = std::function<bool()>;

enum class Format : std::uint8_t { None, Jpeg, Png, Tiff, Webp };

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The extension as lower-cased ASCII; no extension gives "". Bytes outside
// ASCII are never lower-cased, so an extension that is not valid UTF-8 can
// match no format and needs no separate test.
std::string lower_extension(const Path& p) {
  auto ext = extension(p);
  return ext ? ascii_lower(*ext) : std::string();
}

Format read_format(const Path& p) {
  const std::string ext = lower_extension(p);
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return Format::Jpeg;
  if (ext == "png") return Format::Png;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  if (ext == "webp") return Format::Webp;
  return Format::None;
}

// The formats save_image writes, by extension. jfif is JPEG at the codec's
// default quality, with the messages of the other formats.
enum class WriteFormat : std::uint8_t { None, Jpeg, Jfif, Png, Tiff, Webp };

WriteFormat write_format(const Path& p) {
  const std::string ext = lower_extension(p);
  if (ext == "jpg" || ext == "jpeg") return WriteFormat::Jpeg;
  if (ext == "jfif") return WriteFormat::Jfif;
  if (ext == "png") return WriteFormat::Png;
  if (ext == "tif" || ext == "tiff") return WriteFormat::Tiff;
  if (ext == "webp") return WriteFormat::Webp;
  return WriteFormat::None;
}

constexpr const char* kUnknownFormat = "the image format could not be determined from the file extension";

LoadError read_error(const Path& path, std::string_view reason) {
  return LoadError{"could not read image " + in_quotes(path.native()) + ": " + std::string(reason)};
}

LoadError write_error(const Path& path, std::string_view reason) {
  return LoadError{"could not write image " + in_quotes(path.native()) + ": " + std::string(reason)};
}

// A destination that cannot be created or replaced, in the words of the
// format's writer: the JPEG writer says it could not create the file.
LoadError not_created(const Path& path, bool create_message, std::string_view reason) {
  if (!create_message) return write_error(path, reason);
  return LoadError{"could not create " + in_quotes(path.native()) + ": " + std::string(reason)};
}
LoadError not_created(const Path& path, bool create_message, int errnum) {
  return not_created(path, create_message, os_error(errnum));
}

LoadError wrong_length() { return LoadError{"image buffer has the wrong length"}; }

// The kernel's own limit on symbolic links met in one path lookup.
constexpr int kMaxLinks = 40;

// The contents of the symbolic link at `path`: 0 or an errno value.
int read_link(const std::string& path, std::size_t size_hint, std::string& out) {
  std::size_t size = std::max<std::size_t>(size_hint, 64);
  for (;;) {
    out.assign(size + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), out.data(), out.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) <= size) {
      out.resize(static_cast<std::size_t>(n));
      return 0;
    }
    size *= 2;  // the link changed, or its size was not known
  }
}

// Where a save puts its file: the destination, or the file that a symbolic
// link there leads to (through every link on the way), so that the link
// stays and names the new image. A link that leads to nothing yet has its
// file made. `earlier` is the regular file there now, when there is one.
struct SaveTarget {
  std::string path;
  std::optional<struct stat> earlier;
};

// Nothing when the save may go there, else why not.
std::optional<Reason> find_target(const Path& destination, SaveTarget& out) {
  std::string path = destination.native();
  for (int links = 0;; ++links) {
    struct stat st {};
    // Nothing there, or nothing that can be looked at: creating the file
    // tells which.
    if (::lstat(path.c_str(), &st) != 0) break;
    if (!S_ISLNK(st.st_mode)) {
      out.earlier = st;
      break;
    }
    if (links == kMaxLinks) return Reason{os_error(ELOOP)};
    std::string link;
    if (int e = read_link(path, static_cast<std::size_t>(st.st_size), link)) return Reason{os_error(e)};
    if (link.empty()) return Reason{os_error(ENOENT)};
    if (link.front() == '/') {
      path = std::move(link);
    } else {
      // Relative to the folder that holds the link, joined as text: the
      // kernel resolves any ".." in it as it would through the link.
      const std::size_t slash = path.rfind('/');
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
    }
  }
  if (out.earlier) {
    // rename() would refuse this only after the whole image was encoded.
    if (S_ISDIR(out.earlier->st_mode)) return Reason{os_error(EISDIR)};
    // A device, a FIFO or a socket is no file to replace: the rename would
    // put an image in its place for everyone who uses it (/dev/null reached
    // through a link, say), and a reader waiting on a FIFO would wait for
    // ever. Reading refuses it in the same words.
    if (!S_ISREG(out.earlier->st_mode)) return Reason{codec::kNotRegularFile};
  }
  out.path = std::move(path);
  return std::nullopt;
}

// A file that takes the place of `earlier` gets its owner and group where
// this process may give them (another owner only as root, a group only among
// the process's own), then its permission bits. The group's bits go to the
// new file's group only when that is the earlier file's group; otherwise it
// gets what everyone else gets, so that no one can read the new file who
// could not read the old. Failures leave the file private to this process.
void take_over(int fd, const struct stat& earlier) {
  bool same_group = ::fchown(fd, earlier.st_uid, earlier.st_gid) == 0;
  if (!same_group) same_group = ::fchown(fd, static_cast<uid_t>(-1), earlier.st_gid) == 0;
  mode_t mode = earlier.st_mode & 0777;
  if (!same_group) mode = (mode & 0707) | ((mode & 07) << 3);
  (void)::fchmod(fd, mode);
}

// An output file written beside the file it is to replace (so on the same
// file system), put on disk and only then renamed over it: a save that fails
// or is killed part-way leaves any earlier file whole. Where the file system
// has unnamed files, it has no name while it is written and gets its
// temporary name only once it is on disk, so that a killed save leaves
// nothing behind but in the instant before the rename; elsewhere it is
// written under that name. Without replace() it is removed again.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (temp_.empty()) return;
    fd_.close();
    ::unlink(temp_.c_str());
  }

  // Opens the file for `destination`: nothing, or why it cannot be saved
  // there. A temporary name is new (never one of the user's files, which
  // O_EXCL and link() also guarantee). A file that replaces a regular file
  // starts private and takes on that file's owner, group and permissions
  // before it holds anything; a new one has the mode of a plain create, so
  // the umask applies as usual.
  std::optional<Reason> create(const Path& destination) {
    SaveTarget target;
    if (auto refused = find_target(destination, target)) return refused;
    target_ = std::move(target.path);
    const std::size_t slash = target_.rfind('/');
    folder_ = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const mode_t mode = target.earlier ? 0600 : 0666;
    if (!open_unnamed(mode)) {
      const int e = with_new_name([&](const std::string& temp) {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.get() < 0) return errno;
        fd_ = std::move(fd);
        return 0;
      });
      if (e != 0) return Reason{os_error(e)};
    }
    if (target.earlier) take_over(fd_.get(), *target.earlier);
    return std::nullopt;
  }

  int fd() const noexcept { return fd_.get(); }

  // Puts the data on disk: 0 or an errno value.
  int sync() noexcept { return ::fsync(fd_.get()) == 0 ? 0 : errno; }

  // Gives a file written without a name its temporary name: 0 or an errno
  // value.
  int name() {
    if (!unnamed_) return 0;
    const std::string source = fd_link(fd_.get());
    return with_new_name([&](const std::string& temp) {
      return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    });
  }

  // 0 or an errno value: on some file systems a failed write surfaces only
  // here.
  int close() noexcept { return fd_.close(); }

  // Renames the finished file over the destination's file: 0 or an errno
  // value.
  int replace() noexcept {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
    temp_.clear();
    return 0;
  }

 private:
  // The name under which the kernel lets this process reach its own open
  // file, also one that has no name of its own.
  static std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

  // An unnamed file in the destination's folder, where the file system makes
  // one and /proc is there to give it its name later; false leaves the named
  // way to tell any reason the folder gives.
  bool open_unnamed(mode_t mode) {
    UniqueFd fd(::open(folder_.empty() ? "." : folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd.get() < 0 || ::access(fd_link(fd.get()).c_str(), F_OK) != 0) return false;
    fd_ = std::move(fd);
    unnamed_ = true;
    return true;
  }

  // Has `make` (0 or an errno value) take a new temporary name beside the
  // destination; a name that exists already is a retry, never an overwrite.
  template <class Make>
  int with_new_name(Make&& make) {
    // At most 64 bytes of the name: the temporary name must stay within the
    // file system's limit on name length.
    const std::string name = target_.substr(folder_.size(), 64);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string temp = folder_ + "." + name + "." + random_hex() + ".tmp";
      const int e = make(temp);
      if (e == 0) {
        temp_ = std::move(temp);
        return 0;
      }
      if (e != EEXIST) return e;
    }
    return EEXIST;
  }

  static std::string random_hex() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
      // Without the kernel's random numbers the name only has to be new: a
      // clash is a retry, never an overwrite.
      bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
             static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
    return hex;
  }

  UniqueFd fd_;
  bool unnamed_ = false;
  std::string folder_;  // the target's folder with its final "/", or empty
  std::string temp_;    // the temporary name, once the file has one
  std::string target_;
};

Step<Decoded> decode(const Path& path, Mode mode) {
  switch (read_format(path)) {
    case Format::Jpeg: return codec::decode_jpeg(path, mode);
    case Format::Png: return codec::decode_png(path, mode);
    case Format::Tiff: return codec::decode_tiff(path, mode);
    case Format::Webp: return codec::decode_webp(path, mode);
    case Format::None: break;
  }
  return Reason{kUnknownFormat};
}

// ---- encoders as save_image calls them ------------------------------------------

// The samples of the 8-bit encoders: an 8-bit image is used in place, a
// 16-bit one is reduced to the high byte of each of its first `count` samples.
struct Rgb8 {
  Samples<std::uint8_t> reduced;
  const std::uint8_t* borrowed = nullptr;
  const std::uint8_t* data() const { return borrowed ? borrowed : reduced.data(); }
};

Rgb8 rgb8_of(const ImageBuf& image, std::size_t count) {
  Rgb8 out;
  if (const auto* u8 = image.u8()) {
    out.borrowed = u8->data.data();
    return out;
  }
  const auto& src = image.u16()->data;
  out.reduced.resize(count);
  for (std::size_t i = 0; i < count; ++i) out.reduced[i] = static_cast<std::uint8_t>(src[i] >> 8);
  return out;
}

// The sample count a save writes, or nullopt when the image holds fewer.
std::optional<std::size_t> rgb_sample_count(const ImageBuf& image) {
  std::size_t area = 0, count = 0;
  if (__builtin_mul_overflow(image.cols(), image.rows(), &area) ||
      __builtin_mul_overflow(area, std::size_t{3}, &count)) {
    return std::nullopt;
  }
  const std::size_t have = image.visit([](const auto& img) { return img.data.size(); });
  if (have < count) return std::nullopt;
  return count;
}

std::optional<Reason> check_dimensions(const ImageBuf& image, std::size_t max, const char* format) {
  if (image.cols() == 0 || image.rows() == 0 || image.cols() > max || image.rows() > max) {
    return Reason{std::string(format) + " images must be between 1 and " + std::to_string(max) +
                  " pixels wide and high, got " + std::to_string(image.cols()) + "x" +
                  std::to_string(image.rows())};
  }
  return std::nullopt;
}

// Has `encode` write the file at `path` by way of a PendingFile. With
// `create_message`, a file that cannot be created, or not put in place of the
// destination, says so in its own words. `stop` is asked once the file is on
// disk, the last moment at which a stop leaves everything as it was.
template <class Encode>
LoadResult<void> write_file(const Path& path, bool create_message, const StopQuery& stop, Encode&& encode) {
  PendingFile file;
  if (auto refused = file.create(path)) return not_created(path, create_message, refused->text);
  if (std::optional<Reason> failed = encode(file.fd())) return write_error(path, failed->text);
  if (int e = file.sync()) return write_error(path, os_error(e));
  if (stop && stop()) return LoadError{"Interrupted"};
  if (int e = file.name()) return not_created(path, create_message, e);
  if (int e = file.close()) return write_error(path, os_error(e));
  if (int e = file.replace()) return not_created(path, create_message, e);
  return {};
}

LoadResult<void> save_jpeg(const ImageBuf& image, const Path& path, int quality, bool create_message,
                           const StopQuery& stop) {
  auto count = rgb_sample_count(image);
  if (!count) return wrong_length();
  if (auto bad = check_dimensions(image, 65535, "JPEG")) return write_error(path, bad->text);
  const Rgb8 rgb = rgb8_of(image, *count);
  return write_file(path, create_message, stop, [&](int fd) {
    return codec::encode_jpeg(fd, rgb.data(), static_cast<std::uint32_t>(image.cols()),
                              static_cast<std::uint32_t>(image.rows()), quality);
  });
}

LoadResult<void> save_webp(const ImageBuf& image, const Path& path, const StopQuery& stop) {
  auto count = rgb_sample_count(image);
  if (!count) return wrong_length();
  if (auto bad = check_dimensions(image, codec::kWebpMaxDimension, "WebP")) return write_error(path, bad->text);
  const Rgb8 rgb = rgb8_of(image, *count);
  // Encoded in memory first: a failed encoding creates no file at all.
  auto encoded = codec::encode_webp(rgb.data(), static_cast<std::uint32_t>(image.cols()),
                                    static_cast<std::uint32_t>(image.rows()));
  if (!encoded) return write_error(path, encoded.error().text);
  return write_file(path, false, stop, [&](int fd) -> std::optional<Reason> {
    if (int e = codec::write_all(fd, encoded->data.get(), encoded->size)) return Reason{os_error(e)};
    return std::nullopt;
  });
}

// A view of the first 3 x width x height samples as an RGB image; copies only
// when the image holds more than that.
template <class T>
Img<T> rgb_prefix(const Img<T>& img, std::size_t count) {
  return Img<T>(Samples<T>(img.data.begin(), img.data.begin() + static_cast<std::ptrdiff_t>(count)),
                img.rows, img.cols, 3);
}

template <class T, class F>
LoadResult<void> with_rgb(const Img<T>& img, std::size_t count, F&& encode) {
  if (img.channels == 3 && img.data.size() == count) return encode(img);
  return encode(rgb_prefix(img, count));
}

}  // namespace

// ---- image files --------------------------------------------------------

bool is_image_path(const Path& p) {
  auto ext = extension(p);
  if (!ext) return false;
  const std::string lower = ascii_lower(*ext);
  return std::any_of(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(),
                     [&](std::string_view dotted) { return dotted.substr(1) == lower; });
}

namespace {

// Whether a folder entry is a regular file or a link to one: a FIFO or a
// device named like an image is no image. An entry whose type cannot be
// learnt (a dangling link, say) stays, so that loading it gives the reason.
bool may_be_regular_file(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG: return true;
    case DT_LNK:
    case DT_UNKNOWN: break;
    default: return false;
  }
  struct stat st {};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, 0) != 0) return true;
  return S_ISREG(st.st_mode);
}

}  // namespace

LoadResult<std::vector<Path>> list_folder(const Path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    const int e = errno;
    return LoadError{"could not read directory " + in_quotes(folder.native()) + ": " + os_error(e)};
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  std::vector<Path> out;
  // readdir_r is deprecated; readdir on a stream of our own is thread-safe.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Path p = folder / Path(std::string(name));
    if (is_image_path(p) && may_be_regular_file(dir, *entry)) out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), path_less);
  return out;
}

LoadResult<Header> probe_file(const Path& path) {
  auto decoded = decode(path, Mode::Probe);
  if (!decoded) return read_error(path, decoded.error().text);
  return Header{decoded->size, decoded->sample_bytes == 2 ? 16u : 8u, decoded->pixel_bytes};
}

LoadResult<Size> image_size(const Path& path) {
  auto header = probe_file(path);
  if (!header) return std::move(header).error();
  return header->size;
}

LoadResult<void> check_working_size(const Source& frame, std::size_t width, std::size_t height) {
  const Path* path = frame.file();
  if (!path) return {};
  auto header = probe_file(*path);
  if (!header) return {};
  return check_working_size(*path, *header, width, height);
}

LoadResult<void> check_working_size(const Path& path, const Header& header, std::size_t width,
                                    std::size_t height) {
  if (auto over = codec::check_decode_limit(width, height, header.pixel_bytes)) {
    return read_error(path, over->text);
  }
  return {};
}

LoadResult<ImageBuf> load_file(const Path& path) {
  auto decoded = decode(path, Mode::Decode);
  if (!decoded) return read_error(path, decoded.error().text);
  if (!decoded->image) programming_error("load_file: decoder returned no image");
  return std::move(*decoded->image);
}

namespace {

// A source at its native depth, decoded afresh for a file, borrowed for an
// in-memory frame.
struct NativeFrame {
  std::optional<ImageBuf> owned;
  const ImageBuf* borrowed = nullptr;
  const ImageBuf& image() const { return owned ? *owned : *borrowed; }
};

LoadResult<NativeFrame> native_frame(const Source& source) {
  NativeFrame frame;
  if (const ImageBuf* img = source.image()) {
    frame.borrowed = img;
    return frame;
  }
  auto loaded = load_file(*source.file());
  if (!loaded) return std::move(loaded).error();
  frame.owned.emplace(std::move(loaded).value());
  return frame;
}

}  // namespace

LoadResult<Img<std::uint8_t>> load_u8(const Source& source, std::size_t width, std::size_t height) {
  auto frame = native_frame(source);
  if (!frame) return std::move(frame).error();
  const ImageBuf& image = frame->image();
  if (const auto* u8 = image.u8()) {
    if (u8->cols == width && u8->rows == height) {
      // A freshly decoded file is handed over; an in-memory frame is copied.
      if (frame->owned) return std::move(*frame->owned->u8());
      return *u8;
    }
    return cv::resize_area_u8(*u8, width, height);
  }
  const auto& src = *image.u16();
  auto out = Img<std::uint8_t>::zeros(src.rows, src.cols, src.channels);
  for (std::size_t i = 0; i < src.data.size(); ++i) out.data[i] = static_cast<std::uint8_t>(src.data[i] >> 8);
  if (out.cols == width && out.rows == height) return out;
  return cv::resize_area_u8(out, width, height);
}

LoadResult<const Img<std::uint8_t>*> u8_at(const Source& source, std::size_t width,
                                           std::size_t height, Img<std::uint8_t>& storage) {
  if (const ImageBuf* image = source.image()) {
    if (const auto* u8 = image->u8(); u8 && u8->cols == width && u8->rows == height) return u8;
  }
  auto loaded = load_u8(source, width, height);
  if (!loaded) return std::move(loaded).error();
  storage = std::move(loaded).value();
  return &storage;
}

LoadResult<Img<float>> load_native_f32(const Source& source, std::size_t width, std::size_t height) {
  auto frame = native_frame(source);
  if (!frame) return std::move(frame).error();
  auto out = frame->image().visit([](const auto& src) {
    auto f = Img<float>::zeros(src.rows, src.cols, src.channels);
    for (std::size_t i = 0; i < src.data.size(); ++i) f.data[i] = static_cast<float>(src.data[i]);
    return f;
  });
  if (out.cols == width && out.rows == height) return out;
  return cv::resize_area(out, width, height);
}

namespace {
std::size_t sample_bytes(const ImageBuf& image) {
  return image.visit([](const auto& img) { return img.data.size() * sizeof(img.data[0]); });
}
}  // namespace

DecodedFiles::DecodedFiles(std::span<const Source> sources, std::size_t width, std::size_t height,
                           std::size_t budget_bytes)
    : budget_(budget_bytes) {
  std::size_t frame = 0;
  if (__builtin_mul_overflow(width, height, &frame) || __builtin_mul_overflow(frame, 3, &frame)) {
    return;
  }
  std::size_t planned = 0;
  for (const Source& source : sources) {
    const Path* file = source.file();
    if (file == nullptr) continue;
    if (frame > budget_bytes - planned) break;
    planned += frame;
    kept_.emplace(*file, nullptr);
  }
}

bool DecodedFiles::wants(const Path& file) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = kept_.find(file);
  return it != kept_.end() && !it->second;
}

void DecodedFiles::offer(const Path& file, std::shared_ptr<const ImageBuf> image) {
  if (!image) return;
  const std::size_t bytes = sample_bytes(*image);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = kept_.find(file);
  if (it == kept_.end() || it->second || bytes > budget_ - held_) return;
  held_ += bytes;
  it->second = std::move(image);
}

std::shared_ptr<const ImageBuf> DecodedFiles::take(const Path& file) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = kept_.find(file);
  if (it == kept_.end() || !it->second) return nullptr;
  std::shared_ptr<const ImageBuf> image = std::move(it->second);
  held_ -= sample_bytes(*image);
  kept_.erase(it);
  return image;
}

LoadResult<void> save_image(const ImageBuf& image, const Path& path, std::uint8_t quality,
                            const std::function<bool()>& stop) {
  const WriteFormat format = write_format(path);
  if (format == WriteFormat::Jpeg) {
    return save_jpeg(image, path, std::clamp<int>(quality, 1, 100), true, stop);
  }
  if (format == WriteFormat::Webp) return save_webp(image, path, stop);

  auto count = rgb_sample_count(image);
  if (!count) return wrong_length();
  switch (format) {
    case WriteFormat::Jfif:
      return save_jpeg(image, path, 75, false, stop);  // the codec's default quality
    case WriteFormat::Png:
      if (auto bad = check_dimensions(image, 0x7fffffff, "PNG")) return write_error(path, bad->text);
      return image.visit([&](const auto& img) {
        return with_rgb(img, *count, [&](const auto& rgb) {
          return write_file(path, false, stop, [&](int fd) { return codec::encode_png(fd, rgb); });
        });
      });
    case WriteFormat::Tiff:
      if (auto bad = check_dimensions(image, 0xffffffff, "TIFF")) return write_error(path, bad->text);
      return image.visit([&](const auto& img) {
        return with_rgb(img, *count, [&](const auto& rgb) {
          return write_file(path, false, stop, [&](int fd) { return codec::encode_tiff(fd, rgb, path); });
        });
      });
    case WriteFormat::None:
    case WriteFormat::Jpeg:
    case WriteFormat::Webp:
      break;
  }
  return write_error(path, kUnknownFormat);
}

LoadResult<void> check_format(const Path& path) {
  if (write_format(path) == WriteFormat::None) return write_error(path, kUnknownFormat);
  return {};
}

LoadResult<void> check_destination(const Path& path) {
  const WriteFormat format = write_format(path);
  if (format == WriteFormat::None) return write_error(path, kUnknownFormat);
  // The save's own first step, undone: the file goes with `probe`, and an
  // unnamed one never had a name.
  PendingFile probe;
  if (auto refused = probe.create(path)) return not_created(path, format == WriteFormat::Jpeg, refused->text);
  return {};
}

}  // namespace tessaplane_core::image_source
