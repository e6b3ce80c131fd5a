// Writers of one file through a FUSE view of its folder (bindfs) and through the folder itself.
// A view that forwards locks (bindfs --multithreaded --enable-lock-forwarding) passes the writers'
// lock on to the folder, so writers on both sides exclude each other: no update is lost. (A view
// without it keeps the locks its users take to itself, and updates are lost; the library cannot
// tell the two apart, see README.md.) A write in place killed through the view leaves its journal
// and the file's second name in the folder, where readers through either side find them and read
// the file whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FileFaults.h"
#include "FileIo.h"
#include "Registry.h"
#include "TestSupport.h"

namespace {

using qztest::ReadFile;
using qztest::RunProcess;

constexpr uid_t kOther = 65534;  // nobody; its group nogroup (65534) is the shared file's group

// Why a FUSE view cannot be tried here (empty where it can).
std::string NoFuseView() {
  if (::geteuid() != 0) return "needs root (a view for two users, writing as another user)";
  if (::access("/usr/bin/bindfs", X_OK) != 0) return "no bindfs (install it through scripts/install-deps)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse on this machine";
  return {};
}

// A bindfs view of `source` at `view` with `options`, unmounted when it goes.
class BindfsView {
 public:
  BindfsView(const std::string& source, const std::string& view, const std::vector<std::string>& options) : view_(view) {
    ::mkdir(view.c_str(), 0755);
    std::vector<std::string> argv{"bindfs"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(source);
    argv.push_back(view);
    const qztest::ProcessResult r = RunProcess(argv);
    struct stat s {}, v {};
    mounted_ = r.ExitCode == 0;
    if (!mounted_) why_ = "bindfs cannot mount here: " + r.Err;
    else if (::stat(source.c_str(), &s) != 0 || ::stat(view.c_str(), &v) != 0 || s.st_dev == v.st_dev)
      why_ = "bindfs reported a mount, but " + view + " is no other file system";
  }
  ~BindfsView() {
    if (mounted_) RunProcess({"fusermount3", "-u", "-z", view_});
  }
  BindfsView(const BindfsView&) = delete;
  BindfsView& operator=(const BindfsView&) = delete;
  // Empty where the view is there.
  const std::string& why() const { return why_; }

 private:
  std::string view_, why_;
  bool mounted_ = false;
};

const std::vector<std::string> kLockForwarding{"--multithreaded", "--enable-lock-forwarding"};

// One shared file: a hive (the registry's HKLM.reg, whose folder KESTA_REGISTRY_DIR names) or a
// text holding a number, in a folder of root's group nogroup that both root and nobody may write,
// the file root's and writable by the group. With `linked`, a second hard link beside it makes
// every write of it one in place (with its journal); else a hive is written by renames.
struct SharedFile {
  bool Hive = false;
  std::string Name() const { return Hive ? "HKLM.reg" : "count.txt"; }
  std::string Link() const { return Hive ? "HKLM.bak" : "count.bak"; }

