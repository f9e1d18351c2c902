#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csignal>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include "image_source.hpp"
#include "tiff_writer.hpp"

using namespace tessaplane_core;
using namespace tessaplane_core::image_source;
namespace fs = std::filesystem;
using mat::Samples;

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::uint8_t kSof0[] = {0xff, 0xc0};

// ---- fixtures written with the format libraries, not with save_image ------

void write_bytes(const Path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put_be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// One PNG chunk with its length and CRC.
void png_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put_be32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A PNG assembled by hand: the header says what the test wants, the image
// data is whatever zlib stream `idat` holds.
Bytes png_by_hand(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t color,
                  const Bytes& idat) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {depth, color, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", idat);
  png_chunk(out, "IEND", {});
  return out;
}

Bytes zlib_of(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  out.resize(size);
  return out;
}

struct PngLayout {
  std::uint32_t w, h;
  int depth, color;
  bool interlaced = false;
  std::vector<png_color> palette = {};
  Bytes trns = {};
};

bool png_write_raw(png_structp png, png_infop info, std::FILE* f, const PngLayout* s,
                   const std::uint8_t* samples, std::size_t stride) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_set_IHDR(png, info, s->w, s->h, s->depth, s->color,
               s->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s->palette.empty()) {
    png_set_PLTE(png, info, s->palette.data(), static_cast<int>(s->palette.size()));
  }
  if (!s->trns.empty()) {
    png_set_tRNS(png, info, s->trns.data(), static_cast<int>(s->trns.size()), nullptr);
  }
  png_write_info(png, info);
  if (s->depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  const int passes = png_set_interlace_handling(png);
  for (int p = 0; p < passes; ++p) {
    for (std::uint32_t y = 0; y < s->h; ++y) png_write_row(png, samples + y * stride);
  }
  png_write_end(png, nullptr);
  return true;
}

// Samples are bytes in the file's packing for depth <= 8, native u16 for 16.
void write_png(const Path& path, const PngLayout& s, const void* samples, std::size_t stride) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const bool ok = png_write_raw(png, info, f, &s, static_cast<const std::uint8_t*>(samples), stride);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  ASSERT_TRUE(ok);
}

using test_support::TiffLayout;

template <class T>
void write_tiff(const Path& path, const TiffLayout& s, const std::vector<T>& pixels) {
  ASSERT_TRUE(test_support::write_tiff(path.c_str(), s, pixels)) << path;
}

// A classic little-endian TIFF whose directory claims any size, with one
// strip of `data` bytes at the end (or a strip that lies beyond the file).
Bytes tiff_by_hand(std::uint32_t w, std::uint32_t h, std::uint16_t spp, std::uint16_t bits,
                   std::uint16_t format, std::uint16_t photometric, std::uint32_t strip_bytes,
                   const Bytes& data) {
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto le16 = [&](std::uint16_t v) { b.push_back(v & 0xff); b.push_back(v >> 8); };
  auto le32 = [&](std::uint32_t v) { for (int s = 0; s < 32; s += 8) b.push_back((v >> s) & 0xff); };
  struct Entry { std::uint16_t tag, type; std::uint32_t value; };
  const std::uint16_t n = 10;
  const std::uint32_t data_at = 8 + 2 + n * 12 + 4;
  const Entry entries[n] = {
      {256, 4, w}, {257, 4, h}, {258, 3, bits}, {259, 3, 1}, {262, 3, photometric},
      {273, 4, data_at}, {277, 3, spp}, {278, 4, h}, {279, 4, strip_bytes}, {339, 3, format}};
  le16(n);
  for (const Entry& e : entries) {
    le16(e.tag);
    le16(e.type);
    le32(1);
    if (e.type == 3) {
      le16(static_cast<std::uint16_t>(e.value));
      le16(0);
    } else {
      le32(e.value);
    }
  }
  le32(0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

void write_grey_jpeg(const Path& path, std::uint32_t w, std::uint32_t h, const Bytes& grey) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < h) {
    JSAMPROW row = const_cast<JSAMPLE*>(grey.data()) + cinfo.next_scanline * w;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  write_bytes(path, Bytes(mem, mem + size));
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
}

// A baseline JPEG whose frame header is made to state width x height, with
// the scan of the smaller image it was and without its end marker: a decoder
// that goes on past the header runs out of data at once.
Bytes restated_jpeg(Bytes jpg, std::uint16_t width, std::uint16_t height) {
  auto sof = std::search(jpg.begin(), jpg.end(), std::begin(kSof0), std::end(kSof0));
  if (sof == jpg.end() || jpg.end() - sof < 9) return {};
  sof[5] = static_cast<std::uint8_t>(height >> 8);
  sof[6] = static_cast<std::uint8_t>(height);
  sof[7] = static_cast<std::uint8_t>(width >> 8);
  sof[8] = static_cast<std::uint8_t>(width);
  jpg.resize(jpg.size() - 2);
  return jpg;
}

// ---- images --------------------------------------------------------------

template <class T>
Img<T> pattern(std::size_t rows, std::size_t cols, std::uint32_t seed) {
  auto img = Img<T>::zeros(rows, cols, 3);
  std::uint32_t x = seed;
  for (auto& v : img.data) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<T>(x >> (32 - 8 * sizeof(T)));
  }
  return img;
}

// A smooth image: JPEG keeps it close.
Img<std::uint8_t> gradient(std::size_t rows, std::size_t cols) {
  auto img = Img<std::uint8_t>::zeros(rows, cols, 3);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      img.at(r, c, 0) = static_cast<std::uint8_t>(r * 255 / (rows - 1));
      img.at(r, c, 1) = static_cast<std::uint8_t>(c * 255 / (cols - 1));
      img.at(r, c, 2) = 128;
    }
  }
  return img;
}

std::string read_prefix(const Path& p) { return "could not read image '" + p.string() + "': "; }
std::string write_prefix(const Path& p) { return "could not write image '" + p.string() + "': "; }

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The permission bits of a file, and the set-id and sticky bits.
mode_t mode_of(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : ~mode_t{0};
}

// "{uid}:{gid} {mode}" of a file.
std::string owner_and_mode(const Path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "<missing>";
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u %04o", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const Path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a child process once `prepare` has set it up (a refusal
// gives `refused`), and returns the body's text. The child has a minute: a
// hang ends it, and the test with it.
std::string in_child(const std::function<bool()>& prepare, const std::string& refused,
                     const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid < 0) return "<no fork>";
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);
    const std::string text = prepare() ? body() : refused;
    const bool sent = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "<child failed>";
  }
  return text;
}

// `body` in a child process whose files cannot grow past `limit` bytes,
// where a write beyond it fails with EFBIG (the signal that would end the
// process is ignored).
std::string in_child_with_file_limit(rlim_t limit, const std::function<std::string()>& body) {
  return in_child(
      [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit cap{limit, limit};
        return ::setrlimit(RLIMIT_FSIZE, &cap) == 0;
      },
      "<no limit>", body);
}

// `body` in a child process with the given user, group and supplementary
// groups (which needs root).
std::string in_child_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                        const std::function<std::string()>& body) {
  return in_child(
      [&] {
        return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
      },
      "<no credentials>", body);
}

// Makes the kernel refuse, in this process, every open of an unnamed file
// with `errnum`, as a file system without them refuses it. False where no
// filter can be installed.
bool refuse_unnamed_files(int errnum) {
  // The low half of the flags argument.
  const std::uint32_t flags = offsetof(seccomp_data, args[2]) + (std::endian::native == std::endian::big ? 4 : 0);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(errnum)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return false;
  }
  const int fd = ::open(".", O_TMPFILE | O_WRONLY, 0600);
  if (fd >= 0) ::close(fd);
  return fd < 0 && errno == errnum;
}

// Whether `folder` takes unnamed files.
bool takes_unnamed_files(const Path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The content of the one file this process has open in `folder`, named or
// not, read through the descriptor's own entry in /proc.
Bytes open_file_in(const Path& folder) {
  const std::string prefix = folder.string() + "/";
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string().starts_with(prefix)) return read_bytes(fd.path());
  }
  return {};
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaplane-image-source-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  Path at(const std::string& name) const { return dir_ / name; }

  Path dir_;
};

}  // namespace

// ---- path rules ------------------------------------------------------------

