// kqfexport: the export host. Loads the export plug-in (libqzkqfexport.so) with dlopen and
// drives it through its one entry, qzWideExport, in the documented command order:
//   100 init, 110 configuration, 120 temporary folder, per document 200, 130 archive, 300 title,
//   400 per index value, 500 per page file, 600 export; 900 at the end.
// The full usage, as `kqfexport --help` prints it, is in CommandLine.cpp. The concerns have files
// of their own: the command line (CommandLine), the plug-in (Plugin), the signals and what the
// signal thread shares with the run (RunState, Signals), the page copies (PageCopies), the run
// (Run), the hand-over records (Handover), the batch folder (Batch) and `configure` (Configure).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Batch.h"
#include "Checks.h"
#include "CommandLine.h"
#include "Configure.h"
#include "Handover.h"
#include "Plugin.h"
#include "Run.h"
#include "RunState.h"
#include "CodePage.h"
#include "SysUtils.h"

namespace fs = std::filesystem;
using namespace kqfexport;

namespace {

// Standard input, output and error open, before anything else is: a run started with one of them
// closed (`2>&-`) would otherwise get the lock file or a record as that descriptor and write its
// messages or document lines into it. A missing one reads and writes /dev/null; without
// /dev/null the run does not start.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, since those below it are open.
    if (::open("/dev/null", O_RDWR) != fd) ::_exit(2);
  }
}

int Main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  // Before any thread exists, so that every thread (the plug-in's too) leaves them to one.
  TakeSignals();

  if (o.command == "version" || o.command == "temp-path") {
    Plugin plugin;
    if (const int rc = Init(plugin, o); rc != 0) return rc;
    const int rc = plugin.Send(o.command == "version" ? QZWE_CMD_GETVERSION : QZWE_CMD_GETTEMPPATH) == 0 ? 0 : 2;
    std::printf("%s\n", Utf8(rc == 0 ? plugin.Output() : plugin.Message()).c_str());
    plugin.Send(QZWE_CMD_DONE);
    return rc;
  }

  if (o.command == "configure") return RunConfigure(o);

  std::u16string config;
  if (!ReadConfig(o.config, config)) return 2;
  const ConfigCheck check = CheckConfigText(config);
  if (const auto missing = MissingSqliteDatabases(config); !missing.empty()) {
    for (const auto& line : missing) std::cerr << "kqfexport: " << line << "\n";
    return 2;
  }

  Documents docs;
  docs.archive = platform::Utf8ToWide(o.archive);
  if (o.command == "export") {
    Document& d = docs.given;
    d.name = "document";
    d.title = platform::Utf8ToWide(o.title);
    for (const auto& entry : o.index) d.index.push_back(TrimIndexEntry(platform::Utf8ToWide(entry)));
    for (const auto& p : o.pages) d.pages.emplace_back(p);
  } else {
    std::string error;
    // Held until the process ends: a second run on the same folder would send the same documents.
    int lock = -1;
    // done/ of a batch holds archived documents: a run on it (one tab completion too far) would
    // archive each of them again. A document is sent again on purpose by moving its folder back
    // into the batch folder.
    if (fs::path batch; IsDoneOfABatch(o.folder, batch)) {
      std::cerr << "kqfexport: " << o.folder << " is the done/ folder of the batch folder " << batch.string()
                << ": the documents in it are archived, and a run on it would archive them again; nothing is sent. To "
                   "archive one again on purpose, move its folder into "
                << batch.string() << " and run the batch there\n";
      return 2;
    }
    switch (LockBatchFolder(o.folder, lock, error)) {
      case BatchLock::Taken: break;
      case BatchLock::Busy: std::cerr << "kqfexport: " << error << "\n"; return 3;
      case BatchLock::Failed: std::cerr << "kqfexport: " << error << "\n"; return 2;
    }
    docs.batch = o.folder;
    if (o.titleGiven) docs.title = platform::Utf8ToWide(o.title);
    if (!ListDocumentFolders(o.folder, docs.names, error)) {
      std::cerr << "kqfexport: " << error << "\n";
      return 2;
    }
    if (docs.names.empty()) {
      std::cerr << "kqfexport: the batch folder " << o.folder << " holds no document folders";
      std::error_code ec;
      if (fs::is_directory(fs::path(o.folder) / kDoneFolder, ec)) std::cerr << " (archived ones are in done/)";
      std::cerr << "; nothing to export\n";
      return 1;
    }
    // An archived document must be able to leave the batch: else it stays, archived, and each
    // later document would follow it there.
    if (!o.keep && !DoneTakesFolders(o.folder, error)) {
      std::cerr << "kqfexport: " << error << "; archived documents could not leave the batch, so nothing is sent\n";
      return 2;
    }
  }
  // A database that takes no write would leave every document archived and unmarked.
  if (const auto unwritable = UnwritableSqliteDatabases(config, check); !unwritable.empty()) {
    for (const auto& line : unwritable) std::cerr << "kqfexport: " << line << "; nothing is sent\n";
    return 2;
  }

  // Before anything is sent: what the run will do and what may go wrong.
  if (check.testMode) {
    std::cerr << "kqfexport: test mode is on (TESTMODE): documents are archived and link records written, but the "
                 "KQF records are not marked as archived; each document reports -2 with the test-mode message and "
                 "stays in the batch\n";
  }
  for (const auto& w : check.warnings) Warn(w);
  if (!o.archiveGiven || o.archive.empty()) Warn("no --archive given: the documents go out with an empty archive name");
  if (o.command == "export" && o.pages.empty())
    Warn("no page file given (--page FILE, or FILE after the options): the document goes out with 0 pages");
  WarnCodePage("", "the archive name", docs.archive);
  // Each document once through, one at a time: what holds it back (the record of an unsettled
  // hand-over, or a folder that cannot be read), else the warnings about its text. Nothing of it is
  // kept but why it is not sent: it is read again when its turn comes.
  std::map<size_t, std::string> unreadable;  // why, by document
  std::map<size_t, SendRecord> held;         // the record of an unsettled hand-over, by document
  for (size_t n = 0; n < docs.Count(); ++n) {
    const Document d = docs.Read(n);
    if (SendRecord record; !d.folder.empty() && FindSendRecord(d.folder, record) == RecordFound::Held) {
      std::vector<std::string> index;
      for (const auto& entry : d.index) index.push_back(Utf8(entry));
      CompareWithFolder(record, index, d.pages.size());
      held.emplace(n, std::move(record));
      continue;
    }
    if (!d.error.empty()) {
      unreadable.emplace(n, d.error);
      continue;
    }
    const std::string where = d.name + ": ";
    WarnCodePage(where, "the title", d.title);
    for (const auto& entry : d.index) WarnCodePage(where, "the index value", entry);
  }

  Plugin plugin;
  if (const int rc = Init(plugin, o); rc != 0) return rc;
  const int rc = RunDocuments(plugin, o, config, check, docs, unreadable, held);
  plugin.Send(QZWE_CMD_DONE);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    // Under a limit on memory (ulimit -v): the records say what became of each document it came
    // to, as after a kill; the one in hand, if any, is held back.
    std::fprintf(stderr, "kqfexport: out of memory; the run ends here\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kqfexport: %s; the run ends here\n", e.what());
  }
  return g_run.documents ? 1 : 2;
}
