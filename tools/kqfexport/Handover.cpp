#include "Handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>

#include "Batch.h"
#include "FileIo.h"

namespace fs = std::filesystem;

namespace kqfexport {

namespace {

// A record is small; a file beyond this is not read further.
constexpr size_t kMaxRecord = 1 << 16;

const char* StateName(SendState s) {
  switch (s) {
    case SendState::Next: return "next";
    case SendState::Sending: return "sending";
    case SendState::NoAnswer: return "no answer";
    case SendState::Unknown: return "unknown";
    case SendState::NotMarked: return "archived, not marked";
    case SendState::NotMoved: return "archived, not moved";
    case SendState::Done: return "archived and moved";
  }
  return "sending";
}

bool StateFromName(const std::string& name, SendState& s) {
  for (SendState each : {SendState::Next, SendState::Sending, SendState::NoAnswer, SendState::Unknown, SendState::NotMarked,
                         SendState::NotMoved, SendState::Done}) {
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

// A value cut to at most `max` bytes, not inside a UTF-8 character, marked "..." when cut.
std::string Cut(const std::string& value, size_t max) {
  if (value.size() <= max) return value;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
  return value.substr(0, n) + "...";
}

// The index values as a record keeps them: the first twelve, each cut to 160 bytes, then how many
// more there were.
std::vector<std::string> IndexLines(const std::vector<std::string>& index) {
  constexpr size_t kValue = 160, kEntries = 12;
  std::vector<std::string> lines;
  for (size_t i = 0; i < index.size() && i < kEntries; ++i) lines.push_back(Cut(index[i], kValue));
  if (index.size() > kEntries) lines.push_back("... (" + std::to_string(index.size() - kEntries) + " more)");
  return lines;
}

// The record's text. The state comes first: an in-place write that a crash cut short changed the
// first sector whole or not at all. Values are cut so that the text fits the record's block.
std::string RecordText(const SendRecord& r) {
  constexpr size_t kValue = 160;
  std::string text;
  auto line = [&](const char* key, const std::string& value) { text += std::string(key) + "=" + Escape(value) + "\n"; };
  line("state", StateName(r.state));
  line("document", r.document);
  line("token", r.token);
  text += r.state == SendState::Next   ? "# kqfexport is about to hand this document to the archive (command 600).\n"
          : r.state == SendState::Done ? "# kqfexport archived this document and moved its folder to done/.\n"
                                       : "# kqfexport handed this document to the archive (command 600) and has not "
                                         "finished it.\n";
  text += "# Remove this file only when the document is not in the archive: the next run then sends it.\n";
  line("time", r.time);
  line("run", r.pid + " " + r.start + " " + r.boot);
  line("server", Cut(r.server, kValue));
  line("archive", Cut(r.archive, kValue));
  line("title", Cut(r.title, kValue));
  line("pages", std::to_string(r.pages));
  for (const auto& entry : IndexLines(r.index)) line("index", entry);
  if (!r.docId.empty()) line("docid", Cut(r.docId, kValue));
  if (!r.key.empty()) line("key", Cut(r.key, kValue));
  if (!r.answer.empty()) line("answer", Cut(r.answer, kValue));
  return text;
}

// A ready record: whose it is (the document's folder name and the run's token), so that no two
// are alike (a file server that merges identical files finds nothing to merge) and a run knows its
// own from any other file put under the name.
std::string ReadyText(const std::string& document, const std::string& token) {
  return "state=ready\ndocument=" + Escape(document) + "\ntoken=" + token +
         "\n# kqfexport keeps this file ready for the next hand-over of this document; it holds nothing back.\n";
}

// Reads a record's text into `r`; true when it says "state=ready".
bool ParseRecord(const std::string& text, SendRecord& r) {
  bool haveState = false, ready = false;
  size_t start = 0;
  // The block's padding (line ends after the text) holds nothing to read.
  const size_t size = text.find_last_not_of('\n') == std::string::npos ? 0 : text.find_last_not_of('\n') + 1;
  while (start < size) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos || end > size) end = size;
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = Unescape(line.substr(eq + 1));
    if (key == "state" && !haveState) {  // the first one: it leads the block
      ready = value == "ready";
      haveState = ready || StateFromName(value, r.state);
    } else if (key == "document") {
      r.document = value;
    } else if (key == "token") {
      r.token = value;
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
    } else if (key == "key") {
      r.key = value;
    } else if (key == "answer") {
      r.answer = value;
    }
  }
  if (ready) return true;
  if (!haveState) r.problem = "it does not say what became of the document";
  return false;
}

// Reads at most kMaxRecord bytes of an open file.
bool ReadRecordFile(int fd, std::string& text) {
  char buffer[4096];
  while (text.size() < kMaxRecord) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// `text` padded with line ends to the record's block.
std::string Block(std::string text) {
  if (text.size() < kSendRecordSize) text.append(kSendRecordSize - text.size(), '\n');
  return text;
}

// A boot named by when the machine started (see BootId).
constexpr const char* kStartedAt = "started-at-";

// When the machine started, by the clocks: the real-time clock less the time since the start, which
// holds within a boot until the clock is set (a record then looks as if from another boot, which
// holds its document back).
std::string ClockBoot() {
  timespec now {}, up {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0) return {};
  return kStartedAt + std::to_string(static_cast<long long>(now.tv_sec - up.tv_sec));
}

// This boot of the machine: a process id names one process only within one boot. The kernel's
// boot id; where /proc is not there (a chroot or a container without it), when the machine
// started (ClockBoot).
std::string BootId() {
  platform::UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  char buffer[64];
  const ssize_t n = fd.ok() ? ::read(fd.get(), buffer, sizeof buffer) : -1;
  std::string text = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!text.empty()) return text;
  return ClockBoot();
}

// Whether a record's boot is this one: the same boot id, or, for a record of a run without /proc
// (told by when the machine started), the same start within two seconds (the two clocks are read
// one after the other), whether this run has /proc or not.
bool ThisBoot(const std::string& boot) {
  if (boot.empty()) return false;
  if (boot == BootId()) return true;
  const size_t prefix = std::strlen(kStartedAt);
  const std::string self = ClockBoot();
  if (boot.rfind(kStartedAt, 0) != 0 || self.empty()) return false;
  const long long a = std::atoll(boot.c_str() + prefix), b = std::atoll(self.c_str() + prefix);
  return a > 0 && (a > b ? a - b : b - a) <= 2;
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
  if (paren == std::string::npos || paren + 2 >= text.size()) return {};
  // A zombie (Z) or a dead process (X) has ended: only its parent has not reaped it yet.
  if (text[paren + 2] == 'Z' || text[paren + 2] == 'X') return {};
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

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A token that names this run in its records: 128 random bits as hex. Where the kernel gives no
// random bytes, the process id and two clocks read to the nanosecond, which no other run shares.
std::string RunToken() {
  unsigned char bytes[16] {};
  ssize_t n = -1;
  do n = ::getrandom(bytes, sizeof bytes, 0);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    timespec a {}, b {};
    ::clock_gettime(CLOCK_REALTIME, &a);
    ::clock_gettime(CLOCK_MONOTONIC, &b);
    const unsigned long long words[2] = {
        (static_cast<unsigned long long>(a.tv_sec) << 30) ^ static_cast<unsigned long long>(a.tv_nsec),
        (static_cast<unsigned long long>(b.tv_sec) << 30) ^ static_cast<unsigned long long>(b.tv_nsec) ^
            (static_cast<unsigned long long>(::getpid()) << 44)};
    std::memcpy(bytes, words, sizeof bytes);
  }
  std::string token;
  char hex[3];
  for (unsigned char c : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    token += hex;
  }
  return token;
}

}  // namespace

// This run's token, made once.
static const std::string& ThisRunToken() {
  static const std::string token = RunToken();
  return token;
}

SendRecord NewSendRecord() {
  // This run's identity, read once.
  static const std::string pid = std::to_string(::getpid()), start = ProcessStart("self"), boot = BootId();
  SendRecord r;
  r.token = ThisRunToken();
  r.pid = pid;
  r.start = start;
  r.boot = boot;
  r.time = LocalTime();
  return r;
}

namespace {

// Whether a record holds its document back, from its text and the file's size.
RecordFound Classify(const std::string& text, size_t size, SendRecord& record) {
  if (ParseRecord(text, record)) return RecordFound::Ready;
  // Shorter than a block and saying nothing: a record that a run ended while making it. A
  // hand-over is only ever written over a whole block.
  if (size < kSendRecordSize && text.find("\nstate=") == std::string::npos && text.rfind("state=", 0) != 0)
    return RecordFound::Ready;
  // About to be handed over by a run that has ended while this machine kept running: had it
  // handed the document over, its page cache would say "sending".
  if (record.problem.empty() && record.state == SendState::Next && ThisBoot(record.boot) &&
      !WrittenByLiveRun(record)) {
    return RecordFound::Ready;
  }
  return RecordFound::Held;
}

// Writes `text` as the record's block at the start of the open file; 0 or the errno.
int WriteBlock(int fd, const std::string& text) {
  const std::string block = Block(text);
  const ssize_t n = ::pwrite(fd, block.data(), block.size(), 0);
  if (n == static_cast<ssize_t>(block.size())) return 0;
  return n < 0 ? errno : ENOSPC;
}

// A name beside the record for writing its replacement; hidden, so never a page.
constexpr const char* kNewRecord = ".kqfexport-sent.new";

// Writes `text` as a new record file beside the record's name, through the folder's descriptor, and
// renames it over whatever has the name. So nothing is ever written through a file that was there
// (another user's, one with a second name elsewhere, an empty one a full disk left), and a full
// disk leaves no empty record. The file is this user's to read and write only (it carries the run's
// token, which proves a record the run's own); a run of root's gives it to the batch folder's owner
// (MadeFilesOwner), whose runs read it after. With `syncFirst` the new file's block is on disk
// before the name leads to it. `file` receives the new file open for reading and writing; 0 or the
// errno. A file left under the new name is replaced; without `replaceLeftover` the call fails with
// EEXIST instead, for the caller to look at it first (NewRecordHolds).
int WriteNewRecord(int folder, const std::string& text, bool syncFirst, platform::UniqueFd& file,
                   bool replaceLeftover = true) {
  constexpr int kNew = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  platform::UniqueFd fd(::openat(folder, kNewRecord, kNew, 0600));
  if (!fd.ok() && errno == EEXIST && replaceLeftover && ::unlinkat(folder, kNewRecord, 0) == 0)
    fd = platform::UniqueFd(::openat(folder, kNewRecord, kNew, 0600));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return errno;
  int err = 0;
  // 0600 whatever the umask took away. A file system that keeps no modes of its own (fusefat: one
  // mode for every file of the mount) refuses the change; the file is fine as it is there when
  // nobody else may read it.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    err = errno;
    if ((err == ENOSYS || err == EOPNOTSUPP || err == EPERM) && (st.st_mode & 0077) == 0) err = 0;
  }
  if (const uid_t owner = MadeFilesOwner(); err == 0 && owner != static_cast<uid_t>(-1) && st.st_uid != owner)
    (void)::fchown(fd.get(), owner, static_cast<gid_t>(-1));  // a share may refuse it: the file stays root's
  if (err == 0) err = WriteBlock(fd.get(), text);
  if (err == 0 && syncFirst && ::fdatasync(fd.get()) != 0) err = errno;
  if (err == 0 && ::renameat(folder, kNewRecord, folder, kSendRecord) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(folder, kNewRecord, 0);
    return err;
  }
  file = std::move(fd);
  return 0;
}

// Whether the replacement of a record that a run left beside it (kNewRecord) holds its document
// back: a whole block that says the document was handed over, or may have been. A file server that
// stops may lose the rename that made it the record (the new file synced, the rename not), and
// come back with the record saying "next" beside it. One that cannot be read may say so too. A
// replacement cut short, or one saying "ready" or "next", was never the record of a hand-over: a
// run renames it over the record before it hands the document over.
bool NewRecordHolds(int folder, SendRecord& record) {
  const int found = OpenFileInFolder(folder, kNewRecord);
  if (found < 0 && (errno == ENOENT || errno == ELOOP || errno == EINVAL)) return false;  // nothing a run wrote
  SendRecord r;
  if (found < 0) {
    r.problem = std::string("it cannot be read: ") + std::strerror(errno);
  } else {
    platform::UniqueFd fd(found);
    struct stat st {};
    std::string text;
    if (::fstat(fd.get(), &st) != 0 || !ReadRecordFile(fd.get(), text)) {
      r.problem = std::string("it cannot be read: ") + std::strerror(errno);
    } else if (static_cast<size_t>(st.st_size) != kSendRecordSize || ParseRecord(text, r) || !r.problem.empty() ||
               r.state == SendState::Next) {
      return false;
    }
  }
  r.replacement = true;
  record = std::move(r);
  return true;
}

// Writes a new ready record under the record's name (WriteNewRecord). `made` receives its file
// system. Empty, or the error.
std::string ReplaceWithReady(int folder, const std::string& document, const std::string& cannot, RecordMade& made) {
  platform::UniqueFd fd(-1);
  struct stat st {};
  const std::string text = ReadyText(document, ThisRunToken());
  int err = WriteNewRecord(folder, text, false, fd, false);
  if (err == EEXIST) {
    // A replacement an earlier run left: it goes only when it holds nothing back.
    SendRecord held;
    if (NewRecordHolds(folder, held)) return cannot + "it records a hand-over already (in " + kNewRecord + ")";
    err = WriteNewRecord(folder, text, false, fd);
  }
  if (err == 0 && ::fstat(fd.get(), &st) != 0) err = errno;
  if (err != 0) return cannot + std::strerror(err);
  made = RecordMade{st.st_dev, true};
  return {};
}

// The folders of the open records on file systems whose link counts prove nothing (FUSE: sshfs
// shows one name for every file, so a second name its server makes, a snapshot by hard links, is
// not seen): there a record is never written in place but as a new file renamed over its name,
// and the record's descriptor is moved onto the new file. Elsewhere a second name shows, and the
// run writes in place, which keeps a hand-over to one write that changes no metadata.
std::mutex g_foldersLock;
std::map<int, int> g_folders;  // record descriptor -> its folder's descriptor

// Asked once per file system (`dev`), as CacheIsAnotherMachines is.
bool LinkCountsProveNothing(int fd, dev_t dev) {
  static std::mutex lock;
  static std::map<dev_t, bool> known;
  std::lock_guard<std::mutex> guard(lock);
  if (const auto k = known.find(dev); k != known.end()) return k->second;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  return known[dev] = fs.f_type == FUSE_SUPER_MAGIC;
}

// File systems whose cache of written data is another machine's (a file server's): a run that
// ends leaves nothing in this machine's page cache there, and the server that stops loses what it
// had not written to its disk, renames included, while this machine goes on in the same boot.
// Asked once per file system (`dev`), since a FUSE share answers each question over the wire.
bool CacheIsAnotherMachines(int fd, dev_t dev) {
  static std::mutex lock;
  static std::map<dev_t, bool> known;
  std::lock_guard<std::mutex> guard(lock);
  if (const auto k = known.find(dev); k != known.end()) return k->second;
  constexpr unsigned long kSmb = 0x517B, kCifs = 0xFF534D42, kSmb2 = 0xFE534D42;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return known[dev] = type == FUSE_SUPER_MAGIC || type == NFS_SUPER_MAGIC || type == kSmb || type == kCifs ||
                      type == kSmb2;
}

// How a state is written. `syncFirst`: its block is on disk before it is the record's (a state
// that must never turn into an empty record: a file server that stops may keep a rename and lose
// the data renamed). `syncAfter`: the state is on disk under the record's name before the call
// returns (the rename too, through a sync of the renamed file: a server commits the rename with it).
struct Durability {
  bool syncFirst = false, syncAfter = false;
};

// Writes `text` as the record's block: in place, or where the record has a folder kept for it, as
// a new file renamed over the name, with `fd` then leading to the new file. In place, the link
// count is asked of the open file right before the write: a second name made after RunMayWrite
// looked (a snapshot by hard links) is not written through. 0 or the errno.
int WriteState(int fd, const std::string& text, Durability durable) {
  int folder = -1;
  {
    std::lock_guard<std::mutex> guard(g_foldersLock);
    if (const auto f = g_folders.find(fd); f != g_folders.end()) folder = f->second;
  }
  int err = 0;
  if (folder < 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (st.st_nlink > 1) return EMLINK;
    err = WriteBlock(fd, text);
  } else {
    platform::UniqueFd file(-1);
    err = WriteNewRecord(folder, text, durable.syncFirst, file);
    if (err == 0 && ::dup3(file.get(), fd, O_CLOEXEC) < 0) err = errno;
  }
  if (err == 0 && durable.syncAfter && ::fdatasync(fd) != 0) err = errno;
  return err;
}

// Whether the record open as `fd` is written as a new file renamed over its name (see WriteState).
bool ReplacedByNewFile(int fd) {
  std::lock_guard<std::mutex> guard(g_foldersLock);
  return g_folders.count(fd) != 0;
}

// Makes one record ready without syncing it. `made` receives its file system. Empty, or the error.
std::string MakeReady(const fs::path& folder, RecordMade& made) {
  const std::string cannot = "cannot prepare the hand-over record " + (folder / kSendRecord).string() + ": ";
  platform::UniqueFd dir(OpenDocumentFolder(folder));
  if (!dir.ok()) return cannot + std::strerror(errno);
  const int found = OpenFileInFolder(dir.get(), kSendRecord);
  const std::string document = folder.filename().string();
  if (found < 0 && errno == ENOENT) return ReplaceWithReady(dir.get(), document, cannot, made);
  if (found < 0 && (errno == ELOOP || errno == EINVAL)) return cannot + "it is not a regular file";
  if (found < 0) return cannot + std::strerror(errno);
  platform::UniqueFd fd(found);
  struct stat st {};
  std::string text;
  if (::fstat(fd.get(), &st) != 0 || !ReadRecordFile(fd.get(), text)) return cannot + std::strerror(errno);
  SendRecord record;
  if (Classify(text, static_cast<size_t>(st.st_size), record) != RecordFound::Ready)
    return cannot + "it records a hand-over already";
  // Always a new file with this run's token, never a write into the one there: it may be another
  // user's, a second name of a file elsewhere (a snapshot taken by hard links), or a file that a
  // file server merged with others of the same content.
  return ReplaceWithReady(dir.get(), document, cannot, made);
}

// File systems on which a device flush, which fdatasync of any file issues, also makes durable
// what sync_file_range wrote of other files: local ones on one block device.
bool FlushCoversDevice(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC;
}

}  // namespace