TEST(PathRules, IsImagePath) {
  const struct { const char* path; bool expected; } cases[] = {
      {"a.JPG", true},          {"b.TiFf", true},        {"._IMG_1.jpg", true},
      {"dir/x.jpeg", true},     {"x.png", true},         {"x.webp", true},
      {"x.tif", true},          {".jpg", false},         {"img.", false},
      {"img.jpg.bak", false},   {"folder", false},       {"a/b.jpg/..", false},
      {"x.jpg\xff", false},     {"x.\xc3\xa9jpg", false}, {"/", false},
      {"x.JPEG/.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_image_path(c.path), c.expected) << c.path;
}

TEST(PathRules, FileNameAndExtension) {
  const struct { const char* path; std::optional<std::string> name, ext; } cases[] = {
      {"/stack/IMG_0003.tif", "IMG_0003.tif", "tif"},
      {"img.", "img.", ""},
      {".jpg", ".jpg", std::nullopt},
      {".hidden.png", ".hidden.png", "png"},
      {"a/b/.", "b", std::nullopt},
      {"a/b.c/./", "b.c", "c"},
      {"a//b.d", "b.d", "d"},
      {"./x.y", "x.y", "y"},
      {"/", std::nullopt, std::nullopt},
      {"shots/..", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"noext", "noext", std::nullopt},
      {"a.tar.gz", "a.tar.gz", "gz"},
  };
  for (const auto& c : cases) {
    const Path path = c.path;  // the results view into it
    auto name = file_name(path);
    auto ext = extension(path);
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name) << c.path;
    EXPECT_EQ(ext ? std::optional<std::string>(*ext) : std::nullopt, c.ext) << c.path;
  }
}

TEST(PathRules, Labels) {
  EXPECT_EQ(Source::array(ImageBuf(pattern<std::uint8_t>(1, 1, 1))).label(4), "image_4");
  const struct { const char* path; const char* label; } cases[] = {
      {"/stack/IMG_0003.tif", "IMG_0003.tif"},
      {"/", ""},
      {"shots/..", ""},
      {"shots/day1/.", "day1"},
      {"shots/bad\xffname.jpg", "bad\xef\xbf\xbdname.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(Source::path(c.path).label(0), c.label) << c.path;
}

TEST(PathRules, LossyReplacesMaximalInvalidSubparts) {
  const std::string r = "\xef\xbf\xbd";
  const struct { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82", r},                       // truncated sequence: one replacement
      {"\xe2\x82" "x", r + "x"},
      {"\xf0\x9f\x93", r},
      {"\xc0\xaf", r + r},                   // overlong lead byte, then a lone continuation
      {"\xed\xa0\x80", r + r + r},           // surrogate: ED then two lone continuations
      {"\xf4\x90\x80\x80", r + r + r + r},   // beyond U+10FFFF
      {"\xf0\x80\x80", r + r + r},
      {"\x80\x80", r + r},
      {"a\xc3", "a" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy(c.in), c.out);
}

// Names in messages: ordinary ones as they are, while whatever would break
// the message's line or hide itself is written as Python's repr writes it.
TEST(PathRules, MessagesEscapeWhatWouldBreakTheirLine) {
  const struct { std::string in, out; } cases[] = {
      {"shots/IMG_0001.jpg", "shots/IMG_0001.jpg"},
      {"Bob's caf\xc3\xa9 \xe2\x82\xac\xc2\xa0x", "Bob's caf\xc3\xa9 \xe2\x82\xac\xc2\xa0x"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x1e\x7f", "\\x1b[31mred\\x1e\\x7f"},
      // A backslash breaks no line: it is shown as it is, also before a
      // character that is escaped.
      {"back\\slash", "back\\slash"},
      {"C:\\photos\\IMG_1.jpg", "C:\\photos\\IMG_1.jpg"},
      {"a\\nb", "a\\nb"},
      {"dir\\\nx\\", "dir\\\\nx\\"},
      {"nel\xc2\x85" "c1\xc2\x9f", "nel\\x85c1\\x9f"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
      {"caf\xe9\n", "caf\xef\xbf\xbd\\n"},  // lossy first
      {"\xc2", "\xef\xbf\xbd"},               // a cut sequence is not read past
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
  EXPECT_EQ(in_quotes("shots/a.jpg"), "'shots/a.jpg'");
  EXPECT_EQ(in_quotes("a\nb.jpg"), "'a\\nb.jpg'");
  EXPECT_EQ(in_quotes("back\\slash.jpg"), "'back\\slash.jpg'");
  EXPECT_EQ(display(Path("x\ny")), "x\\ny");
}

TEST_F(ImageFiles, MessagesNamingAPathAreOneLine) {
  const Path odd = at("new\nline");
  const std::string shown = in_quotes(odd.native());
  const ImageBuf img(pattern<std::uint8_t>(4, 4, 1));
  const struct { std::string text, expected; } cases[] = {
      {list_folder(odd).error().text(),
       "could not read directory " + shown + ": No such file or directory (os error 2)"},
      {load_file(odd / "a.png").error().text(),
       "could not read image " + in_quotes((odd / "a.png").native()) +
           ": No such file or directory (os error 2)"},
      {save_image(img, odd / "a.jpg", 90).error().text(),
       "could not create " + in_quotes((odd / "a.jpg").native()) +
           ": No such file or directory (os error 2)"},
      {save_image(img, odd, 90).error().text(),
       "could not write image " + shown +
           ": the image format could not be determined from the file extension"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected);
    EXPECT_EQ(c.text.find('\n'), std::string::npos) << c.text;
  }
  // libtiff's own messages name the file too: here the directory its header
  // points to lies past the end.
  const Path tif = at("bad\nname.tif");
  write_bytes(tif, {'I', 'I', 42, 0, 0, 1, 0, 0});
  const std::string tiff = load_file(tif).error().text();
  EXPECT_EQ(tiff, "could not read image " + in_quotes(tif.native()) + ": TIFFFetchDirectory: " +
                      display(tif) + ": Can not read TIFF directory count");
}

TEST(PathRules, PathOrderIsByComponentBytes) {
  const struct { const char* a; const char* b; } less[] = {
      {"d/IMG_10.jpg", "d/IMG_2.jpg"},
      {"d/IMG_2.jpg", "d/img_1.PNG"},
      {"a/b", "a.b"},  // "a" < "a.b", though '/' > '.' in the whole string
      {"a", "a/b"},
      {"/z", "a"},
      {"d/x\x7f", "d/x\x80"},  // bytes compare unsigned
  };
  for (const auto& c : less) {
    EXPECT_TRUE(path_less(c.a, c.b)) << c.a << " < " << c.b;
    EXPECT_FALSE(path_less(c.b, c.a)) << c.b << " < " << c.a;
  }
  EXPECT_FALSE(path_less("a//b/", "a/./b"));  // the same components
  EXPECT_FALSE(path_less("a/./b", "a//b/"));
}

TEST(PathRules, OsError) {
  EXPECT_EQ(os_error(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(20), "Not a directory (os error 20)");
}

// ---- listing ---------------------------------------------------------------

TEST_F(ImageFiles, ListFolderKeepsImagesInByteOrder) {
  for (const char* name : {"IMG_10.jpg", "IMG_2.jpg", "img_1.PNG", "notes.txt", ".hidden.tif", "b.jpg.bak"}) {
    write_bytes(at(name), {});
  }
  fs::create_directory(at("inner"));
  write_bytes(at("inner/deep.jpg"), {});
  // Only regular files and links to them are image files; an entry whose
  // type cannot be learnt stays, for its load to say why it fails.
  fs::create_directory(at("sub.tif"));
  ASSERT_EQ(::mkfifo(at("pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink(at("img_1.PNG"), at("link.png"));
  fs::create_symlink(at("inner"), at("folder-link.tif"));
  fs::create_symlink("/dev/null", at("device.webp"));
  fs::create_symlink(at("missing"), at("gone.jpg"));

  auto listed = list_folder(dir_);
  ASSERT_TRUE(listed.ok());
  const std::vector<Path> expected = {at(".hidden.tif"), at("IMG_10.jpg"), at("IMG_2.jpg"),
                                      at("gone.jpg"), at("img_1.PNG"), at("link.png")};
  EXPECT_EQ(*listed, expected);

  // The folder as given, joined with the names: a trailing separator stays single.
  auto with_slash = list_folder(Path(dir_.string() + "/"));
  ASSERT_TRUE(with_slash.ok());
  EXPECT_EQ(with_slash->front().string(), dir_.string() + "/.hidden.tif");
}

TEST_F(ImageFiles, ListFolderFailures) {
  const Path missing = at("missing");
  auto r = list_folder(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "could not read directory '" + missing.string() +
                                  "': No such file or directory (os error 2)");
  write_bytes(at("file.jpg"), {});
  auto f = list_folder(at("file.jpg"));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "could not read directory '" + at("file.jpg").string() +
                                  "': Not a directory (os error 20)");
  fs::create_directory(at("empty"));
  EXPECT_TRUE(list_folder(at("empty"))->empty());
}

// ---- decoding ----------------------------------------------------------------

TEST_F(ImageFiles, PngColourTypes) {
  // 16-bit grey: U16 with three equal channels.
  {
    const std::vector<std::uint16_t> grey = {0x0000, 0x1234, 0xfedc, 0xffff, 0x0102, 0x8000};
    write_png(at("g16.png"), {3, 2, 16, PNG_COLOR_TYPE_GRAY}, grey.data(), 3 * 2);
    auto img = load_file(at("g16.png"));
    ASSERT_TRUE(img.ok()) << img.error().text();
    ASSERT_TRUE(img->is_u16());
    const auto& d = img->u16()->data;
    ASSERT_EQ(d.size(), 18u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(d[3 * i], grey[i]);
      EXPECT_EQ(d[3 * i + 1], grey[i]);
      EXPECT_EQ(d[3 * i + 2], grey[i]);
    }
    EXPECT_EQ(image_size(at("g16.png"))->width, 3u);
    EXPECT_EQ(image_size(at("g16.png"))->height, 2u);
  }
  // 8-bit RGBA: U8 RGB, alpha dropped and colour not premultiplied.
  {
    const Bytes rgba = {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255, 1, 2, 3, 4};
    write_png(at("rgba.png"), {2, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA}, rgba.data(), 8);
    auto img = load_file(at("rgba.png"));
    ASSERT_TRUE(img.ok()) << img.error().text();
    ASSERT_FALSE(img->is_u16());
    EXPECT_EQ(img->channels(), 3u);
    EXPECT_EQ(img->u8()->data, (Samples<std::uint8_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3}));
  }
  // 16-bit RGBA, interlaced: every pass lands in place.
  {
    const std::uint32_t w = 11, h = 9;
    std::vector<std::uint16_t> rgba(w * h * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint16_t>(i * 517 + 3);
    write_png(at("i16.png"), {w, h, 16, PNG_COLOR_TYPE_RGB_ALPHA, true}, rgba.data(), w * 8);
    auto img = load_file(at("i16.png"));
    ASSERT_TRUE(img.ok()) << img.error().text();
    ASSERT_TRUE(img->is_u16());
    for (std::size_t p = 0; p < w * h; ++p) {
      for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(img->u16()->data[p * 3 + k], rgba[p * 4 + k]);
    }
  }
  // Palette with transparency, and 1-bit grey: expanded to 8-bit RGB.
  {
    PngLayout layout{2, 1, 8, PNG_COLOR_TYPE_PALETTE};
    layout.palette = {{200, 100, 50}, {5, 6, 7}};
    layout.trns = {0, 255};
    const Bytes idx = {1, 0};
    write_png(at("pal.png"), layout, idx.data(), 2);
    auto img = load_file(at("pal.png"));
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(img->u8()->data, (Samples<std::uint8_t>{5, 6, 7, 200, 100, 50}));

    const Bytes bits = {0b10100000};
    write_png(at("bw.png"), {3, 1, 1, PNG_COLOR_TYPE_GRAY}, bits.data(), 1);
    auto bw = load_file(at("bw.png"));
    ASSERT_TRUE(bw.ok()) << bw.error().text();
    EXPECT_EQ(bw->u8()->data, (Samples<std::uint8_t>{255, 255, 255, 0, 0, 0, 255, 255, 255}));
  }
}

TEST_F(ImageFiles, TiffLayouts) {
  const std::uint32_t w = 5, h = 7;
  // 16-bit RGB, contiguous strips: U16 exactly.
  {
    std::vector<std::uint16_t> px(w * h * 3);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint16_t>(i * 1231 + 7);
    write_tiff(at("rgb16.tif"), {w, h, 3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB}, px);
    auto img = load_file(at("rgb16.tif"));
    ASSERT_TRUE(img.ok()) << img.error().text();
    ASSERT_TRUE(img->is_u16());
    EXPECT_TRUE(std::equal(px.begin(), px.end(), img->u16()->data.begin(), img->u16()->data.end()));
    // The same pixels planar and tiled.
    write_tiff(at("planar.tiff"), {w, h, 3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE}, px);
    write_tiff(at("tiled.tif"), {w, h, 3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, 16}, px);
    for (const char* name : {"planar.tiff", "tiled.tif"}) {
      auto other = load_file(at(name));
      ASSERT_TRUE(other.ok()) << name << ": " << other.error().text();
      ASSERT_TRUE(other->is_u16()) << name;
      EXPECT_EQ(other->u16()->data, img->u16()->data) << name;
    }
  }
  // 8-bit RGBA in contiguous tiles: alpha dropped.
  {
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 37);
    write_tiff(at("rgba.tif"), {w, h, 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, 16}, px);
    auto img = load_file(at("rgba.tif"));
    ASSERT_TRUE(img.ok()) << img.error().text();
    ASSERT_FALSE(img->is_u16());
    for (std::size_t p = 0; p < w * h; ++p) {
      for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(img->u8()->data[p * 3 + k], px[p * 4 + k]);
    }
  }
  // Grey with alpha at 16 bits, and "min is white" grey at 8 bits.
  {
    std::vector<std::uint16_t> ga = {100, 1, 200, 2, 65535, 3, 0, 4};
    write_tiff(at("ga.tif"), {2, 2, 2, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK}, ga);
    auto img = load_file(at("ga.tif"));
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(img->u16()->data, (Samples<std::uint16_t>{100, 100, 100, 200, 200, 200, 65535, 65535,
                                                         65535, 0, 0, 0}));
    std::vector<std::uint8_t> white = {0, 255, 10};
    write_tiff(at("white.tif"), {3, 1, 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE}, white);
    auto inv = load_file(at("white.tif"));
    ASSERT_TRUE(inv.ok()) << inv.error().text();
    EXPECT_EQ(inv->u8()->data, (Samples<std::uint8_t>{255, 255, 255, 0, 0, 0, 245, 245, 245}));
  }
}

TEST_F(ImageFiles, FloatTiffBecomesEightBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> px = {0.0f, 1.0f, 0.5f, -3.0f, 7.0f, nan, 0.25f, 0.001f, 0.999f,
                                 1.0f / 255.0f, 0.6f / 255.0f, -0.0f};
  write_tiff(at("f.tif"), {4, 1, 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB}, px);
  auto img = load_file(at("f.tif"));
  ASSERT_TRUE(img.ok()) << img.error().text();
  ASSERT_FALSE(img->is_u16());
  EXPECT_EQ(img->u8()->data, (Samples<std::uint8_t>{0, 255, 128, 0, 255, 0, 64, 0, 255, 1, 1, 0}));
}

TEST_F(ImageFiles, GreyJpegHasThreeEqualChannels) {
  Bytes grey(16 * 8);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i % 16 * 16);
  write_grey_jpeg(at("g.jpg"), 16, 8, grey);
  auto img = load_file(at("g.jpg"));
  ASSERT_TRUE(img.ok()) << img.error().text();
  ASSERT_FALSE(img->is_u16());
  EXPECT_EQ(img->cols(), 16u);
  EXPECT_EQ(img->rows(), 8u);
  const auto& d = img->u8()->data;
  for (std::size_t p = 0; p < 16 * 8; ++p) {
    ASSERT_EQ(d[3 * p], d[3 * p + 1]);
    ASSERT_EQ(d[3 * p], d[3 * p + 2]);
    ASSERT_NEAR(d[3 * p], grey[p], 3);
  }
}

TEST_F(ImageFiles, WebpAlphaIsDropped) {
  const Bytes rgba = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 1, 2, 3, 200};
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), 2, 2, 8, &out);
  ASSERT_GT(size, 0u);
  write_bytes(at("a.webp"), Bytes(out, out + size));
  WebPFree(out);
  auto img = load_file(at("a.webp"));
  ASSERT_TRUE(img.ok()) << img.error().text();
  EXPECT_EQ(img->u8()->data, (Samples<std::uint8_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3}));
}

TEST_F(ImageFiles, ReadFailuresNameThePath) {
  const auto unknown = at("x.bmp");
  write_bytes(unknown, {'B', 'M'});
  EXPECT_TRUE(starts_with(image_size(unknown).error().text(), read_prefix(unknown)));
  EXPECT_TRUE(starts_with(load_file(unknown).error().text(), read_prefix(unknown)));

  // What is not a regular file fails at once, and the OS reason is given
  // where there is one, in every format. A FIFO without a writer would block
  // a plain open for ever: the alarm ends the test instead.
  ::alarm(120);
  for (const char* ext : {"jpg", "png", "tif", "webp"}) {
    const std::string e = ext;
    fs::create_directory(at("folder." + e));
    ASSERT_EQ(::mkfifo(at("pipe." + e).c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", at("zero." + e));
    // A regular file whose reads fail.
    fs::create_symlink("/proc/self/mem", at("mem." + e));
    const struct { std::string name, reason; } cases[] = {
        {"missing." + e, "No such file or directory (os error 2)"},
        {"folder." + e, "Is a directory (os error 21)"},
        {"pipe." + e, "not a regular file"},
        {"zero." + e, "not a regular file"},
        {"mem." + e, "Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
      const Path p = at(c.name);
      EXPECT_EQ(image_size(p).error().text(), read_prefix(p) + c.reason);
      EXPECT_EQ(load_file(p).error().text(), read_prefix(p) + c.reason);
    }
  }
  ::alarm(0);
}

// Damaged files of every format are read errors that print nothing and do
// not crash. Where the header survives, the size still probes; a file whose
// pixel data is merely scrambled may decode to something, which is the
// codec's affair, but never crashes.
TEST_F(ImageFiles, DamagedFilesAreReadErrors) {
  const auto img8 = ImageBuf(pattern<std::uint8_t>(40, 50, 3));
  const auto img16 = ImageBuf(pattern<std::uint16_t>(40, 50, 4));
  ASSERT_TRUE(save_image(img8, at("ok.jpg"), 90).ok());
  ASSERT_TRUE(save_image(img16, at("ok.png"), 90).ok());
  ASSERT_TRUE(save_image(img16, at("ok.tif"), 90).ok());
  ASSERT_TRUE(save_image(img8, at("ok.webp"), 90).ok());
  const Bytes png_bytes = read_bytes(at("ok.png"));

  enum Probe { Ok, Fails, Any };
  struct Case {
    std::string name;
    Bytes bytes;
    Probe probe;
    bool load_fails = true;
  };
  std::vector<Case> cases;
  for (const std::string ext : {"jpg", "png", "tif", "webp"}) {
    const Bytes good = read_bytes(at("ok." + ext));
    ASSERT_GT(good.size(), 1000u);
    cases.push_back({"empty." + ext, {}, Fails});
    cases.push_back({"short." + ext, Bytes(good.begin(), good.begin() + 5), Fails});
    // libtiff writes the directory after the pixel data.
    cases.push_back({"cut." + ext, Bytes(good.begin(), good.begin() + good.size() / 2),
                     ext == "tif" ? Fails : Ok});
    Bytes garbage(good.size());
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 131 + 7);
    cases.push_back({"garbage." + ext, garbage, Fails});
    Bytes flipped = good;
    for (std::size_t i = good.size() / 3; i < 2 * good.size() / 3; ++i) flipped[i] ^= 0x5a;
    cases.push_back({"flipped." + ext, flipped, Any, false});
  }
  cases.push_back({"png-content.jpg", png_bytes, Fails});
  cases.push_back({"png-content.webp", png_bytes, Fails});
  cases.push_back({"png-content.tiff", png_bytes, Fails});
  // Zero width in the header.
  cases.push_back({"zero.png", png_by_hand(0, 5, 8, PNG_COLOR_TYPE_RGB, zlib_of({0})), Fails});
  cases.push_back({"zero.tif", tiff_by_hand(0, 5, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, 0, {}), Fails});
  // Sizes within the limit whose data is missing or bogus, and layouts the
  // reader does not take.
  cases.push_back({"nodata.png", png_by_hand(300, 200, 8, PNG_COLOR_TYPE_RGB, zlib_of({0, 1, 2})), Ok});
  cases.push_back({"nodata.tif",
                   tiff_by_hand(300, 200, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, 180000, {1, 2}), Ok});
  cases.push_back({"bits.tif", tiff_by_hand(2, 2, 3, 12, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, 18, Bytes(18)), Ok});
  cases.push_back({"cmyk.tif",
                   tiff_by_hand(2, 2, 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_SEPARATED, 16, Bytes(16)), Ok});

  for (const auto& c : cases) {
    const Path p = at(c.name);
    write_bytes(p, c.bytes);
    ::testing::internal::CaptureStderr();
    auto size = image_size(p);
    auto loaded = load_file(p);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "") << c.name;
    if (c.load_fails) {
      EXPECT_FALSE(loaded.ok()) << c.name;
    }
    if (!loaded.ok()) {
      EXPECT_TRUE(starts_with(loaded.error().text(), read_prefix(p))) << loaded.error().text();
      EXPECT_GT(loaded.error().text().size(), read_prefix(p).size()) << c.name;
    } else {
      EXPECT_EQ(loaded->size(), (Size{50, 40})) << c.name;
    }
    if (c.probe == Ok) {
      EXPECT_TRUE(size.ok()) << c.name << ": " << size.error().text();
    } else if (c.probe == Fails) {
      EXPECT_FALSE(size.ok()) << c.name;
    }
    if (!size.ok()) {
      EXPECT_TRUE(starts_with(size.error().text(), read_prefix(p))) << size.error().text();
    }
  }
}

TEST_F(ImageFiles, EmptyJpegFailsToProbeAndLoad) {
  const auto p = at("x.jpg");
  write_bytes(p, {});
  EXPECT_TRUE(starts_with(image_size(p).error().text(), read_prefix(p)));
  EXPECT_TRUE(starts_with(load_file(p).error().text(), read_prefix(p)));
}

// The decode limit is 512 MiB at the file's own layout: probes ignore it,
// loads fail on it before touching the pixel data.
TEST_F(ImageFiles, DecodeLimit) {
  auto limit_hit = [](const std::string& text) {
    return text.find("exceeds the decoding limit") != std::string::npos;
  };
  // RGBA 16-bit 10000 x 10000 (800,000,000 bytes) with a tiny stream.
  const auto big = at("big.png");
  write_bytes(big, png_by_hand(10000, 10000, 16, PNG_COLOR_TYPE_RGB_ALPHA, zlib_of(Bytes(100))));
  auto size = image_size(big);
  ASSERT_TRUE(size.ok()) << size.error().text();
  EXPECT_EQ(*size, (Size{10000, 10000}));
  auto loaded = load_file(big);
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(starts_with(loaded.error().text(), read_prefix(big)));
  EXPECT_TRUE(limit_hit(loaded.error().text())) << loaded.error().text();

  // 8-bit RGB at the same size (300,000,000 bytes) is within the limit and loads.
  {
    const std::uint32_t side = 10000;
    const Bytes row(1 + 3 * side, 0);  // filter byte 0, black pixels
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 1), Z_OK);
    Bytes idat(1 << 20);
    std::size_t used = 0;
    for (std::uint32_t y = 0; y <= side; ++y) {
      const bool last = y == side;
      z.next_in = const_cast<Bytef*>(row.data());
      z.avail_in = last ? 0 : static_cast<uInt>(row.size());
      int rc = Z_OK;
      do {
        if (idat.size() - used < 65536) idat.resize(idat.size() * 2);
        z.next_out = idat.data() + used;
        z.avail_out = static_cast<uInt>(idat.size() - used);
        rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        used = idat.size() - z.avail_out;
      } while (z.avail_in > 0 || (last && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    idat.resize(used);
    const auto rgb = at("rgb8.png");
    write_bytes(rgb, png_by_hand(side, side, 8, PNG_COLOR_TYPE_RGB, idat));
    auto ok = load_file(rgb);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(ok->size(), (Size{side, side}));
    EXPECT_FALSE(ok->is_u16());
  }

  // The largest sizes a header can state do not overflow the check.
  const auto huge = at("huge.png");
  write_bytes(huge, png_by_hand(0x7fffffff, 0x7fffffff, 16, PNG_COLOR_TYPE_RGB_ALPHA, zlib_of(Bytes(10))));
  EXPECT_EQ(*image_size(huge), (Size{0x7fffffff, 0x7fffffff}));
  EXPECT_TRUE(limit_hit(load_file(huge).error().text()));

  // Float RGBA TIFF, 16 bytes a pixel: 8192 x 4096 is exactly the limit and
  // goes on to decode (and fails on the missing strip); one more row is over.
  const auto at_limit = at("at.tif");
  const auto over = at("over.tif");
  write_bytes(at_limit, tiff_by_hand(8192, 4096, 4, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, 1u << 31, {}));
  write_bytes(over, tiff_by_hand(8192, 4097, 4, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, 1u << 31, {}));
  auto at_result = load_file(at_limit);
  ASSERT_FALSE(at_result.ok());
  EXPECT_FALSE(limit_hit(at_result.error().text())) << at_result.error().text();
  EXPECT_TRUE(limit_hit(load_file(over).error().text()));
  EXPECT_EQ(*image_size(over), (Size{8192, 4097}));

  // JPEG and WebP headers patched to large sizes.
  ASSERT_TRUE(save_image(ImageBuf(gradient(16, 16)), at("small.jpg"), 90).ok());
  Bytes jpg = read_bytes(at("small.jpg"));
  auto sof = std::search(jpg.begin(), jpg.end(), std::begin(kSof0), std::end(kSof0));
  ASSERT_NE(sof, jpg.end());
  const std::size_t s = static_cast<std::size_t>(sof - jpg.begin());
  jpg[s + 5] = jpg[s + 7] = 0xfd;  // 65000 x 65000, within what the format allows
  jpg[s + 6] = jpg[s + 8] = 0xe8;
  write_bytes(at("big.jpg"), jpg);
  EXPECT_EQ(*image_size(at("big.jpg")), (Size{65000, 65000}));
  EXPECT_TRUE(limit_hit(load_file(at("big.jpg")).error().text()));

  // A grey JPEG counts the one byte a pixel of its own layout, not the three
  // it decodes to: 14000 x 14000 (196,000,000 bytes, 588,000,000 decoded)
  // goes on past the limit to its pixels, and fails on the missing scan.
  write_grey_jpeg(at("small-grey.jpg"), 16, 8, Bytes(16 * 8, 128));
  const Bytes grey = read_bytes(at("small-grey.jpg"));
  write_bytes(at("grey.jpg"), restated_jpeg(grey, 14000, 14000));
  EXPECT_EQ(*image_size(at("grey.jpg")), (Size{14000, 14000}));
  auto grey_result = load_file(at("grey.jpg"));
  ASSERT_FALSE(grey_result.ok());
  EXPECT_EQ(grey_result.error().text(), read_prefix(at("grey.jpg")) + "Premature end of JPEG file");
  write_bytes(at("grey-over.jpg"), restated_jpeg(grey, 23170, 23171));
  EXPECT_EQ(load_file(at("grey-over.jpg")).error().text(),
            read_prefix(at("grey-over.jpg")) +
                "image of 23170x23171 with 1 bytes per pixel exceeds the decoding limit of 536870912 bytes");

  ASSERT_TRUE(save_image(ImageBuf(gradient(16, 16)), at("small.webp"), 90).ok());
  Bytes webp = read_bytes(at("small.webp"));
  ASSERT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8L");
  webp[21] = webp[22] = webp[23] = 0xff;  // 14-bit width and height minus one: 16384 x 16384
  webp[24] = (webp[24] & 0xf0) | 0x0f;
  write_bytes(at("big.webp"), webp);
  EXPECT_EQ(*image_size(at("big.webp")), (Size{16384, 16384}));
  EXPECT_TRUE(limit_hit(load_file(at("big.webp")).error().text()));
}

// ---- loading at a working size -------------------------------------------------

// A working size is refused when the first file, with its own channels at
// its own depth, could not be decoded at that size within the decoding limit
// of 536,870,912 bytes: what loading it would say, said before any frame is
// stretched to it.
TEST_F(ImageFiles, WorkingSizeWithinTheDecodingLimit) {
  ASSERT_TRUE(save_image(ImageBuf(pattern<std::uint8_t>(3, 4, 1)), at("rgb8.png"), 90).ok());
  ASSERT_TRUE(save_image(ImageBuf(pattern<std::uint16_t>(3, 4, 2)), at("rgb16.png"), 90).ok());
  ASSERT_TRUE(save_image(ImageBuf(pattern<std::uint8_t>(3, 4, 3)), at("rgb8.jpg"), 90).ok());
  ASSERT_TRUE(save_image(ImageBuf(pattern<std::uint16_t>(3, 4, 4)), at("rgb16.tif"), 90).ok());
  // Headers only: a 16-bit grey PNG (2 bytes a pixel in the file, 6 once
  // decoded to RGB), an 8-bit RGBA one (4 bytes a pixel in the file, 3 once
  // decoded), and float samples (12 bytes a pixel in the file, 3 once decoded).
  write_bytes(at("grey16.png"), png_by_hand(15000, 15000, 16, PNG_COLOR_TYPE_GRAY, zlib_of(Bytes(10))));
  write_bytes(at("rgba8.png"), png_by_hand(2, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, zlib_of(Bytes(18))));
  write_bytes(at("float.tif"), tiff_by_hand(2, 2, 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, 48, Bytes(48)));
  write_grey_jpeg(at("grey8.jpg"), 4, 3, Bytes(4 * 3, 60));
  const Source in_memory = Source::array(ImageBuf(pattern<std::uint16_t>(2, 2, 5)));

  auto over = [](const char* size, int bytes) {
    return std::string("image of ") + size + " with " + std::to_string(bytes) +
           " bytes per pixel exceeds the decoding limit of 536870912 bytes";
  };
  const struct {
    const char* name;  // null: the in-memory frame
    std::size_t w, h;
    std::string reason;  // empty: accepted
  } cases[] = {
      // 16384 x 10922 x 3 = 536,838,144 bytes; one more row passes the limit.
      {"rgb8.png", 16384, 10922, ""},
      {"rgb8.png", 16384, 10923, over("16384x10923", 3)},
      {"rgb8.jpg", 10923, 16384, over("10923x16384", 3)},
      // 16384 x 5461 x 6 = 536,838,144 bytes.
      {"rgb16.png", 16384, 5461, ""},
      {"rgb16.png", 16384, 5462, over("16384x5462", 6)},
      {"rgb16.tif", 5462, 16384, over("5462x16384", 6)},
      // Within the limit at the file's own 2 bytes a pixel, though not at
      // the 6 of its decoded RGB: the file itself decodes at these sizes.
      {"grey16.png", 9500, 9500, ""},
      {"grey16.png", 15000, 15000, ""},
      {"grey16.png", 16384, 16384, ""},  // exactly the limit
      {"grey16.png", 16384, 16385, over("16384x16385", 2)},
      {"grey16.png", 60000, 60000, over("60000x60000", 2)},
      {"rgba8.png", 16384, 8192, ""},
      {"rgba8.png", 16384, 8193, over("16384x8193", 4)},
      // 8192 x 5461 x 12 = 536,838,144 bytes.
      {"float.tif", 8192, 5461, ""},
      {"float.tif", 16384, 10922, over("16384x10922", 12)},
      // A grey JPEG: one byte a pixel in the file, three once decoded.
      {"grey8.jpg", 14000, 14000, ""},
      {"grey8.jpg", 23170, 23170, ""},  // 536,848,900 bytes
      {"grey8.jpg", 23170, 23171, over("23170x23171", 1)},
      {"rgb8.png", std::size_t(-1), 2, over("18446744073709551615x2", 3)},
      // Not checked: pixels already in memory, and a file loading will report.
      {nullptr, 60000, 60000, ""},
      {"missing.png", 60000, 60000, ""},
  };
  for (const auto& c : cases) {
    const Source frame = c.name ? Source::path(at(c.name)) : in_memory;
    SCOPED_TRACE(std::string(c.name ? c.name : "in memory") + " at " + std::to_string(c.w) + "x" +
                 std::to_string(c.h));
    auto checked = check_working_size(frame, c.w, c.h);
    if (c.reason.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().text();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().text(), read_prefix(at(c.name)) + c.reason);
    }
  }
  // The header still says what it says.
  EXPECT_EQ(*image_size(at("grey16.png")), (Size{15000, 15000}));
}

TEST_F(ImageFiles, LoadU8AndF32Conversions) {
  auto u16 = Img<std::uint16_t>::zeros(1, 3, 3);
  u16.data = {0x1234, 65535, 256, 255, 0, 0x8000, 1, 2, 3};
  const auto src = Source::array(ImageBuf(u16));
  auto a = load_u8(src, 3, 1);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->data, (Samples<std::uint8_t>{0x12, 255, 1, 0, 0, 0x80, 0, 0, 0}));
  auto f = load_native_f32(src, 3, 1);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->data[0], 4660.0f);
  EXPECT_EQ(f->data[1], 65535.0f);

  // A file source decodes the file each time, with the same conversions.
  ASSERT_TRUE(save_image(ImageBuf(u16), at("s.png"), 0).ok());
  auto from_file = load_u8(Source::path(at("s.png")), 3, 1);
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_file->data, a->data);
  auto f_file = load_native_f32(Source::path(at("s.png")), 3, 1);
  ASSERT_TRUE(f_file.ok());
  EXPECT_EQ(f_file->data, f->data);

  auto missing = load_u8(Source::path(at("none.png")), 3, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), load_file(at("none.png")).error().text());
}

TEST_F(ImageFiles, LoadStretchesToTheWorkingSize) {
  const auto frame = pattern<std::uint8_t>(300, 400, 9);
  const auto src = Source::array(ImageBuf(frame));
  auto same = load_u8(src, 400, 300);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->data, frame.data);
  auto stretched = load_u8(src, 200, 200);
  ASSERT_TRUE(stretched.ok());
  EXPECT_EQ(stretched->rows, 200u);
  EXPECT_EQ(stretched->cols, 200u);
  EXPECT_EQ(stretched->channels, 3u);

  // A uniform image stays uniform whatever the aspect ratio.
  auto flat = Img<std::uint16_t>::zeros(30, 40, 3);
  std::fill(flat.data.begin(), flat.data.end(), 1000);
  auto f = load_native_f32(Source::array(ImageBuf(flat)), 13, 7);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->rows, 7u);
  EXPECT_EQ(f->cols, 13u);
  for (float v : f->data) ASSERT_NEAR(v, 1000.0f, 1e-3f);
}

