// The resident memory of this process, for the benchmarks that report bytes per datom: the
// current resident set and its peak, read from /proc (Linux), and a reset of the peak so that it
// covers one phase of a run.
//
// Plain functions; any thread may call them. Where /proc is not there they report 0.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

namespace velsar::bench {

// Resident bytes now.
inline std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The highest resident bytes since the process started or since the last reset_peak_resident().
inline std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // in kB
  }
  return 0;
}

// Makes the peak start again from the present resident size.
inline void reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace velsar::bench