std::map<size_t, std::string> PrepareSendRecords(size_t count, const std::function<fs::path(size_t)>& folder,
                                                 std::vector<RecordMade>& made) {
  std::map<size_t, std::string> errors;
  made.assign(count, {});
  // One sync for all of them: the files, their blocks and the folders' entries in one go, instead
  // of a journal commit per document. syncfs needs one open file of each file system, so the run
  // keeps no more files open than the batch spans file systems, however long the batch.
  std::vector<std::pair<dev_t, int>> devices;
  for (size_t i = 0; i < count; ++i) {
    const fs::path f = folder(i);
    if (f.empty()) continue;
    if (std::string error = MakeReady(f, made[i]); !error.empty()) {
      errors[i] = std::move(error);
      continue;
    }
    if (std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.first == made[i].dev; })) continue;
    const int fd = OpenDocumentFolder(f);
    if (fd >= 0) devices.emplace_back(made[i].dev, fd);
  }
  // A record whose file system had no folder left open to sync it is not known to be on disk.
  for (const auto& [dev, fd] : devices) {
    if (::syncfs(fd) != 0) {
      const std::string reason = std::strerror(errno);
      for (size_t j = 0; j < count; ++j)
        if (made[j].ready && made[j].dev == dev && errors.count(j) == 0)
          errors[j] = "cannot sync the hand-over record " + (folder(j) / kSendRecord).string() + ": " + reason;
    }
    ::close(fd);
  }
  for (size_t i = 0; i < count; ++i)
    if (made[i].ready && errors.count(i) == 0 &&
        std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return d.first == made[i].dev; }))
      errors[i] = "cannot sync the hand-over record " + (folder(i) / kSendRecord).string();
  return errors;
}