// ---- saving ------------------------------------------------------------------

// A photograph-like image: smooth shading under a little grain, at either
// depth (the 16-bit one with grain in its low byte too).
template <class T>
Img<T> shaded(std::size_t rows, std::size_t cols) {
  auto img = Img<T>::zeros(rows, cols, 3);
  const auto grain = pattern<std::uint8_t>(rows, cols, 11);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t i = (r * cols + c) * 3 + k;
        const std::size_t v = (r * (k + 1) + c * (3 - k)) * 200 / (3 * (rows + cols)) + (grain.data[i] & 3);
        img.data[i] = static_cast<T>(sizeof(T) == 1 ? v : v << 8 | (grain.data[i] & 15));
      }
    }
  }
  return img;
}

TEST_F(ImageFiles, SaveRoundTrips) {
  // Noise, and a larger shaded image: several TIFF strips, many deflate
  // blocks, and content that every lossless format must compress.
  const struct { const char* name; Img<std::uint8_t> u8; Img<std::uint16_t> u16; bool compressible; } images[] = {
      {"noise", pattern<std::uint8_t>(23, 37, 1), pattern<std::uint16_t>(23, 37, 2), false},
      {"shaded", shaded<std::uint8_t>(300, 500), shaded<std::uint16_t>(300, 500), true},
  };
  const struct { const char* name; bool sixteen; bool loads_u16; } exact[] = {
      {"a8.png", false, false}, {"a16.png", true, true},   {"a8.tif", false, false},
      {"a16.TIFF", true, true}, {"a8.webp", false, false}, {"a16.WebP", true, false},
  };
  for (const auto& image : images) {
    const auto& u8 = image.u8;
    const auto& u16 = image.u16;
    const Size size{u8.cols, u8.rows};
    Samples<std::uint8_t> high(u16.data.size());
    for (std::size_t i = 0; i < high.size(); ++i) high[i] = static_cast<std::uint8_t>(u16.data[i] >> 8);
    for (const auto& c : exact) {
      const std::string what = std::string(image.name) + " " + c.name;
      const Path p = at(c.name);
      auto saved = c.sixteen ? save_image(ImageBuf(u16), p, 50) : save_image(ImageBuf(u8), p, 50);
      ASSERT_TRUE(saved.ok()) << what << ": " << saved.error().text();
      auto back = load_file(p);
      ASSERT_TRUE(back.ok()) << what << ": " << back.error().text();
      EXPECT_EQ(back->size(), size) << what;
      EXPECT_EQ(*image_size(p), size) << what;
      ASSERT_EQ(back->is_u16(), c.loads_u16) << what;
      if (c.loads_u16) {
        EXPECT_EQ(back->u16()->data, u16.data) << what;
      } else {
        EXPECT_EQ(back->u8()->data, c.sixteen ? high : u8.data) << what;
      }
      if (image.compressible) {
        const std::size_t raw = u8.data.size() * (c.loads_u16 ? 2 : 1);
        EXPECT_LT(fs::file_size(p), raw / 4 * 3) << what;
      }
    }
  }

  // JPEG (and jfif) is lossy: a smooth image comes back close, at 8 bits; a
  // 16-bit image is written from its high bytes.
  const auto smooth = gradient(32, 48);
  auto smooth16 = Img<std::uint16_t>::zeros(32, 48, 3);
  for (std::size_t i = 0; i < smooth.data.size(); ++i) {
    smooth16.data[i] = static_cast<std::uint16_t>(smooth.data[i] << 8 | 0xff);
  }
  const struct { const char* name; bool sixteen; } lossy_cases[] = {
      {"OUT.JPG", false}, {"b.jpeg", true}, {"c.jfif", false}, {"d.JFIF", true}};
  for (const auto& c : lossy_cases) {
    const Path p = at(c.name);
    auto saved = c.sixteen ? save_image(ImageBuf(smooth16), p, 95) : save_image(ImageBuf(smooth), p, 95);
    ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error().text();
    auto back = load_file(p);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text();
    ASSERT_FALSE(back->is_u16()) << c.name;
    ASSERT_EQ(back->size(), (Size{48, 32})) << c.name;
    double err = 0;
    for (std::size_t i = 0; i < smooth.data.size(); ++i) err += std::abs(back->u8()->data[i] - smooth.data[i]);
    EXPECT_LT(err / static_cast<double>(smooth.data.size()), 2.0) << c.name;
  }
  // The written JPEG is baseline (SOF0) with a JFIF header and no chroma subsampling.
  Bytes jpg = read_bytes(at("OUT.JPG"));
  ASSERT_GT(jpg.size(), 20u);
  EXPECT_EQ(std::string(jpg.begin() + 6, jpg.begin() + 10), "JFIF");
  auto sof = std::search(jpg.begin(), jpg.end(), std::begin(kSof0), std::end(kSof0));
  ASSERT_NE(sof, jpg.end());
  EXPECT_EQ(sof[9], 3);  // components
  for (int k = 0; k < 3; ++k) EXPECT_EQ(sof[11 + 3 * k], 0x11) << "component " << k;
}

