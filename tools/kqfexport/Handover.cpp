#include "Handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Batch.h"
#include "FileIo.h"

namespace fs = std::filesystem;

namespace kqfexport {

namespace {

// A record is small; a file beyond this is not read further.
constexpr size_t kMaxRecord = 1 << 16;

const char* const kTempRecord = ".kqfexport-sent.new";

const char* StateName(SendState s) {
  switch (s) {
    case SendState::Sending: return "sending";
    case SendState::NoAnswer: return "no answer";
    case SendState::Unknown: return "unknown";
    case SendState::NotMarked: return "archived, not marked";
    case SendState::NotMoved: return "archived, not moved";
  }
  return "sending";
}

bool StateFromName(const std::string& name, SendState& s) {
  for (SendState each : {SendState::Sending, SendState::NoAnswer, SendState::Unknown, SendState::NotMarked,
                         SendState::NotMoved}) {
    if (name == StateName(each)) {
      s = each;
      return true;
    }
  }
  return false;
}

// Values stay on their line: backslash, CR and LF are written as \\, \r and \n.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string Unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char c = value[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

std::string RecordText(const SendRecord& r) {
  std::string text =
      "# kqfexport handed this document to the archive (command 600) and has not finished it.\n"
      "# Remove this file only when the document is not in the archive: the next run then sends it.\n";
  auto line = [&](const char* key, const std::string& value) { text += std::string(key) + "=" + Escape(value) + "\n"; };
  line("state", StateName(r.state));
  line("time", r.time);
  line("run", r.pid + " " + r.start + " " + r.boot);
  line("server", r.server);
  line("archive", r.archive);
  line("title", r.title);
  line("pages", std::to_string(r.pages));
  for (const auto& entry : r.index) line("index", entry);
  if (!r.docId.empty()) line("docid", r.docId);
  return text;
}

void ParseRecord(const std::string& text, SendRecord& r) {
  bool haveState = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = Unescape(line.substr(eq + 1));
    if (key == "state") {
      haveState = StateFromName(value, r.state);
    } else if (key == "time") {
      r.time = value;
    } else if (key == "run") {
      const size_t a = value.find(' '), b = a == std::string::npos ? a : value.find(' ', a + 1);
      r.pid = value.substr(0, a);
      if (a != std::string::npos) r.start = value.substr(a + 1, b == std::string::npos ? b : b - a - 1);
      if (b != std::string::npos) r.boot = value.substr(b + 1);
    } else if (key == "server") {
      r.server = value;
    } else if (key == "archive") {
      r.archive = value;
    } else if (key == "title") {
      r.title = value;
    } else if (key == "pages") {
      r.pages = static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
    } else if (key == "index") {
      r.index.push_back(value);
    } else if (key == "docid") {
      r.docId = value;
    }
  }
  // A record cut short (the run was killed while writing it, before anything was sent) still
  // holds the document back: its run may have got further than its text says.
  if (!haveState) r.problem = "it is incomplete (its run was ended while writing it)";
}

// This boot of the machine: a process id names one process only within one boot.
std::string BootId() {
  platform::UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  char buffer[64];
  const ssize_t n = fd.ok() ? ::read(fd.get(), buffer, sizeof buffer) : -1;
  std::string text = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat); empty
// when there is no such process.
std::string ProcessStart(const std::string& pid) {
  platform::UniqueFd fd(::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char buffer[1024];
  ssize_t n = 0;
  while (fd.ok() && text.size() < 8192 && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  // The command name in parentheses may hold blanks and parentheses: the fields start after the
  // last ")". From there the start time is the 20th field (the 22nd of the line).
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return {};
  size_t pos = paren + 2;
  for (int field = 3; field < 22; ++field) {
    pos = text.find(' ', pos);
    if (pos == std::string::npos) return {};
    ++pos;
  }
  return text.substr(pos, text.find(' ', pos) - pos);
}

std::string LocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Writes `text` whole into the open file and syncs it; 0 or the errno.
int WriteAndSync(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

SendRecord NewSendRecord() {
  SendRecord r;
  r.pid = std::to_string(::getpid());
  r.start = ProcessStart("self");
  r.boot = BootId();
  r.time = LocalTime();
  return r;
}

bool WriteSendRecord(const fs::path& folder, const SendRecord& record, bool replace, std::string& error) {
  const std::string cannot = "cannot record the hand-over in " + (folder / kSendRecord).string() + ": ";
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    error = cannot + std::strerror(errno);
    return false;
  }
  const std::string text = RecordText(record);
  const char* name = replace ? kTempRecord : kSendRecord;
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  const int fd = ::openat(dir.get(), name, flags, 0644);
  if (fd < 0) {
    error = cannot + (errno == EEXIST ? std::string("a record is there already (another run?)") : std::strerror(errno));
    return false;
  }
  int err = WriteAndSync(fd, text);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && replace && ::renameat(dir.get(), kTempRecord, dir.get(), kSendRecord) != 0) err = errno;
  // The folder's entry for the file: without it a crash could lose the record the file holds.
  if (err == 0 && ::fsync(dir.get()) != 0) err = errno;
  if (err != 0) {
    if (replace) ::unlinkat(dir.get(), kTempRecord, 0);
    else ::unlinkat(dir.get(), kSendRecord, 0);  // not synced: nothing has been sent
    error = cannot + std::strerror(err);
    return false;
  }
  return true;
}

bool FindSendRecord(const fs::path& folder, SendRecord& record) {
  record = SendRecord{};
  const fs::path path = folder / kSendRecord;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    record.problem = std::string("it cannot be read: ") + std::strerror(errno);
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    record.problem = "it is not a regular file";
    return true;
  }
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    record.problem = std::string("it cannot be read: ") + std::strerror(errno);
    return true;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      record.problem = std::string("it cannot be read: ") + std::strerror(errno);
      return true;
    }
    if (n == 0 || text.size() >= kMaxRecord) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ParseRecord(text, record);
  return true;
}