bool CommitShare(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return false;
  if (!CacheIsAnotherMachines(folder, st.st_dev) || !LinkCountsProveNothing(folder, st.st_dev)) return true;
  // A name nobody can guess, made only if it is not there: nothing another account planted is
  // written or removed. A file made in the server's running transaction: syncing it commits that.
  const std::string name = ".kqfexport-commit-" + RunToken();
  platform::UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return false;
  const bool synced = ::fsync(fd.get()) == 0;
  ::unlinkat(folder, name.c_str(), 0);
  return synced;
}

bool RunMayWrite(int fd, dev_t dev, const std::string& document, bool readyOnly) {
  // A second name the file system shows is proof of one; one name shown is no proof of none (an
  // sshfs share says 1 for every file): what proves the file the run's is its text.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev || st.st_nlink > 1 ||
      static_cast<size_t>(st.st_size) != kSendRecordSize)
    return false;
  std::string text;
  SendRecord record;
  if (!ReadRecordFile(fd, text)) return false;
  const bool ready = ParseRecord(text, record);
  if (!ready && (readyOnly || !record.problem.empty())) return false;
  return record.token == ThisRunToken() && record.document == document;
}

void MarkNext(const std::vector<fs::path>& folders, const std::vector<RecordMade>& made,
              const std::vector<SendRecord>& records, std::vector<int>& fds, std::vector<std::string>& errors) {
  fds.assign(folders.size(), -1);
  errors.assign(folders.size(), {});
  std::vector<int> toSync(folders.size(), -1);  // the records written "next" here, to make durable
  auto fail = [&](size_t i, int err, const char* why = nullptr) {
    errors[i] = "cannot record the coming hand-over in " + (folders[i] / kSendRecord).string() + ": " +
                (why != nullptr ? why : std::strerror(err));
    if (fds[i] >= 0) CloseSendRecord(fds[i]);
    fds[i] = -1;
  };
  for (size_t i = 0; i < folders.size(); ++i) {
    platform::UniqueFd dir(OpenDocumentFolder(folders[i]));
    if (!dir.ok()) {
      fail(i, errno);
      continue;
    }
    // Only over a ready block of the run's own, a file with no other name: a write there changes
    // no metadata and reaches nothing outside the batch.
    fds[i] = OpenFileInFolder(dir.get(), kSendRecord, O_RDWR);
    if (fds[i] < 0 && errno != ENOENT && errno != ELOOP && errno != EINVAL) {
      fail(i, errno);
      continue;
    }
    if (fds[i] < 0 || !RunMayWrite(fds[i], made[i].dev, folders[i].filename().string(), true)) {
      fail(i, 0, "it is no longer the record made ready for it");
      continue;
    }
    // RunMayWrite found the file on the file system the record was made on.
    if (LinkCountsProveNothing(fds[i], made[i].dev)) {
      const int folder = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
      if (folder < 0) {
        fail(i, errno);
        continue;
      }
      std::lock_guard<std::mutex> guard(g_foldersLock);
      g_folders[fds[i]] = folder;
    }
    // Not on a share whose cache is a file server's: there "sending" reaches the server's disk
    // before the hand-over (WriteSendRecord), so that record alone holds back a document handed
    // over, whatever became of this run or of either machine, and "next" would hold nothing back
    // that the record made ready does not. Written and synced there, it cost a new file, a rename
    // and a server commit per document.
    if (CacheIsAnotherMachines(fds[i], made[i].dev)) continue;
    SendRecord next = records[i];
    next.state = SendState::Next;
    // On disk through SyncRecords below, also under the name (a sync of the renamed file).
    if (const int err = WriteState(fds[i], RecordText(next), {}); err != 0)
      fail(i, err);
    else
      toSync[i] = fds[i];
  }
  const std::vector<int> synced = SyncRecords(toSync);
  for (size_t i = 0; i < folders.size(); ++i)
    if (toSync[i] >= 0 && synced[i] != 0) fail(i, synced[i]);
}