TEST_F(ImageFiles, QualityIsClampedAndOnlyMattersForJpeg) {
  const ImageBuf img(pattern<std::uint8_t>(24, 24, 5));
  auto bytes_at = [&](const char* name, std::uint8_t q) {
    EXPECT_TRUE(save_image(img, at(name), q).ok());
    return read_bytes(at(name));
  };
  EXPECT_EQ(bytes_at("q0.jpg", 0), bytes_at("q1.jpg", 1));
  EXPECT_EQ(bytes_at("q255.jpg", 255), bytes_at("q100.jpg", 100));
  EXPECT_NE(bytes_at("q50.jpg", 50), bytes_at("q100.jpg", 100));
  // Every quality up to 100 reaches the encoder: each of 95 to 100 scales the
  // quantisation tables differently, so no two of their files are the same.
  std::vector<Bytes> top;
  for (int q = 95; q <= 100; ++q) {
    top.push_back(bytes_at(("top" + std::to_string(q) + ".jpg").c_str(), static_cast<std::uint8_t>(q)));
  }
  for (std::size_t i = 0; i < top.size(); ++i) {
    for (std::size_t j = i + 1; j < top.size(); ++j) {
      EXPECT_FALSE(top[i] == top[j]) << "quality " << 95 + i << " writes what " << 95 + j << " writes";
    }
  }
  EXPECT_GT(bytes_at("q100.jpg", 100).size(), bytes_at("q1.jpg", 1).size());
  for (const char* ext : {"png", "tif", "webp"}) {
    EXPECT_EQ(bytes_at((std::string("l.") + ext).c_str(), 0), bytes_at((std::string("h.") + ext).c_str(), 100)) << ext;
  }
  // jfif keeps the codec's default quality whatever is asked.
  EXPECT_EQ(bytes_at("a.jfif", 1), bytes_at("b.jfif", 100));
  EXPECT_EQ(bytes_at("a.jfif", 1), bytes_at("q75.jpg", 75));
}

