// The system's services and hosts files: the first input line is a service name (as a text file
// is read), the rest the file. Both readers must take any file; every line SetServiceSettings
// accepts must read back at its port through GetServicesPort, and writing the name again must
// replace that line rather than add one.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Exceptions.h"
#include "FuzzInput.h"
#include "qzTools.h"

namespace {

std::string ReadBack(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

size_t Lines(const std::string& text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const std::string dir = qzfuzz::InputFilePath("-root");
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/etc").c_str(), 0700);
    ::setenv("KESTA_SYSTEM_ROOT", dir.c_str(), 1);
    return dir;
  }();
  const std::string services = root + "/etc/services", hosts = root + "/etc/hosts";
  const auto [head, file] = qzfuzz::HeadAndRest(qzfuzz::Bytes(data, size));
  const UnicodeString name = qzfuzz::Wide(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  if (!qzfuzz::WriteInputFile(services, reinterpret_cast<const uint8_t*>(file.data()), file.size()) ||
      !qzfuzz::WriteInputFile(hosts, reinterpret_cast<const uint8_t*>(file.data()), file.size()))
    return 0;
  UnicodeString address;
  TqzTools::GetHostSettings(name, address);
  TqzTools::GetServicesPort(name);
  const int32_t port = static_cast<int32_t>(size % 70000) - 100;
  if (TqzTools::SetServiceSettings(name, port, u"tcp", u"fuzz")) {
    if (TqzTools::GetServicesPort(name) != port) std::abort();
    const size_t lines = Lines(ReadBack(services));
    if (!TqzTools::SetServiceSettings(name, port + 1, u"udp", u"again")) std::abort();
    if (TqzTools::GetServicesPort(name) != port + 1 || Lines(ReadBack(services)) != lines) std::abort();
  }
  return 0;
}