std::vector<int> SyncRecords(const std::vector<int>& fds) {
  std::vector<int> errs(fds.size(), 0);
  std::vector<dev_t> devices(fds.size());
  std::vector<bool> done(fds.size(), false);
  for (size_t i = 0; i < fds.size(); ++i) {
    struct stat st {};
    if (fds[i] >= 0 && ::fstat(fds[i], &st) != 0) errs[i] = errno;
    done[i] = fds[i] < 0 || errs[i] != 0;
    devices[i] = st.st_dev;
  }
  // Durable together, per file system: where one device flush covers them, their blocks are
  // written to the device first and one fdatasync flushes them all; elsewhere each is synced.
  for (size_t i = 0; i < fds.size(); ++i) {
    if (done[i]) continue;
    std::vector<size_t> group;
    for (size_t j = i; j < fds.size(); ++j)
      if (!done[j] && devices[j] == devices[i]) group.push_back(j);
    for (size_t j : group) done[j] = true;
    if (FlushCoversDevice(fds[i])) {
      constexpr unsigned kWrite = SYNC_FILE_RANGE_WRITE;
      constexpr unsigned kWritten = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
      for (size_t j : group) ::sync_file_range(fds[j], 0, kSendRecordSize, kWrite);
      int err = 0;
      for (size_t j : group)
        if (err == 0 && ::sync_file_range(fds[j], 0, kSendRecordSize, kWritten) != 0) err = errno;
      if (err == 0 && ::fdatasync(fds[group.back()]) != 0) err = errno;
      for (size_t j : group) errs[j] = err;
    } else {
      for (size_t j : group)
        if (::fdatasync(fds[j]) != 0) errs[j] = errno;
    }
  }
  return errs;
}