TEST_F(ImageFiles, SaveRefusalsLeaveFilesAlone) {
  const ImageBuf good(pattern<std::uint8_t>(4, 4, 1));
  // One channel: fewer than 3 x width x height samples.
  const ImageBuf short_u8(Img<std::uint8_t>::zeros(4, 4, 1));
  const ImageBuf short_u16(Img<std::uint16_t>::zeros(4, 4, 2));
  const ImageBuf wide(Img<std::uint8_t>::zeros(1, 70000, 3));
  const ImageBuf webp_wide(Img<std::uint8_t>::zeros(16384, 1, 3));
  const ImageBuf empty(Img<std::uint8_t>::zeros(0, 5, 3));
  const Bytes kept = {'k', 'e', 'e', 'p'};

  const struct { const char* name; const ImageBuf* image; const char* message; } cases[] = {
      {"a.jpg", &short_u8, "image buffer has the wrong length"},
      {"a.webp", &short_u16, "image buffer has the wrong length"},
      {"a.png", &short_u8, "image buffer has the wrong length"},
      {"a.tif", &short_u16, "image buffer has the wrong length"},
      {"a.bmp", &short_u8, "image buffer has the wrong length"},
      {"b.jpg", &wide, nullptr},
      {"b.webp", &webp_wide, nullptr},
      {"c.jpg", &empty, nullptr},
      {"c.png", &empty, nullptr},
      {"c.tif", &empty, nullptr},
      {"c.webp", &empty, nullptr},
  };
  for (const auto& c : cases) {
    const Path p = at(c.name);
    write_bytes(p, kept);
    auto r = save_image(*c.image, p, 90);
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.message) {
      EXPECT_EQ(r.error().text(), c.message) << c.name;
    } else {
      EXPECT_TRUE(starts_with(r.error().text(), write_prefix(p))) << r.error().text();
    }
    EXPECT_EQ(read_bytes(p), kept) << c.name;
  }

  // An extension that names no format: an error, and nothing is created.
  for (const char* name : {"out", "out.bmp", "out.", "out.jpg.bak", ".png"}) {
    const Path p = at(name);
    auto r = save_image(good, p, 90);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(starts_with(r.error().text(), write_prefix(p))) << r.error().text();
    EXPECT_FALSE(fs::exists(p)) << name;
  }
}

