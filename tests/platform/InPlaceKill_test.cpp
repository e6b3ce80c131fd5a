// A write in place killed at every system call it makes (strace injects SIGKILL at the n-th call),
// then a second write killed at every call after a first kill cut the file short: every reader, as
// root and as another user, through the writer's folder and through a second hard link in another
// folder, sees the old or the new content (a hive read through the other name may also refuse a
// torn file, never return it); a change made from outside after the kill wins over what the
// journal held; the next write, by another user of the file's group, leaves a whole file and no
// journal. A text's write also after a first kill and a replace of the file by a rename: the write
// that settles the replaced file's second name, killed at every call, leaves that file with the
// first write's content once the next write ran. On the temporary folder's file system (ext4
// here) and on tmpfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CodePage.h"
#include "FileFaults.h"
#include "FileIo.h"
#include "MountNamespace.h"
#include "Registry.h"
#include "TestSupport.h"

using namespace platform;

namespace {

using qztest::ReadFile;
using qztest::WriteFile;

constexpr const char* kBegin = "/qz-sweep-begin";

std::string Self() {
  char self[4096] = {};
  return ::readlink("/proc/self/exe", self, sizeof self - 1) > 0 ? self : "";
}

RegBytes AsBytes(const std::string& s) { return RegBytes(s.begin(), s.end()); }

const RegBytes* BigIn(const RegKey& root, const char16_t* name = u"Big") {
  const RegKey* key = Registry::Find(root, u"SOFTWARE\\W");
  const RegValue* v = key ? key->FindValue(name) : nullptr;
  return v ? &v->Data : nullptr;
}

// Run in a child of its own, under strace: one write of the content in QZ_SWEEP_CONTENT, a text
// (QZ_SWEEP_KIND=text: the file QZ_SWEEP_TARGET) or a hive's binary value (hive: the registry
// folder QZ_SWEEP_TARGET). Its calls begin after a marker call; it makes QZ_SWEEP_DONE once the
// write returned.
TEST(InPlaceKillChild, DISABLED_Write) {
  const char* kind = std::getenv("QZ_SWEEP_KIND");
  const char* target = std::getenv("QZ_SWEEP_TARGET");
  const char* content = std::getenv("QZ_SWEEP_CONTENT");
  const char* done = std::getenv("QZ_SWEEP_DONE");
  ASSERT_TRUE(kind && target && content && done);
  const std::string bytes = ReadFile(content);
  if (std::string(kind) == "hive") ::setenv("KESTA_REGISTRY_DIR", target, 1);
  ::access(kBegin, F_OK);
  bool ok = false;
  if (std::string(kind) == "text") {
    ok = ReplaceFileContent(target, bytes, 0644) == 0;
  } else {
    ok = Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
      Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Big", REG_BINARY, AsBytes(bytes)});
      return true;
    });
  }
  ::access(kBegin, F_OK);
  if (ok) WriteFile(done, "done");
}

// The calls a kill is put before: every call on files, folders and locks (the allocator's and the
// sanitizer's own calls in between change nothing on the disk, so a kill there is one before the
// next of these).
const std::set<std::string> kFileCalls = {"openat", "newfstatat", "statx", "fstat", "pread64", "pwrite64", "read",
                                          "fsync", "fdatasync", "ftruncate", "fallocate", "unlinkat", "renameat",
                                          "renameat2", "linkat", "flock", "fchmod", "fchown", "getdents64", "sendfile",
                                          "lseek", "memfd_create", "copy_file_range"};

// One call of the writer: the `ordinal`-th call of that name in its process.
struct Call {
  std::string Name;
  int Ordinal = 0;
};

// The two kinds of file, each in a folder "w" (where the writer writes it) with a second hard
// link in a folder "other".
struct Fixture {
  std::string Dir;  // holds w, other and the contents
  bool Hive = false;
  std::string Writer() const { return Dir + (Hive ? "/w/HKLM.reg" : "/w/settings.ini"); }
  std::string Other() const { return Dir + (Hive ? "/other/HKLM.reg" : "/other/settings.ini"); }
  std::string Target() const { return Hive ? Dir + "/w" : Writer(); }