bool WriteSendRecord(int fd, const SendRecord& record, bool sync, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !RunMayWrite(fd, st.st_dev, record.document, false)) {
    error = "cannot write the hand-over record: it is no longer the run's record of " + Quoted(record.document);
    return false;
  }
  // Where the cache is a file server's (see CacheIsAnotherMachines): "sending" on its disk before the
  // hand-over, since a run that ends leaves no page cache on this machine to say it.
  const bool share = (record.state == SendState::Sending || record.state == SendState::Done) &&
                     CacheIsAnotherMachines(fd, st.st_dev);
  // "archived and moved" is not written there where a record is replaced by a new file (FUSE: sshfs):
  // the record keeps "sending", already on the server's disk, until the run removes it at its end.
  // A replacement would cost a new file, a rename and a server commit per document, and without
  // the commit a server that stops may keep the rename and lose the block (btrfs behind sshfs),
  // leaving an empty record that holds nothing back where the move to done/ was lost too.
  // "sending" holds the document back wherever the move ends up; in done/ it does no harm.
  if (share && record.state == SendState::Done && !sync && ReplacedByNewFile(fd)) return true;
  const int err = WriteState(fd, RecordText(record), Durability{sync, sync || (share && record.state == SendState::Sending)});
  if (err == 0) return true;
  error = "cannot write the hand-over record: " + std::string(std::strerror(err));
  return false;
}