bool RemoveSendRecord(const fs::path& folder, std::string& error) {
  const fs::path path = folder / kSendRecord;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  error = "cannot remove " + path.string() + ": " + std::strerror(errno);
  return false;
}

bool WrittenByLiveRun(const SendRecord& record) {
  if (record.pid.empty() || record.start.empty() || record.pid.find_first_not_of("0123456789") != std::string::npos)
    return false;
  if (record.boot != BootId()) return false;
  return ProcessStart(record.pid) == record.start;
}

std::string HeldBackSummary(const SendRecord& record) {
  if (!record.problem.empty()) return "held back: it holds a hand-over record that " + record.problem;
  switch (record.state) {
    case SendState::Sending:
      return "held back: an earlier run handed it to the archive and ended before it learned the result";
    case SendState::NoAnswer:
      return "held back: the archive may hold it (the archive server's answer to an earlier run was lost)";
    case SendState::Unknown:
      return "held back: the archive may hold it (an earlier run failed after handing it over)";
    case SendState::NotMarked:
      return "held back: the archive holds it" + (record.docId.empty() ? std::string() : " (document id " + record.docId + ")") +
             ", but the KQF record was not marked";
    case SendState::NotMoved:
      return "held back: archived and marked by an earlier run, but not moved to done/";
  }
  return "held back";
}