  // A fresh pair of names sharing `content` (a hive: its value Big holds it, written by the
  // registry, so the file has its checksum line).
  void Reset(const std::string& content) const {
    std::filesystem::remove_all(Dir + "/w");
    std::filesystem::remove_all(Dir + "/other");
    for (const char* d : {"/w", "/other"}) {
      ::mkdir((Dir + d).c_str(), 0755);
      ::chmod((Dir + d).c_str(), 0755);
    }
    // The writer's folder and the file are writable by the file's group too, as root's killed
    // writer and the other writing user (SecondUser) share them.
    if (::geteuid() == 0) {
      ::chown((Dir + "/w").c_str(), 0, SecondUser());
      ::chmod((Dir + "/w").c_str(), 02775);
    }
    if (Hive) {
      qztest::ScopedEnv env("KESTA_REGISTRY_DIR", Dir + "/w");
      Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
        Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Big", REG_BINARY, AsBytes(content)});
        return true;
      });
      Registry::ClearCache();
    } else {
      WriteFile(Writer(), content);
    }
    if (::geteuid() == 0) ::chown(Writer().c_str(), 0, SecondUser());
    ::chmod(Writer().c_str(), ::geteuid() == 0 ? 0664 : 0644);
    ::link(Writer().c_str(), Other().c_str());
    // The lock made while only its maker wrote the file opens to the group now too (a write of
    // the owner's fits it; taking it is enough).
    if (::geteuid() == 0) {
      WritersLock lock;
      LockWritersOf(Writer(), 10000, lock);
    }
  }

  // The other user who may write the file (through its group, nogroup): nobody, when run as root.
  static uid_t SecondUser() { return 65534; }

  // What a reader makes of the file through `path`, as the user `uid`: the content (a text), or
  // the value Big (a hive), or "(raised)" / "(failed)". Read in a forked child, so that no cache
  // of this process is used and another user can read.
  std::string Read(const std::string& path, uid_t uid) const {
    int out[2];
    if (::pipe(out) != 0) return "(pipe)";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      if (uid != ::geteuid() && !qztest::DropToUser(uid)) ::_exit(3);
      std::string seen;
      if (Hive) {
        ::setenv("KESTA_REGISTRY_DIR", std::filesystem::path(path).parent_path().c_str(), 1);
        Registry::ClearCache();
        try {
          const RegBytes* v = BigIn(*Registry::Read(RootKey::LocalMachine));
          seen = v ? std::string(v->begin(), v->end()) : "(missing)";
        } catch (...) {
          seen = "(raised)";
        }
      } else if (ReadCompleteFile(path, seen) != 0) {
        seen = "(failed)";
      }
      for (size_t at = 0; at < seen.size();) {
        const ssize_t w = ::write(out[1], seen.data() + at, seen.size() - at);
        if (w <= 0) ::_exit(4);
        at += static_cast<size_t>(w);
      }
      ::_exit(0);
    }
    ::close(out[1]);
    std::string seen;
    char buffer[65536];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      seen.append(buffer, static_cast<size_t>(got));
    }
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return seen;
  }

  // The environment of the child that writes `content`.
  std::vector<std::string> ChildEnv(const std::string& content) const {
    WriteFile(Dir + "/content", content);
    ::unlink((Dir + "/done").c_str());
    return {"QZ_SWEEP_KIND=" + std::string(Hive ? "hive" : "text"), "QZ_SWEEP_TARGET=" + Target(),
            "QZ_SWEEP_CONTENT=" + Dir + "/content", "QZ_SWEEP_DONE=" + Dir + "/done", "ASAN_OPTIONS=detect_leaks=0"};
  }

  std::vector<std::string> ChildArgs() const {
    return {Self(), "--gtest_also_run_disabled_tests", "--gtest_filter=InPlaceKillChild.DISABLED_Write"};
  }

  // The calls of a write of `content` from the present state, in order.
  std::vector<Call> Trace(const std::string& content) const {
    std::vector<std::string> argv{"strace", "-qq", "-o", Dir + "/trace"};
    for (const std::string& a : ChildArgs()) argv.push_back(a);
    qztest::RunProcess(argv, "", ChildEnv(content));
    std::vector<Call> calls;
    std::map<std::string, int> seen;
    bool inside = false;
    std::istringstream trace(ReadFile(Dir + "/trace"));
    for (std::string line; std::getline(trace, line);) {
      const size_t paren = line.find('(');
      if (paren == std::string::npos || paren == 0 || line[0] == '-' || line[0] == '+') continue;
      const std::string name = line.substr(0, paren);
      const int ordinal = ++seen[name];
      if (line.find(kBegin) != std::string::npos) {
        if (inside) break;
        inside = true;
        continue;
      }
      if (inside && kFileCalls.count(name)) calls.push_back({name, ordinal});
    }
    return calls;
  }

  // A write of `content` killed at `call`: true when it was killed before it returned.
  bool KillAt(const std::string& content, const Call& call) const {
    std::vector<std::string> argv{"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call.Name,
                                  "-e", "inject=" + call.Name + ":signal=KILL:when=" + std::to_string(call.Ordinal)};
    for (const std::string& a : ChildArgs()) argv.push_back(a);
    qztest::RunProcess(argv, "", ChildEnv(content));
    return ::access((Dir + "/done").c_str(), F_OK) != 0;
  }

  // An unkilled write (of `content`: a text's whole content, a hive's other value "Small"), by the
  // other user who may write the file where the sweep runs as root (root's write was killed), so
  // that the next writer is another user than the one who left the journal.
  bool WriteWhole(const std::string& content) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::geteuid() == 0 && !qztest::DropToUser(SecondUser())) ::_exit(3);
      if (!Hive) ::_exit(ReplaceFileContent(Writer(), content, 0644) == 0 ? 0 : 1);
      ::setenv("KESTA_REGISTRY_DIR", (Dir + "/w").c_str(), 1);
      Registry::ClearCache();
      try {
        const bool ok = Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
          Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Small", REG_BINARY, AsBytes(content)});
          return true;
        });
        ::_exit(ok ? 0 : 1);
      } catch (...) {
        ::_exit(2);
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A journal (or one being made, or the second name a write keeps while its journal may be
  // there) left beside the file.
  bool JournalLeft() const {
    for (const auto& e : std::filesystem::directory_iterator(Dir + "/w")) {
      const std::string name = e.path().filename().string();
      if (name.find(".~new") != std::string::npos || name.find(".~part") != std::string::npos ||
          name.find(".~held") != std::string::npos)
        return true;
    }
    return false;
  }
};

struct Tally {
  int Points = 0, Sound = 0, OtherTorn = 0;
  std::string Faults;
  void Fault(const std::string& what) {
    if (Faults.size() < 2000) Faults += what + "\n";
  }
  // Counts the kill point at `call` as sound, or notes why it was not.
  void Settle(bool sound, const Call& call, const std::string& why) {
    if (sound) {
      ++Sound;
    } else {
      Fault("kill at " + call.Name + " #" + std::to_string(call.Ordinal) + ":" + why);
    }
  }
};

// Which of a sweep's kill points one test takes: those whose index leaves `Part` over when divided
// by `Parts` (a long sweep is cut into a few tests that the test run can run side by side).
struct Share {
  size_t Part = 0, Parts = 1;
};

// Runs `point` for every kill point 0..count-1 of `share`, spread over a few forked workers, each
// with a fixture of its own in a subfolder of `f`'s (the kill points are independent: each starts
// from a fresh pair of names), and adds up their tallies. A worker that dies without a tally is a
// fault.
Tally InWorkers(const Fixture& f, size_t count, Share share,
                const std::function<void(const Fixture&, size_t, Tally&)>& point) {
  std::vector<size_t> mine;
  for (size_t i = share.Part; i < count; i += share.Parts) mine.push_back(i);
  count = mine.size();
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const size_t workers = std::max<size_t>(1, std::min<size_t>({count, 8, static_cast<size_t>(cpus > 0 ? cpus : 1)}));
  std::vector<pid_t> pids;
  for (size_t w = 0; w < workers; ++w) {
    const std::string dir = f.Dir + "/worker" + std::to_string(w);
    ::mkdir(dir.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const Fixture fixture{dir, f.Hive};
      Tally t;
      for (size_t i = w; i < count; i += workers) point(fixture, mine[i], t);
      WriteFile(dir + "/tally", std::to_string(t.Points) + " " + std::to_string(t.Sound) + " " +
                                    std::to_string(t.OtherTorn) + "\n" + t.Faults);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  Tally all;
  for (size_t w = 0; w < workers; ++w) {
    int status = 0;
    while (::waitpid(pids[w], &status, 0) < 0 && errno == EINTR) {
    }
    const std::string dir = f.Dir + "/worker" + std::to_string(w);
    std::istringstream tally(::access((dir + "/tally").c_str(), F_OK) == 0 ? ReadFile(dir + "/tally") : "");
    Tally t;
    if (pids[w] < 0 || !(tally >> t.Points >> t.Sound >> t.OtherTorn)) {
      all.Fault("worker " + std::to_string(w) + " left no tally (status " + std::to_string(status) + ")");
      continue;
    }
    tally.ignore(1);
    std::string faults((std::istreambuf_iterator<char>(tally)), std::istreambuf_iterator<char>());
    all.Points += t.Points;
    all.Sound += t.Sound;
    all.OtherTorn += t.OtherTorn;
    if (!faults.empty()) all.Fault(faults.substr(0, faults.size() - 1));
  }
  return all;
}

// Whether what every reader sees is one of `whole`: through the writer's folder always; through
// the other name a hive may also refuse the file (a text cannot tell torn content there, and is
// only counted).
bool ReadersSee(const Fixture& f, const std::vector<std::string>& whole, std::string& why, int& otherTorn) {
  auto isWhole = [&](const std::string& s) { return std::find(whole.begin(), whole.end(), s) != whole.end(); };
  bool sound = true;
  for (const uid_t uid : {uid_t(0), uid_t(65534)}) {
    if (uid != 0 && ::geteuid() != 0) continue;
    const std::string mine = f.Read(f.Writer(), uid);
    if (!isWhole(mine)) {
      sound = false;
      why += " writer's folder as uid " + std::to_string(uid) + ": " + mine.substr(0, 40);
    }
    const std::string other = f.Read(f.Other(), uid);
    if (!isWhole(other)) {
      if (f.Hive && other != "(raised)") {
        sound = false;
        why += " other name as uid " + std::to_string(uid) + ": " + other.substr(0, 40);
      } else if (!f.Hive) {
        ++otherTorn;
      }
    }
  }
  return sound;
}

// Every kill point of one write of `next` over `old`: readers see one of the two; then a change
// from outside wins; then the next write leaves a whole file and no journal.
Tally SweepOneWrite(const Fixture& f0, const std::string& old, const std::string& next, Share share) {
  f0.Reset(old);
  const std::vector<Call> calls = f0.Trace(next);
  const std::string outside = std::string(old.size() / 2, 'x') + "\n";
  Tally all = InWorkers(f0, calls.size(), share, [&](const Fixture& f, size_t i, Tally& t) {
    int& otherTorn = t.OtherTorn;
    f.Reset(old);
    if (!f.KillAt(next, calls[i])) return;  // the call was not reached in this run
    ++t.Points;
    std::string why;
    bool sound = ReadersSee(f, {old, next}, why, otherTorn);
    // A change from outside (through the other name, in place): every reader of the writer's
    // folder sees it, and the next write does not undo it.
    if (f.Hive) {
      RegKey root(u"HKEY_LOCAL_MACHINE");
      Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Big", REG_BINARY, AsBytes(outside)});
      const std::string text = WriteRegFile(root, RootKey::LocalMachine);  // hand-made: no checksum line
      std::ofstream(f.Other(), std::ios::binary | std::ios::in | std::ios::trunc) << text;
    } else {
      std::ofstream(f.Other(), std::ios::binary | std::ios::in | std::ios::trunc) << outside;
    }
    if (f.Read(f.Writer(), 0) != outside) {
      sound = false;
      why += " the outside change is not seen";
    }
    if (!f.WriteWhole("after\n")) {
      sound = false;
      why += " the next write failed";
    }
    const std::string after = f.Read(f.Other(), 0);
    if (after != (f.Hive ? outside : std::string("after\n"))) {
      sound = false;
      why += " after the next write: " + after.substr(0, 40);
    }
    const bool journalLeft = f.JournalLeft();
    t.Settle(sound && !journalLeft, calls[i], journalLeft ? why + " a journal stayed" : why);
  });
  if (calls.empty()) all.Fault("no calls traced");
  return all;
}

// The call that writes the file's second piece in a write's calls: the second pwrite64 after the
// journal is flushed (none where there is no such call).
Call SecondPieceOf(const std::vector<Call>& calls) {
  int pieces = 0;
  bool flushed = false;
  for (const Call& c : calls) {
    if (c.Name == "fsync" && !flushed) flushed = true;
    else if (flushed && c.Name == "pwrite64" && ++pieces == 2) return c;
  }
  return {};
}

// A first write of `first` killed where the file is half written (its second piece), then every
// kill point of a second write of `second`: readers see the first's or the second's content, never
// the old one or a mix; the third write leaves a whole file with the surviving content.
Tally SweepSecondWrite(const Fixture& f, const std::string& old, const std::string& first, const std::string& second,
                       Share share) {
  Tally t;
  f.Reset(old);
  const std::vector<Call> firstCalls = f.Trace(first);
  const Call cut = SecondPieceOf(firstCalls);
  if (cut.Name.empty()) {
    t.Fault("no second piece of the file in the first write");
    return t;
  }
  auto killFirst = [&](const Fixture& at) {
    at.Reset(old);
    return at.KillAt(first, cut);
  };
  if (!killFirst(f)) {
    t.Fault("the first write was not killed");
    return t;
  }
  if (ReadFile(f.Other()) == old || ReadFile(f.Other()) == first) t.Fault("the first kill left no torn file");
  const std::vector<Call> calls = f.Trace(second);
  Tally all = InWorkers(f, calls.size(), share, [&](const Fixture& f, size_t i, Tally& t) {
    int& otherTorn = t.OtherTorn;
    if (!killFirst(f) || !f.KillAt(second, calls[i])) return;
    ++t.Points;
    std::string why;
    bool sound = ReadersSee(f, {first, second}, why, otherTorn);
    if (!f.WriteWhole("third\n")) {
      sound = false;
      why += " the third write failed";
    }
    for (const std::string& path : {f.Writer(), f.Other()}) {
      const std::string seen = f.Read(path, 0);
      if (f.Hive ? (seen != first && seen != second) : seen != "third\n") {
        sound = false;
        why += " after the third write: " + seen.substr(0, 40);
      }
    }
    const bool journalLeft = f.JournalLeft();
    t.Settle(sound && !journalLeft, calls[i], journalLeft ? why + " a journal stayed" : why);
  });
  all.Faults = t.Faults + all.Faults;
  return all;
}

// A first write of `first` killed where the file is half written, then the file under the writer's
// name replaced by another program's rename (its second name ".~held" and the journal then name
// the old file, which the other folder still names), then every kill point of the next write of
// `second`, which settles them: the writer's folder reads the replacing content or the second's;
// the third write leaves it whole, the old file holds the first write's content whole (its cut
// write completed through the second name), and no name of a write stays.
Tally SweepWriteAfterAReplace(const Fixture& f, const std::string& old, const std::string& first, const std::string& second,
                              Share share) {
  Tally t;
  f.Reset(old);
  const std::vector<Call> firstCalls = f.Trace(first);
  const Call cut = SecondPieceOf(firstCalls);
  if (cut.Name.empty()) {
    t.Fault("no second piece of the file in the first write");
    return t;
  }
  const std::string replacing = "replaced\n";
  auto killFirstAndReplace = [&](const Fixture& at) {
    at.Reset(old);
    if (!at.KillAt(first, cut)) return false;
    const std::string fresh = at.Dir + "/w/settings.ini.fresh";
    WriteFile(fresh, replacing);
    if (::geteuid() == 0) ::chown(fresh.c_str(), 0, Fixture::SecondUser());
    ::chmod(fresh.c_str(), ::geteuid() == 0 ? 0664 : 0644);
    return ::rename(fresh.c_str(), at.Writer().c_str()) == 0;
  };
  if (!killFirstAndReplace(f)) {
    t.Fault("the first write was not killed");
    return t;
  }
  const std::vector<Call> calls = f.Trace(second);
  Tally all = InWorkers(f, calls.size(), share, [&](const Fixture& f, size_t i, Tally& t) {
    if (!killFirstAndReplace(f) || !f.KillAt(second, calls[i])) return;
    ++t.Points;
    std::string why;
    bool sound = true;
    for (const uid_t uid : {uid_t(0), uid_t(65534)}) {
      if (uid != 0 && ::geteuid() != 0) continue;
      const std::string mine = f.Read(f.Writer(), uid);
      if (mine != replacing && mine != second) {
        sound = false;
        why += " writer's folder as uid " + std::to_string(uid) + ": " + mine.substr(0, 40);
      }
    }
    if (!f.WriteWhole("third\n")) {
      sound = false;
      why += " the third write failed";
    }
    if (f.Read(f.Writer(), 0) != "third\n") {
      sound = false;
      why += " after the third write: " + f.Read(f.Writer(), 0).substr(0, 40);
    }
    if (ReadFile(f.Other()) != first) {
      sound = false;
      why += " the replaced file is not the first write's content: " + ReadFile(f.Other()).substr(0, 40);
    }
    const bool journalLeft = f.JournalLeft();
    t.Settle(sound && !journalLeft, calls[i], journalLeft ? why + " a name of a write stayed" : why);
  });
  all.Faults = t.Faults + all.Faults;
  return all;
}

// Contents of more than one piece of the file, so that a kill can cut the file between pieces.
std::string Content(char c, size_t size) {
  std::string s;
  while (s.size() < size) s += std::string(63, c) + "\n";
  s.resize(size);
  return s;
}

struct SweepReport {
  std::string Text;
  bool AllSound = true;
};

// One sweep (the first write, or the second after a kill) of one kind of file in `dir`.
SweepReport Sweep(const std::string& dir, bool hive, bool second, Share share, bool replaced) {
  SweepReport report;
  Fixture f{dir, hive};
  // A hive's value is written as hex text, a little over three characters a byte: each content
  // is over one piece of the file (1 MiB) and under two, so that a kill can cut the file between
  // pieces, while each of the many readings of it stays short.
  const size_t size = hive ? (360 << 10) : (2600 << 10);
  const std::string old = Content('o', size), first = Content('n', size + 5000), next = Content('s', size - 7000);
  const Tally t = replaced ? SweepWriteAfterAReplace(f, old, first, next, share)
                  : second ? SweepSecondWrite(f, old, first, next, share)
                           : SweepOneWrite(f, old, first, share);
  const int otherTorn = t.OtherTorn;
  report.Text = std::string(hive ? "hive" : "text") + (replaced ? ", write after a kill and a replace" : second ? ", second write after a kill" : ", one write") +
                (share.Parts > 1 ? " (part " + std::to_string(share.Part + 1) + " of " + std::to_string(share.Parts) + ")" : "") +
                ": " +
                std::to_string(t.Sound) + "/" + std::to_string(t.Points) + " kill points sound" +
                (hive ? "" : ", torn through the other name (cannot tell) " + std::to_string(otherTorn)) + "\n" + t.Faults;
  // Every part of a sweep takes its share of more than ten kill points.
  report.AllSound = t.Points * share.Parts > 10 && t.Sound == t.Points && t.Faults.empty();
  return report;
}

// Where (the temporary folder's file system, or a tmpfs), what (a text or a hive), which write,
// and which share of its kill points (each sweep is cut in parts that together take every kill
// point, so that the test run runs them side by side and none takes long; a hive's, whose
// readings take longest, in parts of at most 8 kill points, one for each worker a part forks on
// a machine of 8 cores, so that no worker takes two).
struct SweepCase {
  bool OnTmpfs = false, Hive = false, Second = false;
  Share Points;
  bool Replaced = false;  // the file replaced by a rename after the first kill (texts)
};

std::vector<SweepCase> SweepCases() {
  std::vector<SweepCase> cases;
  for (const bool onTmpfs : {false, true})
    for (const bool hive : {false, true})
      for (const bool second : {false, true}) {
        const size_t parts = hive ? (second ? 11 : 7) : (second ? 4 : 2);
        for (size_t part = 0; part < parts; ++part) cases.push_back({onTmpfs, hive, second, {part, parts}});
      }
  for (const bool onTmpfs : {false, true})
    for (size_t part = 0; part < 2; ++part) cases.push_back({onTmpfs, false, true, {part, 2}, true});
  return cases;
}

std::string CaseName(const SweepCase& c) {
  return std::string(c.OnTmpfs ? "Tmpfs" : "TempFolder") + (c.Hive ? "Hive" : "Text") +
         (c.Replaced ? "WriteAfterAKillAndAReplace" : c.Second ? "SecondWriteAfterAKill" : "OneWrite") +
         (c.Points.Parts > 1 ? "Part" + std::to_string(c.Points.Part + 1) + "Of" + std::to_string(c.Points.Parts) : "");
}

// Names the case in test listings (instead of its bytes).
void PrintTo(const SweepCase& c, std::ostream* os) { *os << CaseName(c); }

class InPlaceKill : public ::testing::TestWithParam<SweepCase> {};

TEST_P(InPlaceKill, EveryKillPointIsSound) {
  const SweepCase c = GetParam();
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/install-deps)";
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  if (!c.OnTmpfs) {
    const SweepReport report = Sweep(tmp.Path(), c.Hive, c.Second, c.Points, c.Replaced);
    std::printf("%s", report.Text.c_str());
    EXPECT_TRUE(report.AllSound) << report.Text;
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string mnt = tmp.Path() + "/tmpfs", out = tmp.Path() + "/report";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  std::string why;
  const std::optional<int> rc = qztest::RunWithBindMounts({}, [&] {
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "mode=0755") != 0) return 2;
    const SweepReport report = Sweep(mnt, c.Hive, c.Second, c.Points, c.Replaced);
    WriteFile(out, report.Text);
    return report.AllSound ? 0 : 1;
  }, why);
  if (!rc) GTEST_SKIP() << why;
  ASSERT_NE(*rc, 2) << "a tmpfs could not be mounted";
  const std::string text = ReadFile(out);
  std::printf("%s", text.c_str());
  EXPECT_EQ(*rc, 0) << text;
}

INSTANTIATE_TEST_SUITE_P(Sweeps, InPlaceKill, ::testing::ValuesIn(SweepCases()),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
