// Resident memory readings for the benchmark programs (Linux /proc).
#pragma once

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// A "VmRSS:" / "VmHWM:" line of /proc/self/status in MiB, or -1.
inline double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::stod(line.substr(n + 1)) / 1024.0;
  }
  return -1.0;
}

// Lets the next peak ("VmHWM:") reading cover only what follows; false when
// the kernel refuses.
inline bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

}  // namespace bench