std::string HeldBackAdvice(const fs::path& folder, const SendRecord& record) {
  const fs::path file = folder / kSendRecord;
  const fs::path done = folder.parent_path() / kDoneFolder;
  std::string look = "Look in the archive";
  if (!record.server.empty()) look += " on " + record.server;
  if (!record.archive.empty()) look += ", archive " + Quoted(record.archive);
  look += ", for the document titled " + Quoted(record.title);
  if (!record.index.empty()) {
    look += " with the index values";
    for (size_t i = 0; i < record.index.size(); ++i) look += (i == 0 ? " " : ", ") + record.index[i];
  }
  look += " (" + std::to_string(record.pages) + (record.pages == 1 ? " page" : " pages") + ", sent " + record.time + ")";
  const std::string release = "release it by removing " + file.string() + ": the next run then sends it";
  if (!record.problem.empty() && record.state == SendState::Sending && record.time.empty()) {
    return "Look in the archive for this document. If it is there, move the folder to " + done.string() +
           "/ (and mark its KQF record if it is not marked); if it is not, " + release + ".";
  }
  switch (record.state) {
    case SendState::NotMarked:
      return "The archive stored it" + (record.docId.empty() ? std::string() : " as document " + record.docId) +
             ": write its link record and mark its KQF record (ZDMADT, ZDMATM, ZDMSTS) if they are missing, then move "
             "the folder to " + done.string() + "/. To archive it once more instead, remove " + file.string() + ".";
    case SendState::NotMoved:
      return "It is archived and its KQF record is marked: move the folder to " + done.string() + "/. To archive it "
             "once more instead, remove " + file.string() + ".";
    default:
      return look + ". If it is there, move the folder to " + done.string() +
             "/ (and mark its KQF record if it is not marked); if it is not, " + release + ".";
  }
}

std::string HeldBackMessage(const fs::path& folder, const SendRecord& record) {
  const fs::path file = folder / kSendRecord;
  std::string what;
  const std::string run = record.pid.empty() ? std::string("an earlier run") : "run " + record.pid;
  if (!record.problem.empty()) {
    what = "not sent: " + file.string() + " records that a run handed it to the archive, but " + record.problem + ".";
  } else {
    switch (record.state) {
      case SendState::Sending:
        what = "not sent again: " + run + " handed it to the archive (command 600) at " + record.time +
               (WrittenByLiveRun(record) ? " and is still running" : " and ended before it learned the result") +
               ", so the archive may hold it.";
        break;
      case SendState::NoAnswer:
        what = "not sent again: " + run + " sent it whole to the archive server at " + record.time +
               ", but no valid answer came back, so the archive may hold it.";
        break;
      case SendState::Unknown:
        what = "not sent again: " + run + " handed it to the archive at " + record.time +
               " and the plug-in failed without saying whether the archive received it.";
        break;
      case SendState::NotMarked:
        what = "not sent again: the archive received it from " + run + " at " + record.time +
               ", but the plug-in could not write to the database afterwards (the link record or the mark on the KQF "
               "record).";
        break;
      case SendState::NotMoved:
        what = "not sent again: " + run + " archived it at " + record.time +
               " and marked its KQF record, but could not move its folder to done/.";
        break;
    }
  }
  return what + " " + HeldBackAdvice(folder, record);
}

bool DoneTakesFolders(const fs::path& batch, std::string& error) {
  const fs::path done = batch / kDoneFolder;
  const std::string name = ".kqfexport-probe-" + std::to_string(::getpid());
  const fs::path probe = batch / name, moved = done / name;
  if (::mkdir(done.c_str(), 0777) != 0 && errno != EEXIST) {
    error = "cannot create " + done.string() + ": " + std::strerror(errno);
    return false;
  }
  ::rmdir(probe.c_str());  // left by a run of the same process id that was killed here
  if (::mkdir(probe.c_str(), 0700) != 0) {
    error = "cannot make a folder in " + batch.string() + ": " + std::strerror(errno);
    return false;
  }
  int err = 0;
  if (::renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    if (err == EEXIST || err == ENOTEMPTY) {
      // A probe of an earlier run with this process id: out of the way, and try once more.
      ::rmdir(moved.c_str());
      err = ::renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    }
    if (err == EINVAL || err == ENOSYS) {
      // A file system without RENAME_NOREPLACE: the probe's name is this process's own.
      err = ::rename(probe.c_str(), moved.c_str()) == 0 ? 0 : errno;
    }
  }
  if (err != 0) {
    ::rmdir(probe.c_str());
    error = "cannot move a folder into " + done.string() + ": " + std::strerror(err);
    return false;
  }
  ::rmdir(moved.c_str());
  return true;
}

}  // namespace kqfexport