TEST_F(ImageFiles, SaveOsFailures) {
  const ImageBuf img(pattern<std::uint16_t>(64, 64, 1));
  // A file that cannot be created: "could not create" for JPEG only.
  const Path no_dir = at("none/x.jpg");
  EXPECT_EQ(save_image(img, no_dir, 90).error().text(),
            "could not create '" + no_dir.string() + "': No such file or directory (os error 2)");
  for (const char* name : {"none/x.png", "none/x.tif", "none/x.webp", "none/x.jfif"}) {
    const Path p = at(name);
    EXPECT_EQ(save_image(img, p, 90).error().text(),
              write_prefix(p) + "No such file or directory (os error 2)");
  }
  // A destination that cannot be replaced: the file written beside it is
  // removed again and the message is that of a file that cannot be created.
  fs::create_directory(at("taken.jpg"));
  fs::create_directory(at("taken.png"));
  EXPECT_EQ(save_image(img, at("taken.jpg"), 90).error().text(),
            "could not create '" + at("taken.jpg").string() + "': Is a directory (os error 21)");
  EXPECT_EQ(save_image(img, at("taken.png"), 90).error().text(),
            write_prefix(at("taken.png")) + "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"taken.jpg", "taken.png"}));
  EXPECT_TRUE(fs::is_empty(at("taken.jpg")));
}

// A save that fails part-way, here on the file-size limit, leaves the file it
// would have replaced exactly as it was and nothing else behind: whether the
// failure comes at the final flush of a small image or in the middle of a
// large one.
TEST_F(ImageFiles, FailedSavesLeaveTheEarlierFileWhole) {
  const ImageBuf earlier(pattern<std::uint8_t>(30, 20, 3));
  const ImageBuf small(pattern<std::uint16_t>(40, 40, 11));
  const ImageBuf large(pattern<std::uint16_t>(400, 400, 12));
  for (const char* name : {"r.jpg", "r.png", "r.tif", "r.webp", "r.jfif"}) {
    for (const ImageBuf* image : {&small, &large}) {
      SCOPED_TRACE(std::string(name) + (image == &small ? " small" : " large"));
      const Path p = at(name);
      ASSERT_TRUE(save_image(earlier, p, 90).ok());
      const Bytes before = read_bytes(p);
      const std::string outcome = in_child_with_file_limit(2048, [&] {
        auto r = save_image(*image, p, 90);
        return r.ok() ? std::string("saved") : r.error().text();
      });
      EXPECT_EQ(outcome, write_prefix(p) + "File too large (os error 27)");
      EXPECT_EQ(read_bytes(p), before);
      EXPECT_EQ(names_in(dir_), std::vector<std::string>{name});
      fs::remove(p);
    }
  }
}

// A save replaces the whole file in one step, and the new file has the mode
// a plain create gives it.
TEST_F(ImageFiles, SavesReplaceTheFile) {
  const ImageBuf first(pattern<std::uint8_t>(30, 20, 4));
  const ImageBuf second(pattern<std::uint16_t>(25, 35, 5));
  const mode_t old_mask = ::umask(027);
  for (const char* name : {"s.jpg", "s.png", "s.tif", "s.webp"}) {
    SCOPED_TRACE(name);
    const Path p = at(name);
    ASSERT_TRUE(save_image(first, p, 90).ok());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_TRUE(save_image(second, p, 90).ok());
    EXPECT_EQ(*image_size(p), (Size{35, 25}));
  }
  ::umask(old_mask);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"s.jpg", "s.png", "s.tif", "s.webp"}));
}

