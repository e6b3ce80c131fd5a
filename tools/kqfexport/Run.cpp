// A batch document is never sent blind a second time: before command 600 the run records the
// hand-over in the document's folder (Handover.h), and takes the record away only once the result
// is known. What the plug-in's result and message leave open (did the archive store the document
// before the run failed?) command 610 answers: how far the export got with the archive.
#include "Run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>

#include "FileIo.h"
#include "PageCopies.h"
#include "RunState.h"

namespace fs = std::filesystem;

namespace kqfexport {

namespace {

// The plug-in's messages the host reacts to.
const std::u16string kMsgBadAnswer = u"Der Server gab eine ung\u00fcltige Antwort zur\u00fcck!";
const std::u16string kMsgTestMode =
    u"Testmodus ist aktiv - Heftungen und Datenbankeintr\u00e4ge werden nicht gel\u00f6scht oder ver\u00e4ndert!";

const std::u16string kMsgNoBarcode =
    u"Der Barcode konnte nicht ermittelt werden - \u00fcberpr\u00fcfen Sie Ihre Anwendung!";
const std::u16string kMsgNotFiled = u"Das Dokument konnte nicht abgelegt werden!";

// A test hook: the run ends itself by SIGKILL right after command 600 of the document of this
// name returned, before anything else happens to it (as a kill at that moment would).
const char* const kTestKillAfterExport = "KQFEXPORT_TEST_KILL_AFTER_EXPORT";

enum class Phase {
  NotExported,  // command 600 was not sent (the document failed before)
  Unknown,      // the plug-in does not answer command 610
  Unsent,       // the archive server received no complete request ("none" too)
  Sent,         // the whole request went out, no valid answer came back
  Refused,      // the archive answered that it did not store the document
  Stored,       // the archive answered that it stored it
};

struct Outcome {
  Phase phase = Phase::NotExported;
  std::string docId;     // the archive's id of a stored document
  bool recorded = false;  // the hand-over is recorded in the document's folder
  SendRecord record;      // what was recorded
  int fd = -1;            // the record's open file, from its preparation on
  std::string answer;     // Sent: what answered, when that was no answer of the archive
  std::string key;        // the KQF record's key (COLUMN=VALUE) as command 611 names it
};

void ReadPhase(Plugin& plugin, Outcome& out) {
  out.phase = Phase::Unknown;
  if (plugin.Send(QZWE_CMD_GETEXPORTSTATE) != 0) return;
  const std::string state = Utf8(plugin.Output());
  if (state == "none" || state == "unsent") out.phase = Phase::Unsent;
  else if (state == "sent") out.phase = Phase::Sent;
  else if (state.rfind("sent\t", 0) == 0) {
    out.phase = Phase::Sent;
    out.answer = state.substr(5);
  } else if (state == "refused") out.phase = Phase::Refused;
  else if (state.rfind("stored\t", 0) == 0) {
    out.phase = Phase::Stored;
    out.docId = state.substr(7);
  }
  if (plugin.Send(QZWE_CMD_GETEXPORTRECORD) == 0) out.key = Utf8(plugin.Output());
}

// A field of an output line: one line, no tab inside, whatever a folder's name or a message
// holds. A backslash, a tab, a line break and the other control characters are written as \\,
// \t, \n, \r and \xNN.
std::string OutputField(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else out += c;
  }
  return out;
}

// Writes a document's line to stdout with the run's lock let go: a write that blocks (a pager left
// open) must not keep the signal thread from taking a signal. The document is settled by then, so
// the signal thread finds everything in a whole state. Then, under the lock again, a closed stdout
// asks the run to end.
void WriteLine(std::unique_lock<std::mutex>& guard, const std::string& line) {
  guard.unlock();
  std::fwrite(line.data(), 1, line.size(), stdout);
  const int err = std::fflush(stdout) == 0 ? 0 : errno;
  guard.lock();
  errno = err;
  CheckOutput();
}

// Syncs the entries of the batch folder and of its done/ (reached without following a link) to
// disk: the moves made so far; false when it cannot. With `commitShare`, on an sshfs share, where
// a folder sync does nothing, the file server is made to commit them as well (CommitShare): done
// once at the run's end, since each "sending" synced there commits the moves before it.
bool SyncMoves(const fs::path& batch, bool commitShare = false) {
  platform::UniqueFd folder(::open(batch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  platform::UniqueFd done(OpenInBatch(batch, kDoneFolder));
  return folder.ok() && done.ok() && ::fsync(folder.get()) == 0 && ::fsync(done.get()) == 0 &&
         (!commitShare || CommitShare(folder.get()));
}

// What the record of a document's hand-over says about it (state and time are set when written).
SendRecord RecordFor(const Document& d, const ConfigCheck& check) {
  SendRecord r = NewSendRecord();
  r.document = d.folder.filename().string();
  r.server = Utf8(check.docServer) + ":" + Utf8(check.docServerPort);
  r.archive = Utf8(d.archive);
  r.title = Utf8(d.title);
  for (const auto& entry : d.index) r.index.push_back(Utf8(entry));
  r.pages = d.pages.size();
  return r;
}

// Runs one document through the plug-in: the result and the message for its output line. A
// batch document (`recorded`) gets its hand-over recorded in its folder before command 600,
// through its record's open file `out.fd`, which says "next" (else `unprepared` says why there is
// none); without the record it is not sent.
int32_t ExportDocument(Plugin& plugin, const Document& d, const fs::path& temp, size_t number, bool recorded,
                       const std::string& unprepared, std::string& message, Outcome& out) {
  if (!d.error.empty()) {
    message = d.error;
    return -1;
  }
  if (recorded && out.fd < 0) {
    message = unprepared + "; the document is not sent";
    return -1;
  }
  std::vector<fs::path> copies;
  std::string error;
  if (!CopyPages(d, temp, number, copies, error)) {
    message = error;
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(g_run.lock);
    g_run.inPlugin = d.name;
  }
  int32_t result = 0;
  auto send = [&](int32_t command, const std::u16string& text) {
    if (result == 0 && plugin.Send(command, text) != 0) {
      result = -1;
      message = "the plug-in refused command " + std::to_string(command) + ": " + Utf8(plugin.Message());
    }
  };
  send(QZWE_CMD_NEWDOCUMENT, u"");
  send(QZWE_CMD_SETARCHIVE, d.archive);
  send(QZWE_CMD_SETTITLE, d.title);
  for (const auto& entry : d.index) send(QZWE_CMD_ADDINDEX, entry);
  for (const auto& copy : copies) send(QZWE_CMD_ADDFILE, platform::Utf8ToWide(copy.string()));
  if (result != 0) return result;
  if (recorded) {
    SendRecord& r = out.record;
    r.state = SendState::Sending;
    r.time = NewSendRecord().time;
    // Under the run's lock: an interruption finds the record whole, saying "next" or "sending".
    std::lock_guard<std::mutex> guard(g_run.lock);
    if (!WriteSendRecord(out.fd, r, false, error)) {
      message = error + "; the document is not sent";
      return -1;
    }
    out.recorded = true;
    g_run.record = d.folder;
    g_run.inHand = -1;
  }
  result = plugin.Send(QZWE_CMD_EXPORT);
  message = Utf8(plugin.Message());
  if (message.empty()) message = result == 0 ? "archived" : "no message";
  ReadPhase(plugin, out);
  return result;
}

// For a document that failed (-1): whether the archive holds it (the archive answered that it
// stored it, and a database write after that failed), or may hold it (the whole request went out
// and no valid answer came back; or a plug-in that cannot tell, unless its message says that
// nothing was stored). Told by where the export failed, not by the wording of its message.
std::optional<SendState> ArchivedDespiteFailure(int32_t result, const Outcome& out, const std::string& message) {
  if (result != -1) return std::nullopt;
  if (out.phase == Phase::Stored) return SendState::NotMarked;
  if (out.phase == Phase::Sent) return SendState::NoAnswer;
  if (out.phase == Phase::Unknown) {
    const std::u16string text = platform::Utf8ToWide(message);
    if (text != kMsgNoBarcode && text != kMsgNotFiled) return SendState::Unknown;
  }
  return std::nullopt;
}

// A record to remove at the end of the run, by document: none, in its folder in the batch, or in
// its folder in done/ (which goes only once the moves are on disk). The folder in done/ is
// <batch>/done/<name> unless the move had to take another name (`movedAs`).
enum Removal : uint8_t { kKeep, kRemoveInBatch, kRemoveInDone };

struct Removals {
  std::vector<uint8_t> what;               // a Removal per document
  std::map<size_t, fs::path> movedAs;      // a folder in done/ under another name than its own
};

// What becomes of a recorded hand-over once the plug-in's result is known. The record goes (at the
// end of the run, with the others) when the document is certainly not in the archive, or is
// archived, marked and in done/ (or stays where it is: --keep, test mode). It stays, saying why and
// synced, when the archive holds the document or may hold it; a later run holds the document back
// then. Returns the note for stderr, if any.
std::string SettleHandover(const Options& o, const Document& d, size_t n, int32_t result, const std::string& message,
                           Outcome& out, bool& moveFailed, bool& stop, Removals& removals) {
  const bool moving = o.command == "batch" && !o.keep;
  std::string note, error;
  std::optional<SendState> keep;
  fs::path folder = d.folder;
  if (result == 0 && moving) {
    folder = MoveToDone(d.folder, error);
    if (folder.empty()) {
      moveFailed = true;
      keep = SendState::NotMoved;
      note = "kqfexport: " + d.name + " was archived, but " + error + "; later runs hold it back and say how to settle it (look for it in the archive before you move it to done/)";
      // A reason that holds for every folder (a full or read-only file system, done/ gone or
      // closed) would leave each further document archived and stuck in the batch: stop sending.
      std::string why;
      if (!DoneTakesFolders(d.folder.parent_path(), why)) {
        stop = true;
        note += "\nkqfexport: stopped: " + why + "; the documents after " + d.name +
                " are not sent, since none of them could leave the batch either";
      }
    }
  } else {
    keep = ArchivedDespiteFailure(result, out, message);
  }
  if (!keep) {
    if (folder == d.folder) {
      // Ready at once: the document stays where it is and holds nothing back.
      if (!ResetSendRecord(out.fd, error))
        note = "kqfexport: warning: " + error + " (" + (folder / kSendRecord).string() + ")";
    } else {
      // In done/: it says so (the record of a run killed before its end stays there; on an sshfs
      // share it keeps "sending", see WriteSendRecord), and goes once the moves are on disk, at
      // the end of the run. Ready or gone before that, it could reach the disk before the move and
      // let a machine that stops find the document back in the batch with nothing to hold it back.
      out.record.state = SendState::Done;
      out.record.docId = out.docId;
      if (!WriteSendRecord(out.fd, out.record, false, error))
        note = "kqfexport: warning: " + error + " (" + (folder / kSendRecord).string() + ")";
    }
    removals.what[n] = folder == d.folder ? kRemoveInBatch : kRemoveInDone;
    if (folder != d.folder && folder != d.folder.parent_path() / kDoneFolder / d.name) removals.movedAs[n] = folder;
    return note;
  }
  out.record.state = *keep;
  out.record.docId = out.docId;
  out.record.key = out.key;
  if (*keep == SendState::NoAnswer) out.record.answer = out.answer;
  if (!WriteSendRecord(out.fd, out.record, true, error))
    note += (note.empty() ? "" : "\n") + std::string("kqfexport: warning: ") + error + " (" +
            (d.folder / kSendRecord).string() + "; it keeps its earlier text)";
  return note;
}

}  // namespace

void Warn(const std::string& text) { std::cerr << "kqfexport: warning: " << text << "\n"; }

void WarnCodePage(const std::string& where, const std::string& what, const std::u16string& text) {
  const std::string lost = CharactersLostInCodePage(text);
  if (lost.empty()) return;
  Warn(where + what + " \"" + Utf8(text) + "\" has characters that the archive's code page (Windows-1252) cannot hold: " +
       lost + " (they would arrive as \"?\")");
}


Document Documents::Read(size_t n) const {
  Document d;
  if (batch.empty()) {
    d = given;
  } else {
    d = ReadDocumentFolder(batch / names[n]);
    d.title = title ? *title : platform::Utf8ToWide(d.name);
  }
  d.archive = archive;
  return d;
}

int RunDocuments(Plugin& plugin, const Options& o, const std::u16string& config, const ConfigCheck& check,
                 const Documents& docs, const std::map<size_t, std::string>& unreadable,
                 const std::map<size_t, SendRecord>& held) {
  const size_t count = docs.Count();
  {
    std::lock_guard<std::mutex> guard(g_run.lock);
    g_run.total = count;
    g_run.documents = true;
    g_run.batch = o.command == "batch";
  }
  if (plugin.Send(QZWE_CMD_SETCONFIG, config) != 0) {
    ReportRefusedConfig(plugin, o.config, config);
    return 2;
  }
  if (plugin.Send(QZWE_CMD_GETTEMPPATH) != 0) {
    std::cerr << "kqfexport: no temporary folder: " << Utf8(plugin.Message()) << "\n";
    return 2;
  }
  const fs::path temp = Utf8(plugin.Output());
  RemoveStaleCopies(temp);

  const bool batch = o.command == "batch";
  const char* killAfter = std::getenv(kTestKillAfterExport);
  {
    std::lock_guard<std::mutex> guard(g_run.lock);
    if (batch && ::isatty(STDERR_FILENO)) g_run.progress.Enable(count);
    g_run.progress.Show(0);
  }
  // Every document of a folder that may be sent gets its record made ready now, all synced at
  // once. Then the records of the next kNextWindow documents say "next", made durable together,
  // so that handing a document over is one write in place (on a share whose cache is a file
  // server's they stay ready: see MarkNext). A document is read from its folder
  // when its group is marked, and sent as read then: its record says what went out.
  auto recorded = [&](size_t m) { return batch && held.count(m) == 0 && unreadable.count(m) == 0; };
  std::vector<RecordMade> ids;  // whether each record was made ready, and on which file system
  std::map<size_t, std::string> unprepared =
      PrepareSendRecords(count, [&](size_t m) { return recorded(m) ? docs.Folder(m) : fs::path(); }, ids);
  std::vector<int> fds(count, -1);        // the open records that say "next"
  std::map<size_t, SendRecord> nexts;     // what they say, by document
  std::map<size_t, Document> window;      // the documents of those records, as read for them
  size_t marked = 0;                      // the documents before this one went through MarkNext
  bool movedSinceSync = false;            // a folder moved to done/ since the folders were last synced
  std::vector<int> readySinceSync;        // records made ready again since then, open until synced
  // A record made ready again (its document stays in the batch) is on disk once synced; until then
  // the disk may still say "next" or "sending", which holds the document back after a machine stop.
  auto syncReady = [&] {
    // Under the run's lock: a second signal syncs them itself.
    std::lock_guard<std::mutex> guard(g_run.lock);
    SyncRecords(readySinceSync);
    for (int fd : readySinceSync) CloseSendRecord(fd);
    readySinceSync.clear();
  };
  {
    std::lock_guard<std::mutex> guard(g_run.lock);
    g_run.window = &fds;
    g_run.readied = &readySinceSync;
  }
  auto markFrom = [&](size_t n) {
    if (n < marked) return;
    // The moves so far reach the disk before the next group's records do, and so do the records
    // made ready again: a machine that stops later finds those folders in done/ and those
    // documents free to go, and holds back at most the documents of one group.
    syncReady();
    if (movedSinceSync) {
      SyncMoves(o.folder);
      movedSinceSync = false;
    }
    std::vector<fs::path> folders;
    std::vector<RecordMade> made;
    std::vector<SendRecord> records;
    std::vector<size_t> which;
    size_t m = n;
    for (; m < count && which.size() < kNextWindow; ++m) {
      if (!recorded(m) || unprepared.count(m) != 0) continue;
      Document d = docs.Read(m);
      folders.push_back(d.folder);
      made.push_back(ids[m]);
      records.push_back(RecordFor(d, check));
      which.push_back(m);
      window[m] = std::move(d);
    }
    marked = m;
    std::vector<int> opened;
    std::vector<std::string> errors;
    // Under the run's lock: a signal finds each of these records either not yet written or in
    // the window, where it is made ready again.
    std::lock_guard<std::mutex> guard(g_run.lock);
    MarkNext(folders, made, records, opened, errors);
    for (size_t i = 0; i < which.size(); ++i) {
      fds[which[i]] = opened[i];
      if (!errors[i].empty()) unprepared[which[i]] = errors[i];
      nexts[which[i]] = std::move(records[i]);
    }
  };
  Removals removals;  // records that go at the end of the run
  removals.what.assign(count, kKeep);
  bool moveFailed = false, stop = false;
  size_t reached = 0;
  for (size_t n = 0; n < count && !stop; ++n, reached = n) {
    const std::string name = OutputField(docs.Name(n));
    {
      std::lock_guard<std::mutex> guard(g_run.lock);
      if (g_run.stopSignal != 0) break;
    }
    if (const auto h = held.find(n); h != held.end()) {
      // A hand-over of an earlier run whose result is not settled: never sent blind again.
      std::unique_lock<std::mutex> guard(g_run.lock);
      ++g_run.heldBack;
      g_run.progress.Clear();
      WriteLine(guard, name + "\t-1\t0.000s\t" + OutputField(HeldBackSummary(h->second)) + "\n");
      std::fprintf(stderr, "kqfexport: %s: %s\n", name.c_str(), HeldBackMessage(docs.Folder(n), h->second).c_str());
      g_run.progress.Show(n + 1);
      continue;
    }
    markFrom(n);
    const auto start = std::chrono::steady_clock::now();
    std::string message;
    Outcome out;
    // The document as read for its record; one that could not be read before the run, or has no
    // record to send with, is not read again: it fails with why.
    Document d;
    if (const auto w = window.find(n); w != window.end()) {
      d = std::move(w->second);
      window.erase(w);
    } else if (!batch) {
      d = docs.Read(n);
    } else {
      d.name = docs.Name(n);
      d.folder = docs.Folder(n);
      if (const auto u = unreadable.find(n); u != unreadable.end()) d.error = u->second;
    }
    if (recorded(n)) {
      std::lock_guard<std::mutex> guard(g_run.lock);
      out.record = std::move(nexts[n]);
      nexts.erase(n);
      out.fd = fds[n];
      fds[n] = -1;
      g_run.inHand = out.fd;
    }
    const auto why = unprepared.find(n);
    const int32_t result = ExportDocument(plugin, d, temp, n + 1, recorded(n),
                                          why == unprepared.end() ? std::string() : why->second, message, out);
    if (why != unprepared.end()) unprepared.erase(why);
    if (killAfter != nullptr && d.name == killAfter && out.phase != Phase::NotExported) ::raise(SIGKILL);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool badAnswer = platform::Utf8ToWide(message) == kMsgBadAnswer;
    // The server check only where nothing went out whole: it tells why the server was not reached.
    bool serverConnects = false;
    const std::string server = badAnswer && out.phase != Phase::Sent
                                   ? DescribeServerConnection(check.docServer, check.docServerPort, &serverConnects)
                                   : "";

    std::unique_lock<std::mutex> guard(g_run.lock);
    g_run.inPlugin.clear();
    g_run.record.clear();
    g_run.inHand = -1;
    RemoveCopies(g_run.copies);
    g_run.copies.clear();
    std::string note;
    if (out.recorded) {
      note = SettleHandover(o, d, n, result, message, out, moveFailed, stop, removals);
    } else if (out.fd >= 0) {
      // Failed before the hand-over: its record goes.
      std::string error;
      if (!ResetSendRecord(out.fd, error)) note = "kqfexport: warning: " + error;
      removals.what[n] = kRemoveInBatch;
    }
    if (out.fd >= 0 && removals.what[n] == kRemoveInBatch) readySinceSync.push_back(out.fd);
    else if (out.fd >= 0) CloseSendRecord(out.fd);
    if (result == 0) ++g_run.archived;
    else if (result == -2 && platform::Utf8ToWide(message) == kMsgTestMode) ++g_run.testArchived;
    else ++g_run.failed;
    g_run.progress.Clear();
    if (result == 0 && o.command == "batch" && !o.keep && !moveFailed) movedSinceSync = true;
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "\t%d\t%.3fs\t", result, seconds);
    WriteLine(guard, name + numbers + OutputField(message) + "\n");
    if (!server.empty()) {
      std::fprintf(stderr, "kqfexport: %s: %s\n", name.c_str(), server.c_str());
      // Nothing went out whole, so the document is not in the archive. Where no connection to the
      // address can be made, every further document would meet the same: stop instead of repeating
      // this for each. A server that is reached may have refused only this one (one larger than it
      // takes), so the run goes on with the documents after it.
      if (!serverConnects && n + 1 < count) {
        stop = true;
        note += std::string(note.empty() ? "" : "\n") + "kqfexport: stopped: the archive server on DOCSERVER:DOCSERVERPORT " + Utf8(check.docServer) + ":" +
               Utf8(check.docServerPort) + " did not take " + d.name +
               " (see above), and would take none of the documents after it either; the documents after " +
               d.name + " are not sent";
      }
    }
    if (const auto archived = ArchivedDespiteFailure(result, out, message)) {
      const std::string later =
          out.recorded ? "its folder stays in the batch and later runs hold it back instead of sending it again. " +
                             HeldBackAdvice(d.folder, out.record)
                       : std::string(*archived == SendState::NotMarked ? "exporting it again archives it again"
                                                                       : "look in the archive before exporting it again");
      std::string what;
      if (*archived == SendState::NotMarked) {
        what = "the archive received the document" + (out.docId.empty() ? "" : " (document id " + out.docId + ")") +
               ", but the plug-in could not write to the database afterwards (the link record or the mark on the KQF "
               "record)";
      } else if (*archived == SendState::NoAnswer && !out.answer.empty()) {
        what = "the whole document went to the archive server, which answered with something that is no answer of "
               "the archive (\"" + out.answer + "\"), so the archive may hold it";
      } else if (*archived == SendState::NoAnswer) {
        what = "the whole document went to the archive server, but no valid answer came back (lost or cut off), so "
               "the archive may hold it";
      } else {
        what = "the plug-in does not tell whether the archive received the document, so it may hold it";
      }
      std::fprintf(stderr, "kqfexport: %s: %s; %s\n", name.c_str(), what.c_str(), later.c_str());
      // What would befall this document befalls each further one: stop sending.
      std::string why;
      if (*archived == SendState::NotMarked)
        why = "the database took no write after the archive stored " + d.name + ", and would take none for the "
              "documents after it either (they would be archived and left unmarked)";
      else if (*archived == SendState::NoAnswer && !out.answer.empty())
        why = "what answers on DOCSERVER:DOCSERVERPORT " + Utf8(check.docServer) + ":" + Utf8(check.docServerPort) +
              " does not speak the archive protocol (check the configuration)";
      else if (*archived == SendState::NoAnswer)
        why = "no valid answer to " + d.name + " came back from DOCSERVER:DOCSERVERPORT " + Utf8(check.docServer) +
              ":" + Utf8(check.docServerPort) + " (none, or cut off), and each document after it would go out whole "
              "and wait for an answer as long";
      if (!why.empty() && n + 1 < count) {
        stop = true;
        note += (note.empty() ? "" : "\n") + std::string("kqfexport: stopped: ") + why + "; the documents after " +
                d.name + " are not sent";
      }
    }
    if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
    g_run.progress.Show(n + 1);
  }
  // Made ready (or "next") for documents the run did not come to (it stopped): taken away again;
  // and the records of the settled documents, all in one go, those in done/ once the moves there
  // are on disk (the batch folder and done/ synced).
  {
    std::lock_guard<std::mutex> guard(g_run.lock);
    for (size_t m = reached; m < count; ++m) {
      if (fds[m] >= 0) {
        // Made ready again before it goes: should it not go, it holds nothing back.
        std::string error;
        ResetSendRecord(fds[m], error);
        CloseSendRecord(fds[m]);
        fds[m] = -1;
      }
      if (recorded(m) && unprepared.count(m) == 0) removals.what[m] = kRemoveInBatch;
    }
    g_run.window = nullptr;
  }
  syncReady();
  {
    std::lock_guard<std::mutex> guard(g_run.lock);
    g_run.readied = nullptr;
  }
  // Kept when the moves cannot be synced: each says what its document went through (on an sshfs
  // share, "sending"), which does no harm in done/.
  const bool moved = std::find(removals.what.begin(), removals.what.end(), kRemoveInDone) != removals.what.end();
  const bool movesOnDisk = !moved || SyncMoves(o.folder, true);
  for (size_t m = 0; m < count; ++m) {
    if (removals.what[m] == kKeep || (removals.what[m] == kRemoveInDone && !movesOnDisk)) continue;
    fs::path folder = docs.Folder(m);
    if (removals.what[m] == kRemoveInDone) {
      const auto as = removals.movedAs.find(m);
      folder = as != removals.movedAs.end() ? as->second : docs.batch / kDoneFolder / docs.Name(m);
    }
    std::string error;
    RemoveSendRecord(o.folder, folder, docs.Name(m), ids[m], error);
  }
  std::lock_guard<std::mutex> guard(g_run.lock);
  g_run.progress.Clear();
  if (g_run.stopSignal != 0) {
    // Ended on request: every document it came to is settled, the rest are skipped.
    std::fprintf(stderr, "kqfexport: interrupted by %s; every document it came to is settled\n",
                 SignalName(g_run.stopSignal));
    PrintSummary();
    EndBySignal(g_run.stopSignal);
  }
  PrintSummary();
  return g_run.archived == count && !moveFailed ? 0 : 1;
}


}  // namespace kqfexport
