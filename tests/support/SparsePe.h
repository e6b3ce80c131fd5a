// A PE image whose headers declare a resource section, resource directory and version resource
// of gigabytes while the file holds a few kilobytes of data (the rest is a hole), and a way to run
// a reader on it in a child process under an address-space limit, measuring its peak memory.
// Header-only: the tests and the registry benchmark both use it.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace qztest {

// Writes the image: one ".rsrc" section of `declared` bytes at file offset 0x400, and the resource
// directory, the resource data entry and the resource data all declared that large (less what
// comes before them). The file is cut to 0x400 + `declared` bytes, all a hole past the first 4
// KiB. With `withBlock`, a version block of version 1.2.3.4 starts the resource data; without it
// the data are zeros. Returns false when the file cannot be written.
inline bool WriteSparsePe(const std::string& path, uint32_t declared, bool withBlock) {
  std::vector<uint8_t> f(0x1000, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  f[0] = 'M';
  f[1] = 'Z';
  put32(60, 0x40);
  std::memcpy(&f[0x40], "PE\0\0", 4);
  put16(0x44, 0x8664);  // x64
  put16(0x46, 1);       // one section
  put16(0x54, 240);     // optional header size (PE32+)
  put16(0x56, 0x2022);
  const size_t opt = 0x58;
  put16(opt, 0x20B);
  put32(opt + 108, 16);          // data directories
  put32(opt + 112 + 16, 0x1000);  // resource directory: RVA
  put32(opt + 112 + 20, declared);  // and size
  const size_t section = opt + 240;
  std::memcpy(&f[section], ".rsrc", 5);
  put32(section + 8, declared);   // virtual size
  put32(section + 12, 0x1000);    // virtual address
  put32(section + 16, declared);  // raw size
  put32(section + 20, 0x400);     // raw data
  const size_t res = 0x400;
  put16(res + 14, 1);  // type directory: one entry, 16 (version)
  put32(res + 16, 16);
  put32(res + 20, 0x80000000u | 0x18);
  put16(res + 0x18 + 14, 1);  // name directory: id 1
  put32(res + 0x28, 1);
  put32(res + 0x2C, 0x80000000u | 0x30);
  put16(res + 0x30 + 14, 1);  // language directory: 0x0409, to the data entry
  put32(res + 0x40, 0x0409);
  put32(res + 0x44, 0x48);
  put32(res + 0x48, 0x1000 + 0x58);     // data entry: RVA
  put32(res + 0x4C, declared - 0x58);  // and size: the rest of the section
  if (withBlock) {
    const size_t b = res + 0x58;
    put16(b, 92);  // VS_VERSIONINFO: length, value length, binary
    put16(b + 2, 52);
    const char16_t key[] = u"VS_VERSION_INFO";
    for (size_t i = 0; i < 15; ++i) put16(b + 6 + 2 * i, key[i]);
    put32(b + 40, 0xFEEF04BDu);
    put32(b + 44, 0x00010000u);
    put32(b + 48, 0x00010002u);  // file version 1.2.3.4
    put32(b + 52, 0x00030004u);
    put32(b + 56, 0x00010002u);
    put32(b + 60, 0x00030004u);
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    if (!out) return false;
  }
  return ::truncate(path.c_str(), static_cast<off_t>(0x400) + declared) == 0;
}

// A field of /proc/self/status in KiB, or -1.
inline long ProcStatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  return -1;
}

// What a reader run in a child returned: its text (up to 63 bytes), how much its resident
// memory grew at its peak (KiB; -1 where the peak cannot be reset), and whether it ended normally
// (false: it raised, or the child died, e.g. on an allocation the limit refused).
struct ChildReading {
  bool Completed = false;
  std::string Text;
  long PeakGrowthKb = -1;
};

// Runs `read` in a forked child whose address space may grow by at most `headroomBytes` beyond
// what it has, and measures the peak of its resident memory over the call.
inline ChildReading ReadInLimitedChild(const std::function<std::string()>& read, size_t headroomBytes) {
  struct Report {
    int Completed;
    long PeakGrowthKb;
    char Text[64];
  };
  ChildReading result;
  int pipeFd[2];
  if (::pipe(pipeFd) != 0) return result;
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    ::close(pipeFd[0]);
    Report r{};
    const long vm = ProcStatusKb("VmSize");
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm) * 1024 + headroomBytes;
    if (vm < 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    // Writing 5 to clear_refs resets the peak (VmHWM) to the resident memory now.
    bool peakReset = false;
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      peakReset = std::fputs("5", f) >= 0;
      peakReset = std::fclose(f) == 0 && peakReset;
    }
    const long before = ProcStatusKb("VmRSS");
    try {
      const std::string text = read();
      std::snprintf(r.Text, sizeof r.Text, "%s", text.c_str());
      r.Completed = 1;
    } catch (...) {
      r.Completed = 0;
    }
    r.PeakGrowthKb = peakReset ? ProcStatusKb("VmHWM") - before : -1;
    (void)!::write(pipeFd[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(pipeFd[1]);
  Report r{};
  size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = ::read(pipeFd[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(pipeFd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof r && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result.Completed = r.Completed != 0;
    result.Text = r.Text;
    result.PeakGrowthKb = r.PeakGrowthKb;
  }
  return result;
}

}  // namespace qztest
