#include "Configure.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "Batch.h"
#include "Checks.h"
#include "CodePage.h"
#include "FileIo.h"
#include "Plugin.h"
#include "RunState.h"
#include "TextFile.h"

namespace kqfexport {

namespace {

// The encodings a configuration file comes in, as DecodeTextFileBytes reads them.
enum class FileEncoding { Utf8, Utf8Bom, Utf16Le, Utf16Be, Windows1252 };

FileEncoding EncodingOf(const std::string& bytes) {
  if (bytes.rfind("\xFF\xFE", 0) == 0) return FileEncoding::Utf16Le;
  if (bytes.rfind("\xFE\xFF", 0) == 0) return FileEncoding::Utf16Be;
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return FileEncoding::Utf8Bom;
  return platform::IsValidUtf8(bytes) ? FileEncoding::Utf8 : FileEncoding::Windows1252;
}

// `configure`: the dialog of command 800 on the file's text. The plug-in answers with the text in
// force on Cancel and with the dialog's new text on Ok, so a text that differs is written back;
// the same text leaves the file untouched. The dialog writes only the keys the plug-in knows, so
// the file's other tags follow them unchanged. The file keeps its encoding (a byte-order mark,
// UTF-16 in either order, Windows-1252 while every character fits) and its line end after the
// text; it is replaced through ReplaceFileContent, which writes through a link and keeps owner,

}  // namespace

// group and mode. A message from 800 means the dialog could not be shown.
int RunConfigure(const Options& o) {
  std::string bytes, error;
  if (!ReadBytes(o.config, bytes, error)) {
    std::cerr << "kqfexport: cannot read the configuration file: " << error << "\n";
    return 2;
  }
  const FileEncoding encoding = EncodingOf(bytes);
  std::u16string config;
  if (!ReadConfig(o.config, config)) return 2;
  Plugin plugin;
  if (const int rc = Init(plugin, o); rc != 0) return rc;
  if (plugin.Send(QZWE_CMD_SETCONFIG, config) != 0) {
    ReportRefusedConfig(plugin, o.config, config);
    return 2;
  }
  const int32_t rc = plugin.Send(QZWE_CMD_CONFIGURE);
  std::u16string text = plugin.Output();
  const std::u16string message = plugin.Message();
  plugin.Send(QZWE_CMD_DONE);
  if (rc != 0 || !message.empty()) {
    std::cerr << "kqfexport: " << (message.empty() ? std::string("command 800 failed") : Utf8(message)) << "\n";
    return 2;
  }
  if (text == config) {
    std::printf("%s unchanged\n", o.config.c_str());
    return 0;
  }
  const std::vector<std::u16string> kept = TagsThePluginIgnores(config);
  const size_t close = text.rfind(u"</");
  if (!kept.empty() && close != std::u16string::npos) {
    std::u16string tags;
    for (const auto& tag : kept) tags += u"<" + tag + u">";
    text.insert(close, tags);
  }
  const std::string lineEnd = bytes.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string out;
  switch (encoding) {
    case FileEncoding::Utf16Le: out = "\xFF\xFE" + platform::WideToUtf16Bytes(text, false); break;
    case FileEncoding::Utf16Be: out = "\xFE\xFF" + platform::WideToUtf16Bytes(text, true); break;
    case FileEncoding::Utf8Bom: out = "\xEF\xBB\xBF" + Utf8(text) + lineEnd; break;
    case FileEncoding::Utf8: out = Utf8(text) + lineEnd; break;
    case FileEncoding::Windows1252:
      if (const std::string lost = CharactersLostInCodePage(text); lost.empty()) {
        out = platform::WideToAnsi(text) + lineEnd;
      } else {
        out = Utf8(text) + lineEnd;
        std::cerr << "kqfexport: " << o.config << " was Windows-1252, but the new text has characters that "
                  << "Windows-1252 cannot hold (" << lost << "): it is written as UTF-8\n";
      }
      break;
  }
  struct stat st {};
  const mode_t mode = ::stat(o.config.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // Under the run's lock: an interruption waits until the file is replaced (or left as it was).
  std::lock_guard<std::mutex> guard(g_run.lock);
  if (const int err = platform::ReplaceFileContent(o.config, out, mode, true); err != 0) {
    std::cerr << "kqfexport: cannot write " << o.config << ": " << std::strerror(err) << "\n";
    return 2;
  }
  std::printf("%s saved\n", o.config.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace kqfexport
