/*
 * Loads and initialises the plug-in, reports this program's and the plug-in's versions, reads the
 * configuration text and explains a refused one. ShowVersion runs Init before any other command
 * and ends with command done; Init fails with status 2 if either loading or initialising does.
 */
#include "Plugin.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "Batch.h"
#include "BuildVersion.h"
#include "Checks.h"
#include "TextFile.h"

namespace fs = std::filesystem;

namespace kqfexport {

int Init(Plugin& plugin, const Options& o) {
  std::string error;
  if (!plugin.Load(o.library, error)) {
    std::cerr << "kqfexport: " << error << "\n";
    return 2;
  }
  if (plugin.Send(QZWE_CMD_INIT, u"kqfexport") != 0) {
    std::cerr << "kqfexport: the plug-in refused to initialise: " << Utf8(plugin.Message()) << "\n";
    return 2;
  }
  return 0;
}

int ShowVersion(const std::string& library) {
  std::printf("kqfexport %s\n", QZ_VERSION_TEXT);
  Plugin plugin;
  Options o;
  o.library = library;
  // The Plugin is local, so its destructor closes the library on every return.
  if (Init(plugin, o) != 0) return 2;
  const int32_t rc = plugin.Send(QZWE_CMD_GETVERSION);
  if (rc == 0) {
    std::printf("%s %s (%s)\n", fs::path(library).filename().c_str(), Utf8(plugin.Output()).c_str(), library.c_str());
  }
  else std::cerr << "kqfexport: the plug-in gave no version: " << Utf8(plugin.Message()) << "\n";
  // Sent whether or not the version came back; its result is ignored.
  plugin.Send(QZWE_CMD_DONE);
  return rc == 0 ? 0 : 2;
}

bool ReadConfig(const std::string& path, std::u16string& text) {
  std::string bytes, error;
  if (!ReadBytes(path, bytes, error)) {
    std::cerr << "kqfexport: cannot read the configuration file: " << error << "\n";
    return false;
  }
  text = platform::DecodeTextFileBytes(bytes);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' ')) text.pop_back();
  return true;
}

void ReportRefusedConfig(const Plugin& plugin, const std::string& file, const std::u16string& config) {
  std::cerr << "kqfexport: the plug-in refused the configuration text of " << file;
  if (!plugin.Message().empty()) std::cerr << ": " << Utf8(plugin.Message());
  else if (!CheckConfigText(config).validTagList) std::cerr << ": it must begin with <CONFIG> and end with </CONFIG>";
  std::cerr << "\n";
}


}  // namespace kqfexport