// A replaced file keeps its permission bits whatever the umask says, in every
// format; a new file still has the plain-create mode.
TEST_F(ImageFiles, ReplacedFilesKeepTheirPermissions) {
  const ImageBuf first(pattern<std::uint8_t>(30, 20, 4));
  const ImageBuf second(pattern<std::uint16_t>(25, 35, 5));
  const mode_t old_mask = ::umask(077);
  for (const char* name : {"p.jpg", "p.png", "p.tif", "p.webp", "p.jfif"}) {
    for (const mode_t mode : {0644, 0640, 0604, 0755, 0444, 0600}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(mode));
      const Path p = at(name);
      ASSERT_TRUE(save_image(first, p, 90).ok());
      EXPECT_EQ(mode_of(p), 0600u);
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
      ASSERT_TRUE(save_image(second, p, 90).ok());
      EXPECT_EQ(mode_of(p), mode);
      EXPECT_EQ(*image_size(p), (Size{35, 25}));
      fs::remove(p);
    }
  }
  ::umask(old_mask);
  EXPECT_TRUE(fs::is_empty(dir_));
}

// The owner and group stay where the process may keep them. Where it may not
// keep the group, the group gets no more than everyone else, so that no one
// can read the new file who could not read the old.
TEST_F(ImageFiles, ReplacedFilesKeepTheirOwnerWherePossible) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  const ImageBuf first(pattern<std::uint8_t>(30, 20, 4));
  const ImageBuf second(pattern<std::uint8_t>(25, 35, 5));
  // Root keeps both.
  const Path p = at("owned.png");
  ASSERT_TRUE(save_image(first, p, 90).ok());
  ASSERT_EQ(::chown(p.c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(save_image(second, p, 90).ok());
  EXPECT_EQ(owner_and_mode(p), "4321:4322 0640");

  // Another user, who may write the folder but not give files away.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const struct { std::vector<gid_t> groups; mode_t before; const char* after; } cases[] = {
      {{}, 0640, "5000:5000 0600"},
      {{}, 0664, "5000:5000 0644"},
      {{}, 0604, "5000:5000 0644"},
      {{6000}, 0640, "5000:6000 0640"},  // a group of the user's own is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + (c.groups.empty() ? "" : " in the group"));
    ASSERT_TRUE(save_image(first, p, 90).ok());
    ASSERT_EQ(::chown(p.c_str(), 6000, 6000), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    const std::string outcome = in_child_as(5000, 5000, c.groups, [&] {
      auto r = save_image(second, p, 90);
      return r.ok() ? owner_and_mode(p) : r.error().text();
    });
    EXPECT_EQ(outcome, c.after);
    EXPECT_EQ(*image_size(p), (Size{35, 25}));
  }
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"owned.png"});
}

// A destination that is a symbolic link: the file it leads to is replaced, in
// that file's folder, and the link stays as it was. A link that leads nowhere
// yet has its file made; one that leads to a folder or round in a loop is an
// error that changes nothing.
TEST_F(ImageFiles, SavesGoThroughSymbolicLinks) {
  const ImageBuf earlier(pattern<std::uint8_t>(30, 20, 4));
  const ImageBuf image(pattern<std::uint16_t>(25, 35, 5));
  fs::create_directories(at("sub/deeper"));
  const struct {
    const char* link;    // the path saved to
    std::vector<std::pair<std::string, std::string>> links;  // made first: name -> target
    const char* target;  // the file that receives the image
    bool earlier;        // whether the target holds an earlier image
  } cases[] = {
      {"same.png", {{"same.png", "real.png"}}, "real.png", true},
      {"abs.png", {{"abs.png", at("sub/real.png").string()}}, "sub/real.png", true},
      {"sub/up.png", {{"sub/up.png", "../real.png"}}, "real.png", true},
      {"a.png", {{"a.png", "sub/b.png"}, {"sub/b.png", "deeper/c.png"}}, "sub/deeper/c.png", true},
      {"dangling.png", {{"dangling.png", "sub/made.png"}}, "sub/made.png", false},
      {"sub/../same.png", {{"same.png", "real.png"}}, "real.png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const Path target = at(c.target);
    if (c.earlier) {
      ASSERT_TRUE(save_image(earlier, target, 90).ok());
      ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    }
    for (const auto& [name, to] : c.links) fs::create_symlink(to, at(name));
    ASSERT_TRUE(save_image(image, at(c.link), 90).ok());
    for (const auto& [name, to] : c.links) {
      ASSERT_TRUE(fs::is_symlink(at(name))) << name;
      EXPECT_EQ(fs::read_symlink(at(name)).string(), to);
    }
    EXPECT_EQ(*image_size(target), (Size{35, 25}));
    EXPECT_EQ(*image_size(at(c.link)), (Size{35, 25}));
    if (c.earlier) {
      EXPECT_EQ(mode_of(target), 0600u);
    }
    for (const auto& [name, to] : c.links) fs::remove(at(name));
    fs::remove(target);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"sub"});
    EXPECT_EQ(names_in(at("sub")), std::vector<std::string>{"deeper"});
    EXPECT_TRUE(fs::is_empty(at("sub/deeper")));
  }

  fs::create_symlink("sub", at("folder.png"));
  fs::create_symlink("loop2.png", at("loop1.png"));
  fs::create_symlink("loop1.png", at("loop2.png"));
  EXPECT_EQ(save_image(image, at("folder.png"), 90).error().text(),
            write_prefix(at("folder.png")) + "Is a directory (os error 21)");
  EXPECT_EQ(save_image(image, at("loop1.png"), 90).error().text(),
            write_prefix(at("loop1.png")) + "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"folder.png", "loop1.png", "loop2.png", "sub"}));
}

// A file replaced by a save is a new file: another hard link to the old one
// keeps the old content.
TEST_F(ImageFiles, HardLinksKeepTheEarlierContent) {
  const ImageBuf earlier(pattern<std::uint8_t>(30, 20, 4));
  const ImageBuf image(pattern<std::uint8_t>(25, 35, 5));
  ASSERT_TRUE(save_image(earlier, at("a.png"), 90).ok());
  const Bytes before = read_bytes(at("a.png"));
  fs::create_hard_link(at("a.png"), at("b.png"));
  ASSERT_TRUE(save_image(image, at("a.png"), 90).ok());
  EXPECT_EQ(*image_size(at("a.png")), (Size{35, 25}));
  EXPECT_EQ(read_bytes(at("b.png")), before);
}