  void Make(const std::string& dir, bool linked, const std::string& big = {}) const {
    ASSERT_EQ(::mkdir(dir.c_str(), 02775), 0);
    ASSERT_EQ(::chown(dir.c_str(), 0, kOther), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
    const std::string file = dir + "/" + Name();
    if (Hive) {
      ASSERT_TRUE(Write(dir, [&](platform::RegKey& key) {
        key.SetValue({u"Count", platform::REG_DWORD, platform::RegDwordBytes(0)});
        key.SetValue({u"Big", platform::REG_BINARY, platform::RegBytes(big.begin(), big.end())});
      }));
    } else {
      qztest::WriteFile(file, big.empty() ? "0\n" : big);
    }
    ASSERT_EQ(::chown(file.c_str(), 0, kOther), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    if (linked) {
      ASSERT_EQ(::link(file.c_str(), (dir + "/" + Link()).c_str()), 0);
    }
    // The lock, made while only root wrote the file, opens to its group too once root took it.
    platform::WritersLock lock;
    ASSERT_EQ(platform::LockWritersOf(file, 10000, lock), 0) << platform::LastWriteRefusal();
  }

  // A read, change and write of the hive in `dir` under its lock: true where it was written.
  static bool Write(const std::string& dir, const std::function<void(platform::RegKey&)>& change) {
    qztest::ScopedEnv env("KESTA_REGISTRY_DIR", dir);
    platform::Registry::ClearCache();
    try {
      return platform::Registry::Modify(platform::RootKey::LocalMachine, [&](platform::RegKey& root) {
        change(platform::Registry::Create(root, u"SOFTWARE\\kesta"));
        return true;
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "uid %u, %s: %s\n", ::geteuid(), dir.c_str(), e.what());
      return false;
    }
  }

  // Adds one to the number, through the folder `dir`, under the file's lock: true where written.
  bool Increment(const std::string& dir) const {
    if (Hive) {
      return Write(dir, [](platform::RegKey& key) {
        const platform::RegValue* v = key.FindValue(u"Count");
        const uint32_t n = v && v->Data.size() == 4 ? v->Data[0] | v->Data[1] << 8 | v->Data[2] << 16 | static_cast<uint32_t>(v->Data[3]) << 24 : 0;
        key.SetValue({u"Count", platform::REG_DWORD, platform::RegDwordBytes(n + 1)});
      });
    }
    const std::string file = dir + "/" + Name();
    platform::WritersLock lock;
    std::string text;
    if (platform::LockWritersOf(file, 10000, lock) != 0 || platform::ReadCompleteFile(file, text) != 0) {
      std::fprintf(stderr, "uid %u, %s: %s\n", ::geteuid(), file.c_str(), platform::LastWriteRefusal().c_str());
      return false;
    }
    return platform::ReplaceFileContent(file, std::to_string(std::stoul(text) + 1) + "\n", 0664, false, nullptr, &lock) == 0;
  }

  // What a reader finds through `dir`: the number (a hive's Count), or a hive's Big value (`big`);
  // "(failed)" where the read failed.
  std::string Read(const std::string& dir, bool big = false) const {
    if (!Hive) {
      std::string text;
      return platform::ReadCompleteFile(dir + "/" + Name(), text) == 0 ? (big ? text : text.substr(0, text.find('\n'))) : "(failed)";
    }
    qztest::ScopedEnv env("KESTA_REGISTRY_DIR", dir);
    platform::Registry::ClearCache();
    try {
      const platform::RegKey* key = platform::Registry::Find(*platform::Registry::Read(platform::RootKey::LocalMachine), u"SOFTWARE\\kesta");
      const platform::RegValue* v = key ? key->FindValue(big ? u"Big" : u"Count") : nullptr;
      if (!v) return "(missing)";
      if (big) return std::string(v->Data.begin(), v->Data.end());
      return v->Data.size() == 4 ? std::to_string(v->Data[0] | v->Data[1] << 8 | v->Data[2] << 16 | static_cast<uint32_t>(v->Data[3]) << 24) : "(bad)";
    } catch (const std::exception&) {
      return "(failed)";
    }
  }
};

// Root through `realDir` and nobody through `viewDir` each add one to the shared number `rounds`
// times, both starting at once. The number of failed writes of each.
struct Failures {
  int Real = -1, View = -1;
};
Failures IncrementThroughBoth(const SharedFile& f, const std::string& realDir, const std::string& viewDir, int rounds) {
  int gate[2];
  if (::pipe(gate) != 0) return {};
  auto start = [&](uid_t uid, const std::string& dir) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(gate[1]);
    if (uid != ::geteuid() && !qztest::DropToUser(uid)) ::_exit(255);
    char c;
    while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    int failed = 0;
    for (int i = 0; i < rounds; ++i) failed += f.Increment(dir) ? 0 : 1;
    ::_exit(std::min(failed, 254));
  };
  const pid_t real = start(0, realDir), view = start(kOther, viewDir);
  ::close(gate[0]);
  ::close(gate[1]);  // both go
  Failures out;
  for (auto [pid, failed] : {std::pair{real, &out.Real}, std::pair{view, &out.View}}) {
    int status = 0;
    if (pid < 0) continue;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *failed = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return out;
}

struct Case {
  const char* Name;
  bool Hive, Linked;
  bool NoLock;  // the lock file removed before the writers start: the first, on either side, makes it
};
constexpr Case kCases[] = {{"hive written by renames", true, false, false},
                           {"hive written in place, its lock made by the first writer", true, true, true},
                           {"text written in place", false, true, false}};

// Through a view that forwards locks: the writers' lock held on one side keeps writers of the other
// out (either way round); root through the folder and nobody through the view each add one to a
// number many times at once (also where the lock file is made meanwhile, by the first of them on
// either side), and every write succeeds and none is lost, read through either side; nothing but
// the file, its second name and its one lock, open to the file's writers, is left in the folder.
TEST(FileIoFuseView, WritersThroughALockForwardingViewAndTheFolderExcludeEachOther) {
  if (const std::string why = NoFuseView(); !why.empty()) GTEST_SKIP() << why;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    qztest::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
    const SharedFile f{c.Hive};
    const std::string real = tmp.Path() + "/real", viewDir = tmp.Path() + "/view";
    ASSERT_NO_FATAL_FAILURE(f.Make(real, c.Linked));
    BindfsView view(real, viewDir, kLockForwarding);
    if (!view.why().empty()) GTEST_SKIP() << view.why();

    for (const bool heldInView : {false, true}) {
      SCOPED_TRACE(heldInView ? "held through the view" : "held through the folder");
      platform::WritersLock held, other;
      ASSERT_EQ(platform::LockWritersOf((heldInView ? viewDir : real) + "/" + f.Name(), 10000, held), 0) << platform::LastWriteRefusal();
      EXPECT_EQ(platform::LockWritersOf((heldInView ? real : viewDir) + "/" + f.Name(), 0, other), EWOULDBLOCK)
          << "the lock held on one side did not keep the other out";
    }

    constexpr int kRounds = 20;
    if (c.NoLock) {
      ASSERT_EQ(::unlink((real + "/." + f.Name() + ".~lock").c_str()), 0);
    }
    const Failures failed = IncrementThroughBoth(f, real, viewDir, kRounds);
    EXPECT_EQ(failed.Real, 0) << "root's writes through the folder failed";
    EXPECT_EQ(failed.View, 0) << "nobody's writes through the view failed";
    EXPECT_EQ(f.Read(real), std::to_string(2 * kRounds)) << "increments were lost";
    EXPECT_EQ(f.Read(viewDir), std::to_string(2 * kRounds));
    struct stat lock {};
    ASSERT_EQ(::lstat((real + "/." + f.Name() + ".~lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, 0660u) << "the lock must open to the file's writers and no one else";
    EXPECT_EQ(lock.st_gid, kOther);
    std::vector<std::string> expected{"." + f.Name() + ".~lock", f.Name()};
    if (c.Linked) expected.push_back(f.Link());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(qztest::FolderNames(real), expected);
  }
}

// A write in place through a view (`forwarding`: one that forwards locks) killed half-way (its
// journal complete, the file half written): its journal and the file's second name are in the
// folder, seen through both sides; readers through the folder and through the view read the new
// content whole; the next write, through the folder, completes it and removes them, and readers on
// both sides read what it wrote.
void KillAWriteThroughTheViewAndRead(bool forwarding) {
  for (const bool hive : {true, false}) {
    SCOPED_TRACE(hive ? "hive" : "text");
    qztest::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
    const SharedFile f{hive};
    const std::string real = tmp.Path() + "/real", viewDir = tmp.Path() + "/view";
    // More than one piece of the writer's (64 KiB while stopped); a hive's value is written as
    // hex text, three characters a byte and more.
    const size_t size = hive ? (30 << 10) : (100 << 10);
    const std::string oldBig(size, 'o'), newBig = std::string(size, 'n') + "end\n";
    ASSERT_NO_FATAL_FAILURE(f.Make(real, true, oldBig));
    BindfsView view(real, viewDir, forwarding ? kLockForwarding : std::vector<std::string>{});
    if (!view.why().empty()) GTEST_SKIP() << view.why();
    const std::string rawBefore = ReadFile(real + "/" + f.Name());
    const std::vector<std::string> writeNames{"." + f.Name() + ".~held", "." + f.Name() + ".~new"};
    auto writeNamesIn = [&](const std::string& dir) {
      std::vector<std::string> names;
      for (const std::string& n : writeNames)
        if (qztest::Exists(dir + "/" + n)) names.push_back(n);
      return names;
    };
    {
      qztest::StoppedWriter writer([&] {
        if (hive) {
          SharedFile::Write(viewDir, [&](platform::RegKey& key) {
            key.SetValue({u"Big", platform::REG_BINARY, platform::RegBytes(newBig.begin(), newBig.end())});
          });
        } else {
          platform::ReplaceFileContent(viewDir + "/" + f.Name(), newBig, 0664);
        }
      });
      ASSERT_TRUE(writer.stopped()) << "the write through the view was not one in place";
      writer.Kill();
    }
    EXPECT_EQ(writeNamesIn(real), writeNames);
    EXPECT_EQ(writeNamesIn(viewDir), writeNames);
    const std::string raw = ReadFile(real + "/" + f.Name());
    EXPECT_NE(raw, rawBefore) << "the killed write had not begun to overwrite the file";
    if (!hive) {
      EXPECT_NE(raw, newBig) << "the killed write had written the whole file";
    }
    for (const std::string& dir : {real, viewDir}) {
      const std::string seen = f.Read(dir, true);
      EXPECT_TRUE(seen == newBig) << dir << ": " << seen.substr(0, 20) << "... (" << seen.size() << " bytes)";
    }
    // The next write, through the folder: a hive's other value, a text's whole content.
    if (hive) {
      ASSERT_TRUE(SharedFile::Write(real, [](platform::RegKey& key) {
        key.SetValue({u"Count", platform::REG_DWORD, platform::RegDwordBytes(1)});
      }));
    } else {
      ASSERT_EQ(platform::ReplaceFileContent(real + "/" + f.Name(), "after\n", 0664), 0) << platform::LastWriteRefusal();
    }
    EXPECT_EQ(writeNamesIn(real), std::vector<std::string>{});
    // The view may show the removed names a moment longer (bindfs keeps what it looked up for a
    // second); its readers open them by name, find them gone and read the file as it is.
    for (const std::string& dir : {real, viewDir}) {
      const std::string seen = f.Read(dir, true);
      EXPECT_TRUE(seen == (hive ? newBig : "after\n")) << dir << ": " << seen.substr(0, 20);
      if (hive) {
        EXPECT_EQ(f.Read(dir), "1") << dir;
      }
    }
  }
}

TEST(FileIoFuseView, AWriteKilledThroughALockForwardingViewIsReadWholeThroughBoth) {
  if (const std::string why = NoFuseView(); !why.empty()) GTEST_SKIP() << why;
  KillAWriteThroughTheViewAndRead(true);
}

// Through a view that keeps its locks to itself (bindfs's default) too: the journal is the folder's.
TEST(FileIoFuseView, AWriteKilledThroughAViewThatForwardsNoLocksIsReadWholeThroughBoth) {
  if (const std::string why = NoFuseView(); !why.empty()) GTEST_SKIP() << why;
  KillAWriteThroughTheViewAndRead(false);
}

}  // namespace