RecordFound FindSendRecord(const fs::path& folder, SendRecord& record) {
  record = SendRecord{};
  platform::UniqueFd dir(OpenDocumentFolder(folder));
  if (!dir.ok()) return RecordFound::None;  // no folder to send from: the document fails on its own
  const int found = OpenFileInFolder(dir.get(), kSendRecord);
  if (found < 0) {
    // Released by hand (the record removed as the advice says) while a replacement saying that the
    // document was handed over stayed beside it: held back, and the advice names that file too, so
    // that the run neither fails the folder at every start nor passes it by unexplained.
    if (errno == ENOENT) return NewRecordHolds(dir.get(), record) ? RecordFound::Held : RecordFound::None;
    // A link, a FIFO or a device under the record's name is never opened.
    record.problem = errno == ELOOP || errno == EINVAL ? std::string("it is not a regular file")
                                                       : std::string("it cannot be read: ") + std::strerror(errno);
    return RecordFound::Held;
  }
  platform::UniqueFd fd(found);
  struct stat st {};
  std::string text;
  if (::fstat(fd.get(), &st) != 0 || !ReadRecordFile(fd.get(), text)) {
    record.problem = std::string("it cannot be read: ") + std::strerror(errno);
    return RecordFound::Held;
  }
  RecordFound what = Classify(text, static_cast<size_t>(st.st_size), record);
  // A record that holds nothing back may have a replacement beside it that does (NewRecordHolds).
  // Without a record there is none: a run makes the record ready, synced, before any other state.
  if (what == RecordFound::Ready && NewRecordHolds(dir.get(), record)) what = RecordFound::Held;
  // One that holds it back by itself may have a replacement beside it too (a run ended between
  // writing "archived and moved" and its rename): releasing the document removes both.
  struct stat beside {};
  if (what == RecordFound::Held && ::fstatat(dir.get(), kNewRecord, &beside, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(beside.st_mode))
    record.replacement = true;
  // A record that names another document (a copy of another folder's, or a file that a file server
  // merged with it) does not say what became of this one.
  const std::string name = folder.filename().string();
  if (what == RecordFound::Held && record.problem.empty() && !record.document.empty() && record.document != name)
    record.problem = "names another document (" + Quoted(record.document) + "), so it does not say what became of this one";
  return what;
}

bool ResetSendRecord(int fd, std::string& error) {
  // Whose it is, from its text: written only while it is this run's.
  struct stat st {};
  std::string text;
  SendRecord record;
  if (::fstat(fd, &st) != 0 || !ReadRecordFile(fd, text)) {
    error = "cannot reset the hand-over record: " + std::string(std::strerror(errno));
    return false;
  }
  ParseRecord(text, record);
  if (!RunMayWrite(fd, st.st_dev, record.document, false)) {
    error = "cannot reset the hand-over record: it is no longer the run's";
    return false;
  }
  const int err = WriteState(fd, ReadyText(record.document, record.token), {});
  if (err == 0) return true;
  error = "cannot reset the hand-over record: " + std::string(std::strerror(err));
  return false;
}

bool RemoveSendRecord(const fs::path& batch, const fs::path& folder, const std::string& document,
                      const RecordMade& made, std::string& error) {
  if (!made.ready) return true;
  const fs::path path = folder / kSendRecord;
  platform::UniqueFd dir(OpenInBatch(batch, folder.lexically_relative(batch)));
  if (!dir.ok()) {
    error = "cannot remove " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  const int found = OpenFileInFolder(dir.get(), kSendRecord);
  if (found < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == EINVAL) return true;  // none, or not the run's
    error = "cannot remove " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  platform::UniqueFd fd(found);
  if (!RunMayWrite(fd.get(), made.dev, document, false)) return true;  // not the run's own
  // Removed by its name only while the name still leads to the file checked: while it is open, its
  // inode number holds (a FUSE share too keeps the numbers of the files it has open). Where the
  // numbers do not match (fusefat gives none), the file the name leads to now is asked: its text.
  struct stat held {}, now {};
  if (::fstat(fd.get(), &held) != 0 || ::fstatat(dir.get(), kSendRecord, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != held.st_dev)
    return true;
  if (now.st_ino != held.st_ino) {
    platform::UniqueFd again(OpenFileInFolder(dir.get(), kSendRecord));
    if (!again.ok() || !RunMayWrite(again.get(), made.dev, document, false)) return true;
  }
  if (::unlinkat(dir.get(), kSendRecord, 0) == 0 || errno == ENOENT) return true;
  error = "cannot remove " + path.string() + ": " + std::strerror(errno);
  return false;
}

void CloseSendRecord(int fd) {
  {
    std::lock_guard<std::mutex> guard(g_foldersLock);
    if (const auto f = g_folders.find(fd); f != g_folders.end()) {
      ::close(f->second);
      g_folders.erase(f);
    }
  }
  ::close(fd);
}

bool WrittenByLiveRun(const SendRecord& record) {
  if (record.pid.empty() || record.start.empty() || record.pid.find_first_not_of("0123456789") != std::string::npos)
    return false;
  if (!ThisBoot(record.boot)) return false;
  return ProcessStart(record.pid) == record.start;
}

std::string HeldBackSummary(const SendRecord& record) {
  if (!record.problem.empty()) return "held back: it holds a hand-over record that " + record.problem;
  switch (record.state) {
    case SendState::Next:
      return WrittenByLiveRun(record)
                 ? "held back: a run that is still going is about to hand it to the archive"
                 : "held back: the machine stopped while an earlier run was about to hand it to the archive, or "
                   "was handing it over";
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
    case SendState::Done:
      return "held back: archived and marked by an earlier run, and its move to done/ was lost";
  }
  return "held back";
}

void CompareWithFolder(SendRecord& record, const std::vector<std::string>& index, size_t pages) {
  if (!record.problem.empty()) return;
  std::vector<std::string> now = IndexLines(index);
  if (now == record.index && pages == record.pages) return;
  std::string values;
  for (size_t i = 0; i < now.size(); ++i) values += (i == 0 ? "" : ", ") + now[i];
  record.changed = "it now holds " + std::to_string(pages) + (pages == 1 ? " page" : " pages") +
                   (now.empty() ? std::string(" and no index values") : " and the index values " + values);
}

std::string HeldBackAdvice(const fs::path& folder, const SendRecord& record) {
  const fs::path file = folder / kSendRecord;
  const fs::path done = folder.parent_path() / kDoneFolder;
  std::string look = "Look in the archive";
  // Where something that is no archive server answered (a web server on a wrong port), that address
  // is named as where the document went, not as the archive.
  if (!record.server.empty() && record.state == SendState::NoAnswer && !record.answer.empty())
    look += " that DOCSERVER:DOCSERVERPORT was meant to name (the document went to " + record.server +
            ", where something that is no archive server answered: " + Quoted(record.answer) + ")";
  else if (!record.server.empty())
    look += " on " + record.server;
  if (!record.archive.empty()) look += ", archive " + Quoted(record.archive);
  look += ", for the document titled " + Quoted(record.title);
  if (!record.index.empty()) {
    look += " with the index values";
    for (size_t i = 0; i < record.index.size(); ++i) look += (i == 0 ? " " : ", ") + record.index[i];
  }
  look += " (" + std::to_string(record.pages) + (record.pages == 1 ? " page" : " pages") + ", sent " + record.time + ")";
  const std::string release =
      "release it by removing " + file.string() + (record.replacement ? " and " + file.string() + ".new" : "") +
      ": the next run then sends it";
  // The KQF record: by its key where the plug-in named it; else the one the lookup finds (the
  // newest, by ZDMTDT, of those with the barcode: two records may share one).
  const std::string value = record.key.substr(record.key.find('=') + 1);
  const std::string kqf = record.key.empty() ? std::string("its KQF record (the one the run looks up: the newest by "
                                                           "ZDMTDT with its barcode; two records may share a barcode)")
                                             : "its KQF record (" + record.key + ")";
  const std::string docId = record.docId.empty() ? std::string("its document id in the archive") : record.docId;
  const std::string link = "its link record (a row of VYRKQFLINK with ARCDOCID " + docId + " and KQFKEY " +
                           (record.key.empty() ? std::string("the key of that KQF record") : value) + ")";
  const std::string settle = "write " + link + " if it is missing, mark " + kqf +
                             " as archived (ZDMADT, ZDMATM, ZDMSTS) if it is not, then move the folder to " +
                             done.string() + "/";
  // Whatever the record says, the archive is asked before the folder goes to done/: a record is a
  // file in a folder that others write, and only the archive knows what it holds.
  if (!record.problem.empty())
    return "Look in the archive for this document. If it is there, " + settle + "; if it is not, " + release + ".";
  // Another document in the folder now: the record's one is settled by hand, and the folder is
  // sent again, never moved to done/ unsent.
  if (!record.changed.empty())
    return "The folder is no longer what the record names (" + record.changed +
           "): another document may have been scanned into it. " + look + ". If it is there, write " + link +
           " if it is missing and mark " + kqf + " as archived (ZDMADT, ZDMATM, ZDMSTS) if it is not. Either way, "
           "do not move the folder to " + done.string() + "/ (what it holds now was never sent): " + release + ".";
  const std::string id = record.docId.empty() ? std::string() : " (document id " + record.docId + ")";
  switch (record.state) {
    case SendState::NotMarked:
      return "The archive answered that it stored it" + id + ". " + look + ". If it is there, " + settle +
             "; if it is not, " + release + ".";
    case SendState::NotMoved:
    case SendState::Done:
      return "The record says it is archived" + id + " and its KQF record marked. " + look + ". If it is there, " +
             settle + "; if it is not, " + release + ".";
    default:
      return look + ". If it is there, " + settle + "; if it is not, " + release + ".";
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
      case SendState::Next:
        what = WrittenByLiveRun(record)
                   ? "not sent: " + run + " is still running and about to hand it to the archive (prepared at " +
                         record.time + ")."
                   : "not sent again: " + run + " was about to hand it to the archive (prepared at " + record.time +
                         ") when the machine stopped, and its note that it did so may have been lost with the "
                         "machine, so the archive may hold it.";
        break;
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
      case SendState::Done:
        what = "not sent again: " + run + " archived it at " + record.time +
               ", marked its KQF record and moved its folder to done/, but the folder is back in the batch (the "
               "machine stopped before the move reached the disk).";
        break;
    }
  }
  return what + " " + HeldBackAdvice(folder, record);
}

bool DoneTakesFolders(const fs::path& batch, std::string& error) {
  const fs::path done = batch / kDoneFolder;
  // A name nobody can guess, made only if it is not there: nothing another account planted under
  // it is used, moved or removed.
  const std::string name = ".kqfexport-probe-" + RunToken(), file = "probe";
  platform::UniqueFd from(::open(batch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from.ok()) {
    error = "cannot open " + batch.string() + ": " + std::strerror(errno);
    return false;
  }
  // done/ itself, never a link put in its place: the moves go through this descriptor.
  platform::UniqueFd to(OpenDoneFolder(from.get(), done, "cannot move a folder into " + done.string() + ": ", error));
  if (!to.ok()) return false;
  if (::mkdirat(from.get(), name.c_str(), 0700) != 0) {
    error = "cannot make a folder in " + batch.string() + ": " + std::strerror(errno);
    return false;
  }
  // One file in it: a file system that drops a folder's entries when it renames the folder
  // (fusefat) would leave each archived document's index.txt and pages behind in nothing.
  int err = 0;
  {
    platform::UniqueFd probe(::openat(from.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    constexpr int kNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int made = probe.ok() ? ::openat(probe.get(), file.c_str(), kNew, 0600) : -1;
    if (made < 0) err = errno;
    else ::close(made);
  }
  if (err != 0) {
    ::unlinkat(from.get(), name.c_str(), AT_REMOVEDIR);
    error = "cannot make a file in " + batch.string() + ": " + std::strerror(err);
    return false;
  }
  if (::renameat2(from.get(), name.c_str(), to.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without RENAME_NOREPLACE: the probe's name is this run's own.
      err = ::renameat(from.get(), name.c_str(), to.get(), name.c_str()) == 0 ? 0 : errno;
    }
  }
  const int at = err == 0 ? to.get() : from.get();
  bool kept = false;
  {
    platform::UniqueFd probe(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Its listing, read from the file system: a lookup by name may be answered by the kernel's
    // cache of names, which moved with the folder.
    const int copy = probe.ok() ? ::fcntl(probe.get(), F_DUPFD_CLOEXEC, 0) : -1;
    DIR* list = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (list == nullptr && copy >= 0) ::close(copy);
    for (const dirent* e = list != nullptr ? ::readdir(list) : nullptr; e != nullptr && !kept; e = ::readdir(list))
      kept = file == e->d_name;
    if (list != nullptr) ::closedir(list);
    if (probe.ok()) ::unlinkat(probe.get(), file.c_str(), 0);
  }
  ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
  if (err != 0) {
    error = "cannot move a folder into " + done.string() + ": " + std::strerror(err);
    return false;
  }
  if (!kept) {
    error = "the file system of " + batch.string() +
            " loses a folder's files when it renames the folder, so each archived document's files would be lost "
            "on its move into " + done.string() + "/";
    return false;
  }
  return true;
}

}  // namespace kqfexport