// A destination that is a device, a FIFO or a socket, named directly or at
// the end of its links, is refused by the save and by the check made before
// a run alike, in the words reading uses for it, and left exactly as it was:
// not replaced, and never opened (a FIFO without a reader would keep its
// writer waiting). They run in a child, so that a wait ends the test.
TEST_F(ImageFiles, DevicesFifosAndSocketsAreRefused) {
  ASSERT_EQ(::mkfifo(at("fifo.png").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = at("sock.tif").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  std::vector<std::string> destinations = {"fifo.png", "to_fifo.jpg", "to_to_fifo.webp", "sock.tif", "to_sock.jpeg"};
  fs::create_symlink("fifo.png", at("to_fifo.jpg"));
  fs::create_symlink(at("to_fifo.jpg"), at("to_to_fifo.webp"));
  fs::create_symlink("sock.tif", at("to_sock.jpeg"));
  // /dev/null's numbers, and a block device's, made here where the process may.
  if (::mknod(at("null.jpg").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
    ASSERT_EQ(::mknod(at("block.png").c_str(), S_IFBLK | 0600, ::makedev(7, 0)), 0);
    fs::create_symlink("null.jpg", at("to_null.tiff"));
    destinations.insert(destinations.end(), {"null.jpg", "to_null.tiff", "block.png"});
  }
  auto states = [&] {
    std::string text;
    for (const std::string& name : names_in(dir_)) {
      struct stat st {};
      ::lstat(at(name).c_str(), &st);
      text += name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_rdev) + " " +
              std::to_string(st.st_ino) + "\n";
    }
    return text;
  };
  const std::string before = states();

  std::string expected;
  for (const std::string& name : destinations) {
    const std::string ext = name.substr(name.rfind('.') + 1);
    const std::string prefix = ext.starts_with("jp") ? "could not create '" + at(name).string() + "': "
                                                     : write_prefix(at(name));
    expected += prefix + "not a regular file\n";
    expected += prefix + "not a regular file\n";
  }
  const ImageBuf img(pattern<std::uint8_t>(4, 4, 1));
  const std::string outcome = in_child([] { return true; }, "", [&] {
    std::string text;
    for (const std::string& name : destinations) {
      const auto saved = save_image(img, at(name), 90);
      text += (saved.ok() ? std::string("saved") : saved.error().text()) + "\n";
      const auto checked = check_destination(at(name));
      text += (checked.ok() ? std::string("accepted") : checked.error().text()) + "\n";
    }
    return text;
  });
  EXPECT_EQ(outcome, expected);
  EXPECT_EQ(states(), before);
}

// A save asks its stop query once, when the whole file is on disk and just
// before it takes the destination's place: a yes leaves the earlier file as
// it was and nothing else behind. While it is written the file has no name,
// where the folder's file system allows it.
TEST_F(ImageFiles, AStopBeforeTheRenameAbandonsTheSave) {
  const ImageBuf earlier(pattern<std::uint8_t>(30, 20, 4));
  const ImageBuf image(pattern<std::uint16_t>(25, 35, 5));
  const bool unnamed = takes_unnamed_files(dir_);
  for (const char* name : {"r.jpg", "r.png", "r.tif", "r.webp", "r.jfif"}) {
    for (const bool stop : {true, false}) {
      SCOPED_TRACE(std::string(name) + (stop ? " stopped" : " saved"));
      const Path p = at(name);
      ASSERT_TRUE(save_image(earlier, p, 90).ok());
      ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
      const Bytes before = read_bytes(p);
      int asked = 0;
      std::vector<std::string> seen;
      Bytes written;
      auto saved = save_image(image, p, 90, [&] {
        ++asked;
        seen = names_in(dir_);
        written = open_file_in(dir_);
        return stop;
      });
      EXPECT_EQ(asked, 1);
      if (unnamed) {
        EXPECT_EQ(seen, std::vector<std::string>{name});
      } else {
        EXPECT_EQ(seen.size(), 2u);
      }
      if (stop) {
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().text(), "Interrupted");
        EXPECT_EQ(read_bytes(p), before);
      } else {
        ASSERT_TRUE(saved.ok()) << saved.error().text();
        EXPECT_EQ(read_bytes(p), written);
        EXPECT_EQ(*image_size(p), (Size{35, 25}));
        EXPECT_EQ(mode_of(p), 0640u);
      }
      EXPECT_EQ(names_in(dir_), std::vector<std::string>{name});
      fs::remove(p);
    }
  }
}

// Where the folder's file system makes no unnamed files (the kernel made to
// refuse them as such file systems do), the file is written under a
// temporary name beside the destination, and the save keeps every promise.
TEST_F(ImageFiles, WithoutUnnamedFilesTheFileIsWrittenUnderATemporaryName) {
  const ImageBuf earlier(pattern<std::uint8_t>(30, 20, 4));
  const ImageBuf image(pattern<std::uint16_t>(25, 35, 5));
  const Path p = at("r.png");
  // The names in the folder, a temporary one with its random part as "#".
  auto names = [&] {
    std::string text;
    for (std::string name : names_in(dir_)) {
      if (name.starts_with(".r.png.") && name.size() == 27 && name.ends_with(".tmp")) name = ".r.png.#.tmp";
      text += name + " ";
    }
    return text;
  };
  for (const int refusal : {EOPNOTSUPP, EISDIR, EINVAL}) {
    SCOPED_TRACE(refusal);
    const std::string outcome = in_child([&] { return refuse_unnamed_files(refusal); }, "<no filter>", [&] {
      ::umask(027);
      std::string text;
      auto r = save_image(earlier, p, 90);
      text += (r.ok() ? owner_and_mode(p) : r.error().text()) + " | " + names() + "| ";
      ::chmod(p.c_str(), 0604);
      r = save_image(image, p, 90, [&] {
        text += names() + "| ";
        return false;
      });
      text += (r.ok() ? owner_and_mode(p) : r.error().text()) + " | ";
      r = save_image(earlier, p, 90, [] { return true; });
      text += (r.ok() ? std::string("saved") : r.error().text()) + " | ";
      text += (check_destination(at("new.jpg")).ok() ? "fits" : "refused") + std::string(" | ") + names();
      return text;
    });
    if (outcome == "<no filter>") GTEST_SKIP() << "no system call filter here";
    const std::string owner = std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
    EXPECT_EQ(outcome, owner + " 0640 | r.png | .r.png.#.tmp r.png | " + owner +
                           " 0604 | Interrupted | fits | r.png ");
    EXPECT_EQ(*image_size(p), (Size{35, 25}));
    fs::remove(p);
  }
}

// The check made before a run: for every destination it refuses, its message
// is the one the save gives; it leaves nothing behind, and an earlier file
// untouched.
TEST_F(ImageFiles, DestinationCheckAgreesWithTheSave) {
  const ImageBuf img(pattern<std::uint8_t>(4, 4, 1));
  fs::create_directory(at("folder"));
  fs::create_directory(at("taken.jpg"));
  fs::create_directory(at("taken.tif"));
  write_bytes(at("file.png"), {'k'});
  fs::create_symlink("taken.tif", at("to_folder.tif"));
  const struct { std::string path; std::string reason; } refused[] = {
      {at("out.xyz").string(), "the image format could not be determined from the file extension"},
      {"", "the image format could not be determined from the file extension"},
      {at("folder").string(), "the image format could not be determined from the file extension"},
      {at("none/x.jpg").string(), "No such file or directory (os error 2)"},
      {at("none/x.png").string(), "No such file or directory (os error 2)"},
      {at("taken.jpg").string(), "Is a directory (os error 21)"},
      {at("taken.tif").string(), "Is a directory (os error 21)"},
      {at("to_folder.tif").string(), "Is a directory (os error 21)"},
      {at("file.png/x.webp").string(), "Not a directory (os error 20)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    const auto checked = check_destination(c.path);
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().text().ends_with(": " + c.reason)) << checked.error().text();
    EXPECT_EQ(checked.error().text(), save_image(img, c.path, 90).error().text());
  }
  EXPECT_EQ(check_format(at("out.xyz")).error().text(), check_destination(at("out.xyz")).error().text());
  EXPECT_TRUE(check_format(at("none/x.png")).ok());

  ASSERT_EQ(::chmod(at("file.png").c_str(), 0600), 0);
  for (const char* name : {"new.jpg", "new.tiff", "file.png"}) {
    EXPECT_TRUE(check_destination(at(name)).ok()) << name;
  }
  EXPECT_EQ(read_bytes(at("file.png")), Bytes{'k'});
  EXPECT_EQ(mode_of(at("file.png")), 0600u);
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"file.png", "folder", "taken.jpg", "taken.tif", "to_folder.tif"}));
}

TEST_F(ImageFiles, ConcurrentLoadsAgree) {
  const ImageBuf u16(pattern<std::uint16_t>(30, 20, 7));
  const ImageBuf u8(pattern<std::uint8_t>(30, 20, 8));
  const char* names[] = {"c.png", "c.tif", "c.webp", "c.jpg"};
  ASSERT_TRUE(save_image(u16, at(names[0]), 90).ok());
  ASSERT_TRUE(save_image(u16, at(names[1]), 90).ok());
  ASSERT_TRUE(save_image(u8, at(names[2]), 90).ok());
  ASSERT_TRUE(save_image(u8, at(names[3]), 90).ok());
  std::vector<ImageBuf> expected;
  for (const char* n : names) expected.push_back(*load_file(at(n)));

  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const int k = (t + i) % 4;
        auto img = load_file(at(names[k]));
        const bool same = img.ok() && img->is_u16() == expected[k].is_u16() &&
                          (img->is_u16() ? img->u16()->data == expected[k].u16()->data
                                         : img->u8()->data == expected[k].u8()->data);
        if (!same) ++mismatches[t];
        auto bad = load_file(at("missing.tif"));
        if (bad.ok()) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(U8At, LendsAnInMemoryFrameOfTheSizeAndLoadsAnyOther) {
  Img<std::uint8_t> rgb = Img<std::uint8_t>::zeros(3, 4, 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb.data[i] = static_cast<std::uint8_t>(i);
  Img<std::uint16_t> deep = Img<std::uint16_t>::zeros(3, 4, 3);
  for (auto& v : deep.data) v = 0x1234;
  const Source eight = Source::array(ImageBuf(rgb));
  const Source sixteen = Source::array(ImageBuf(deep));

  Img<std::uint8_t> storage;
  auto same = u8_at(eight, 4, 3, storage);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, eight.image()->u8());  // lent, not copied
  EXPECT_TRUE(storage.empty());

  struct Case {
    const Source* source;
    std::size_t w, h;
  } loaded[] = {{&eight, 2, 2}, {&sixteen, 4, 3}};
  for (const auto& c : loaded) {
    auto r = u8_at(*c.source, c.w, c.h, storage);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, &storage);
    auto direct = load_u8(*c.source, c.w, c.h);
    ASSERT_TRUE(direct);
    EXPECT_EQ(storage.data, direct->data);
  }

  auto missing = u8_at(Source::path("/nonexistent/x.png"), 4, 3, storage);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("could not read image '/nonexistent/x.png': ", 0), 0u);
}
