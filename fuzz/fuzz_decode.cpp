// libFuzzer target of the image decoders. Each input is written to a file
// whose extension names the format under test (TESSAPLANE_FUZZ_FORMAT: jpg,
// png, tif or webp), then probed and decoded the way the engine reads every
// frame. Besides what the sanitizers catch, an image that decodes must have
// the size its probe reported.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image_source.hpp"

namespace {

std::string g_folder;
std::string g_file;

void remove_input() {
  ::unlink(g_file.c_str());
  ::rmdir(g_folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* format = std::getenv("TESSAPLANE_FUZZ_FORMAT");
  const std::string ext = format ? format : "";
  if (ext != "jpg" && ext != "png" && ext != "tif" && ext != "webp") {
    std::fprintf(stderr, "set TESSAPLANE_FUZZ_FORMAT to jpg, png, tif or webp\n");
    std::exit(2);
  }
  const char* tmp = std::getenv("TMPDIR");
  g_folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessaplane-fuzz-XXXXXX";
  if (::mkdtemp(g_folder.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  g_file = g_folder + "/input." + ext;
  std::atexit(remove_input);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);

  using namespace tessaplane_core;
  const image_source::Path path(g_file);
  const auto probed = image_source::image_size(path);
  const auto decoded = image_source::load_file(path);
  if (decoded && (!probed || decoded->size() != *probed)) {
    std::fprintf(stderr, "decoded %zux%zu, but the probe said %s\n", decoded->cols(), decoded->rows(),
                 probed ? (std::to_string(probed->width) + "x" + std::to_string(probed->height)).c_str()
                        : probed.error().text().c_str());
    std::abort();
  }
  return 0;
}
