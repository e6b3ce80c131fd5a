// After a machine stop, at most one group of eight documents comes back held back (neither documents
// archived and moved in earlier groups, nor documents that failed there), and no document is
// archived twice. The batch folder lies on a file system of its own in an image file (ext4,
// btrfs, XFS, loop-mounted, their background commits pushed far out); the databases, the archive
// stand-in's store and the plug-in's temporary folder stay on the test's disk (other machines and
// disks, which go on). A batch run is stopped (SIGSTOP) after some document; while it stands still,
// the image is copied: the copy holds what the disk held when "the machine stopped", which is what
// the file system was made to write, no more. The copy is mounted again and the batch run once more
// in a "new boot" (its own mount namespace with another boot id over
// /proc/sys/kernel/random/boot_id). Then the held-back documents are settled as an administrator
// does (found in the archive: moved to done/; not there: released) and the batch run once more:
// every document is in the archive exactly once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "KqfexportSetup.h"
#include "SshfsShare.h"
#include "TestSupport.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using namespace kqfexporttest;

constexpr int kDocuments = 40;
constexpr size_t kGroup = 8;  // the documents whose records are made durable together

std::string DocumentName(int n) { return (n < 10 ? "d0" : "d") + std::to_string(n); }
// Documents that fail every time (no open KQF record has their barcode: result -2): they stay in
// the batch, and their records are made ready again; one in the first group and one in the second.
bool NotFiled(const std::string& name) { return name == "d03" || name == "d12"; }

qztest::ProcessResult Shell(const std::string& command) { return qztest::RunProcess({"/bin/sh", "-c", command}); }

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct FileSystem {
  const char* type;
  const char* mkfs;     // the command that makes it in the image file named after it
  const char* options;  // mount options: background commits as far out as the file system takes them
  const char* size;     // of the image (sparse), at least the file system's smallest
};

const FileSystem kBtrfs{"btrfs", "mkfs.btrfs -q -f", "commit=300", "128M"};
const FileSystem kExt4{"ext4", "mkfs.ext4 -q -F", "commit=600", "64M"};
const FileSystem kXfs{"xfs", "mkfs.xfs -q -f", "", "320M"};

// The image file system mounted on `mountPoint` through a loop device of its own, attached here and
// detached again at the unmount (the kernel lets it go at its last close, which the test never
// waits for: a copy mounts beside a device that is still going, see Mount), unmounted at the end,
// also of a failed test.
class LoopMount {
 public:
  LoopMount(const FileSystem& fs, std::string image, std::string mountPoint)
      : fs_(fs), image_(std::move(image)), point_(std::move(mountPoint)) {}
  ~LoopMount() { Unmount(); }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  // Mounts `image` (the one given or a copy of it) through a new loop device; the error, or empty.
  // A copy has the file system id of the image, whose device may not be gone yet: XFS is told that
  // the id may repeat (nouuid), and btrfs forgets the image's device (which it keeps in its list
  // of the devices of that id) before the copy's is mounted.
  std::string Mount(const std::string& image) {
    const auto attached = Shell("losetup -f --show " + Quote(image));
    if (attached.ExitCode != 0) return attached.Err;
    device_ = attached.Out.substr(0, attached.Out.find('\n'));
    std::string options = fs_.options;
    if (std::string(fs_.type) == "xfs") options += options.empty() ? "nouuid" : ",nouuid";
    const auto r = Shell("mount -t " + std::string(fs_.type) + (options.empty() ? "" : " -o " + options) + " " +
                         Quote(device_) + " " + Quote(point_));
    if (r.ExitCode != 0) {
      Detach();
      return r.Err;
    }
    mounted_ = true;
    return {};
  }
  void Unmount() {
    if (mounted_ && Shell("umount " + Quote(point_)).ExitCode != 0) Shell("umount -l " + Quote(point_));
    mounted_ = false;
    Detach();
  }
  // The block device's "inflight" counters in sysfs: "0 0" once no request is under way.
  std::string Inflight() const {
    struct stat st {};
    if (::stat(point_.c_str(), &st) != 0) return "";
    return qztest::ReadFile("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                            std::to_string(minor(st.st_dev)) + "/inflight");
  }

 private:
  // Detaches the device this object attached, and no other: while something still has it open,
  // the kernel lets it go at the last close. btrfs forgets it first (it keeps a list of the
  // devices of each file system id, and could take this one for a copy's).
  void Detach() {
    if (device_.empty()) return;
    if (std::string(fs_.type) == "btrfs") Shell("btrfs device scan --forget " + Quote(device_) + " 2>/dev/null");
    Shell("losetup -d " + Quote(device_) + " 2>/dev/null");
    device_.clear();
  }

  FileSystem fs_;
  std::string image_, point_, device_;
  bool mounted_ = false;
};

// A batch run whose stdout the test reads line by line as the run writes it; stderr goes to a file.
class PipedRun {
 public:
  PipedRun(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& errFile) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    out_ = ::fdopen(fds[0], "r");
  }
  ~PipedRun() {
    Kill();
    if (out_ != nullptr) std::fclose(out_);
  }
  PipedRun(const PipedRun&) = delete;
  PipedRun& operator=(const PipedRun&) = delete;

  // The next line of stdout, without its line end; false at its end.
  bool ReadLine(std::string& line) {
    char* text = nullptr;
    size_t size = 0;
    const ssize_t n = ::getline(&text, &size, out_);
    if (n > 0) line.assign(text, static_cast<size_t>(n) - (text[n - 1] == '\n' ? 1 : 0));
    std::free(text);
    return n > 0;
  }
  // Stops the run where it is, and returns once it stands still. A run that ended meanwhile (a
  // busy machine let it finish the batch) stops with its end: the machine stops after it.
  bool Stop() {
    ::kill(pid_, SIGSTOP);  // one that ended is still there to be reaped
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) != pid_) return false;
    if (!WIFSTOPPED(status)) pid_ = -1;
    return true;
  }
  // What the run wrote to stdout and the test has not read yet (once it is killed, all of it).
  std::string Unread() {
    std::string text;
    ::fcntl(::fileno(out_), F_SETFL, O_NONBLOCK);
    for (int c; (c = std::fgetc(out_)) != EOF;) text += static_cast<char>(c);
    return text;
  }
  void Kill() { qztest::KillAndReap(pid_); }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

// The documents of a run's output: name -> the line's result and message.
std::map<std::string, std::pair<std::string, std::string>> Results(const std::string& out) {
  std::map<std::string, std::pair<std::string, std::string>> results;
  for (const auto& row : qztest::SplitRows(out))
    if (row.size() == 4) results[row[0]] = {row[1], row[3]};
  return results;
}

// How often each title is in the archive.
std::map<std::string, int> Archived(const qztest::ArchiveServerProcess& server) {
  std::map<std::string, int> count;
  for (const auto& d : server.Documents()) ++count[d.title];
  return count;
}

std::vector<std::string> DocumentFolders(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory() && name != "done" && name[0] != '.') names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The documents a run's output names held back, and their names in one line.
std::set<std::string> HeldBack(const std::string& out, std::string& names) {
  std::set<std::string> held;
  for (const auto& [name, r] : Results(out))
    if (r.first == "-1" && Contains(r.second, "held back: ")) held.insert(name);
  for (const auto& name : held) names += " " + name;
  return held;
}

// Settles the held-back documents as the README says: found in the archive, the folder goes to
// done/; not there, it is released (its record, and a replacement beside it, removed) and the next
// run sends it.
void Settle(const ToolSetup& s, const std::set<std::string>& held, const std::map<std::string, int>& archived) {
  for (const auto& name : held) {
    if (archived.count(name) != 0) {
      fs::rename(s.batch + "/" + name, s.batch + "/done/" + name);
    } else {
      fs::remove(s.Record(name));
      fs::remove(s.Record(name) + ".new");
    }
  }
}

// An empty file system of `type` in the image file `image`; the error, or empty.
std::string MakeImage(const FileSystem& type, const std::string& image) {
  if (Shell(std::string("truncate -s ") + type.size + " " + Quote(image)).ExitCode != 0) return "cannot make " + image;
  const auto made = Shell(std::string(type.mkfs) + " " + Quote(image));
  return made.ExitCode == 0 ? std::string() : made.Err;
}

std::string SkipReason() {
  if (::geteuid() != 0) return "mounting a file system image needs root";
  if (!fs::exists("/dev/loop-control") && !fs::exists("/dev/loop0")) return "no loop devices on this machine";
  for (const char* tool : {"mount", "umount", "unshare", "losetup", "btrfs", "mkfs.btrfs", "mkfs.ext4", "mkfs.xfs"})
    if (Shell(std::string("command -v ") + tool).ExitCode != 0)
      return std::string(tool) + " is missing (scripts/install-deps installs it)";
  return {};
}

struct Case {
  const FileSystem* fs;
  int stopAfter;  // the run stops once it printed the line of this many documents
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.fs->type << ", stopped after " << c.stopAfter << " documents"; }

// One machine stop.
void RunCase(const Case& c) {
  qztest::TempDir place("qzkqfstop");
  const std::string image = place.Path() + "/disk.img", copy = place.Path() + "/stopped.img",
                    point = place.Path() + "/disk", boot = place.Path() + "/boot_id";
  fs::create_directories(point);
  ASSERT_EQ(MakeImage(*c.fs, image), "");
  LoopMount disk(*c.fs, image, point);
  if (const std::string error = disk.Mount(image); !error.empty()) {
    if (fs::exists("/proc/filesystems") && !Contains(qztest::ReadFile("/proc/filesystems"), c.fs->type))
      GTEST_SKIP() << "the kernel has no " << c.fs->type << ": " << error;
    FAIL() << "cannot mount the " << c.fs->type << " image: " << error;
  }

  ToolSetup s;
  s.batch = point + "/batch";
  for (int n = 1; n <= kDocuments; ++n)
    s.Document(DocumentName(n), NotFiled(DocumentName(n)) ? "BARCODE=0000\n" : "BARCODE=4711\n", Pages({1}));
  // The batch was on the disk long before the run.
  ASSERT_EQ(Shell("sync -f " + Quote(point)).ExitCode, 0);

  // The run, stopped once it printed the line of document `stopAfter`: it stands still wherever it
  // got to meanwhile, every point being one where the machine can stop.
  std::string firstOut;
  {
    PipedRun run(s.BatchArgs(), s.Env(), s.dir.Path() + "/first.err");
    std::string line;
    int lines = 0;
    while (lines < c.stopAfter && run.ReadLine(line)) {
      firstOut += line + "\n";
      ++lines;
    }
    ASSERT_EQ(lines, c.stopAfter) << firstOut << qztest::ReadFile(s.dir.Path() + "/first.err");
    ASSERT_TRUE(run.Stop());
    // Requests the run made before it stood still reach the image file before the copy.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (disk.Inflight().find_first_not_of("0 \n") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto copied = Shell("cp --sparse=always " + Quote(image) + " " + Quote(copy));
    ASSERT_EQ(copied.ExitCode, 0) << copied.Err;
    run.Kill();
    firstOut += run.Unread();
  }
  // Every document the run came to was archived, or not filed: the stop is what the rest of the
  // test is about.
  for (const auto& [name, r] : Results(firstOut))
    EXPECT_EQ(r.first, NotFiled(name) ? "-2" : "0") << name << ": " << r.second;
  disk.Unmount();
  fs::remove(image);

  // The next boot: the disk as it was when the machine stopped.
  ASSERT_EQ(disk.Mount(copy), "");
  std::vector<std::string> doneAfterStop;
  for (const auto& name : DocumentFolders(s.batch + "/done")) doneAfterStop.push_back(name);
  const std::string otherBoot = "00000000-1111-2222-3333-444444444444";
  qztest::WriteFile(boot, otherBoot + "\n");
  // What the next boot's runs take for the boot id.
  ASSERT_EQ(Shell("unshare -m /bin/sh -c 'mount --bind \"$0\" /proc/sys/kernel/random/boot_id && "
                  "cat /proc/sys/kernel/random/boot_id' " + Quote(boot)).Out,
            otherBoot + "\n");
  auto nextBoot = [&] {
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /proc/sys/kernel/random/boot_id && exec \"$@\"", boot};
    const auto batch = s.BatchArgs();
    argv.insert(argv.end(), batch.begin(), batch.end());
    return qztest::RunProcess(argv, "", s.Env());
  };
  const auto next = nextBoot();
  ASSERT_TRUE(next.ExitCode == 0 || next.ExitCode == 1) << next.Err;
  const auto results = Results(next.Out);
  std::string heldNames;
  const std::set<std::string> held = HeldBack(next.Out, heldNames);
  const auto archived = Archived(s.server);
  const size_t printed = Results(firstOut).size();
  std::printf("%s, stopped after %d lines (%zu printed by then): %zu in done/ after the stop, %zu held back (%s), "
              "%zu archived\n",
              c.fs->type, c.stopAfter, printed, doneAfterStop.size(), held.size(), heldNames.c_str(), archived.size());
  EXPECT_LE(held.size(), kGroup) << "held back:" << heldNames;
  for (int n = 1; n <= kDocuments; ++n) {
    const std::string name = DocumentName(n);
    SCOPED_TRACE(name);
    const int times = archived.count(name) != 0 ? archived.at(name) : 0;
    EXPECT_LE(times, 1) << "archived twice";
    if (held.count(name) != 0) {
      EXPECT_TRUE(fs::is_directory(s.batch + "/" + name));
    } else if (NotFiled(name)) {
      EXPECT_EQ(results.count(name) != 0 ? results.at(name).first : "", "-2");
      EXPECT_EQ(times, 0);
      EXPECT_TRUE(fs::is_directory(s.batch + "/" + name));
    } else {
      EXPECT_EQ(times, 1);
      EXPECT_TRUE(fs::is_directory(s.batch + "/done/" + name));
      EXPECT_FALSE(fs::exists(s.batch + "/" + name));
    }
  }
  EXPECT_EQ(next.ExitCode, held.empty() ? 0 : 1) << next.Err;

  // Settled as the administrator does: found in the archive, the folder goes to done/; not there,
  // the record goes and the next run sends it.
  Settle(s, held, archived);
  const auto last = nextBoot();
  EXPECT_FALSE(Contains(last.Err, "held back")) << last.Err;
  const auto all = Archived(s.server);
  for (int n = 1; n <= kDocuments; ++n) {
    const std::string name = DocumentName(n);
    EXPECT_EQ(all.count(name) != 0 ? all.at(name) : 0, NotFiled(name) ? 0 : 1) << name;
    EXPECT_TRUE(fs::is_directory(s.batch + (NotFiled(name) ? "/" : "/done/") + name)) << name;
  }
  EXPECT_EQ(DocumentFolders(s.batch), (std::vector<std::string>{"d03", "d12"}));
  disk.Unmount();
}

// Stops in the first group (nothing moved is synced yet), as a group ends and the next one's
// records are made durable, in the middle of a later group, and just after a group's first
// document, on each file system. On btrfs an fsync of a file makes no rename of another folder
// durable, and on ext4 and XFS an fdatasync that writes no metadata commits no journal: only the
// syncs of the batch folder and of done/ keep the moved documents moved. Each stop is a test of its
// own (its own image, loop device, mount and archive), so that ctest runs them side by side.
class KqfexportMachineStops : public ::testing::TestWithParam<Case> {};

TEST_P(KqfexportMachineStops, AtMostOneGroupComesBackHeldBack) {
  if (const std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  RunCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Stops, KqfexportMachineStops,
                         ::testing::Values(Case{&kBtrfs, 3}, Case{&kBtrfs, 8}, Case{&kBtrfs, 13}, Case{&kBtrfs, 25},
                                           Case{&kExt4, 13}, Case{&kExt4, 30}, Case{&kXfs, 21}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.fs->type) + "_after_" + std::to_string(info.param.stopAfter);
                         });

// A file server that stops: the batch lies on an sshfs share whose folder is on a loop-mounted image
// (its background commits pushed far out). The run ends right after it handed one document over
// (as kill -9 or a lost session ends it), or by itself once every document is archived and moved
// and the records are removed (what the server commits of the moves and of those removals is up
// to it); then the SFTP server is stopped and the image copied: the copy holds what the server's
// disk held. Or the server stops while the run goes on, which then meets a share that no longer
// answers and ends. The server comes back on the copy while this machine goes on
// in the same boot, where a record saying "next" of a run that has ended holds nothing back. Every
// document is then in the archive exactly once, or held back and named; once the held-back ones
// are settled as the README says, every document is in the archive exactly once.
struct ServerStop {
  const FileSystem* fs;
  std::string killAfter;  // the document the run ends after handing it over; empty: it ends by itself
  int stopAfterLines = 0;  // above 0: the server stops once the run printed this many lines
  bool noneHeld = false;   // every document comes back archived and in done/
};

void RunServerStop(const ServerStop& c) {
  constexpr int kShareDocuments = 12;
  qztest::TempDir place("qzkqfserver");
  const std::string image = place.Path() + "/disk.img", copy = place.Path() + "/stopped.img",
                    point = place.Path() + "/disk";
  fs::create_directories(point);
  ASSERT_EQ(MakeImage(*c.fs, image), "");
  LoopMount disk(*c.fs, image, point);
  if (const std::string error = disk.Mount(image); !error.empty()) GTEST_SKIP() << "no " << c.fs->type << ": " << error;
  std::optional<qztest::SshfsShare> share;
  share.emplace(point, "share", "");
  if (!share->ok()) GTEST_SKIP() << "no sshfs share: " << share->why();

  ToolSetup s;
  s.batch = share->mnt() + "/batch";
  for (int n = 1; n <= kShareDocuments; ++n) s.Document(DocumentName(n), "BARCODE=4711\n", Pages({1}));
  ASSERT_EQ(Shell("sync -f " + Quote(point)).ExitCode, 0);
  auto env = s.Env();
  if (!c.killAfter.empty()) env.push_back("KQFEXPORT_TEST_KILL_AFTER_EXPORT=" + c.killAfter);

  // The file server stops: what its disk holds now is what comes back.
  auto stopServer = [&] {
    const pid_t server = share->ServerPid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (disk.Inflight().find_first_not_of("0 \n") != std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto copied = Shell("cp --sparse=always " + Quote(image) + " " + Quote(copy));
    ASSERT_EQ(copied.ExitCode, 0) << copied.Err;
    ::kill(server, SIGKILL);
  };
  if (c.stopAfterLines > 0) {
    PipedRun run(s.BatchArgs(), env, place.Path() + "/first.err");
    std::string line;
    for (int n = 0; n < c.stopAfterLines && run.ReadLine(line); ++n) {
    }
    stopServer();
    if (::testing::Test::HasFatalFailure()) return;
    while (run.ReadLine(line)) {
    }
  } else {
    const auto first = qztest::RunProcess(s.BatchArgs(), "", env);
    if (c.killAfter.empty()) {
      ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
      // A run that ended leaves no record behind, in done/ either.
      for (int n = 1; n <= kShareDocuments; ++n)
        EXPECT_FALSE(fs::exists(s.batch + "/done/" + DocumentName(n) + "/.kqfexport-sent")) << DocumentName(n);
    } else {
      ASSERT_EQ(first.ExitCode, 128 + SIGKILL) << first.Out << first.Err;
    }
    stopServer();
    if (::testing::Test::HasFatalFailure()) return;
  }
  share.reset();
  disk.Unmount();
  fs::remove(image);
  ASSERT_EQ(disk.Mount(copy), "");
  share.emplace(point, "share", "");
  ASSERT_TRUE(share->ok()) << share->why();

  // The next run, in the same boot.
  const auto next = s.RunBatch();
  ASSERT_TRUE(next.ExitCode == 0 || next.ExitCode == 1) << next.Err;
  std::string heldNames;
  const std::set<std::string> held = HeldBack(next.Out, heldNames);
  const auto archived = Archived(s.server);
  const std::string how = c.stopAfterLines > 0 ? "stopped after " + std::to_string(c.stopAfterLines) + " lines of the run"
                          : c.killAfter.empty() ? std::string("stopped after the run ended by itself")
                                                : "stopped after the run ended after handing " + c.killAfter + " over";
  std::printf("%s, %s: %zu held back (%s), %zu archived\n", c.fs->type, how.c_str(), held.size(), heldNames.c_str(),
              archived.size());
  if (!c.killAfter.empty()) EXPECT_EQ(held.count(c.killAfter), 1u) << next.Out << next.Err;
  if (c.noneHeld) EXPECT_EQ(heldNames, "") << next.Out << next.Err;
  for (int n = 1; n <= kShareDocuments; ++n) {
    const std::string name = DocumentName(n);
    SCOPED_TRACE(name);
    const int times = archived.count(name) != 0 ? archived.at(name) : 0;
    EXPECT_LE(times, 1) << "archived twice";
    if (held.count(name) != 0) {
      EXPECT_TRUE(Contains(next.Err, "kqfexport: " + name + ": not sent")) << next.Err;
      EXPECT_TRUE(fs::is_directory(s.batch + "/" + name));
    } else {
      EXPECT_EQ(times, 1);
      EXPECT_TRUE(fs::is_directory(s.batch + "/done/" + name));
    }
  }
  Settle(s, held, archived);
  const auto last = s.RunBatch();
  EXPECT_FALSE(Contains(last.Err, "held back")) << last.Err;
  const auto all = Archived(s.server);
  for (int n = 1; n <= kShareDocuments; ++n) {
    const std::string name = DocumentName(n);
    EXPECT_EQ(all.count(name) != 0 ? all.at(name) : 0, 1) << name;
    EXPECT_TRUE(fs::is_directory(s.batch + "/done/" + name)) << name;
  }
  share.reset();
  disk.Unmount();
}

// In the first group (before any move), and in the second (after moves that the server may lose),
// on each file system. Before the hand-over, "sending" is on the server's disk: the rename that
// made it the record is synced with it. On btrfs the moves to done/ are lost with the server (a
// folder sync does nothing over sshfs), and the documents come back held back by their records.
TEST(KqfexportMachineStop, FileServerStopsUnderAShare) {
  if (const std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  const ServerStop cases[] = {{&kExt4, "d01"}, {&kBtrfs, "d10"}, {&kXfs, "d10"}};
  for (const ServerStop& c : cases) {
    SCOPED_TRACE(std::string(c.fs->type) + ", ended after handing " + c.killAfter + " over");
    RunServerStop(c);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

// While a run on the share goes on: it meets a share that no longer answers (its records and moves
// fail from there on) and ends. On ext4 and XFS the move of the document it printed last may be
// lost (nothing synced after it committed it), on btrfs every move since the server's last commit;
// those documents come back held back by their records saying "sending".
TEST(KqfexportMachineStop, FileServerStopsUnderARunOnAShare) {
  if (const std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  const ServerStop cases[] = {{&kExt4, "", 5}, {&kBtrfs, "", 9}, {&kXfs, "", 5}};
  for (const ServerStop& c : cases) {
    SCOPED_TRACE(std::string(c.fs->type) + ", stopped after " + std::to_string(c.stopAfterLines) + " lines");
    RunServerStop(c);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

// After a run on the share that ended by itself, which removed the records of the documents it
// moved: a removal the server kept while it lost the move would let such a document go out again.
// The run makes the server commit its moves at its end: on ext4 and XFS every document is archived
// and in done/. On btrfs moves may be lost all the same (a sync of one file there commits no
// others): those documents come back held back by their records saying "sending".
TEST(KqfexportMachineStop, FileServerStopsAfterARunOnAShareEnded) {
  if (const std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  const ServerStop cases[] = {{&kExt4, "", 0, true}, {&kBtrfs, ""}, {&kXfs, "", 0, true}};
  for (const ServerStop& c : cases) {
    SCOPED_TRACE(c.fs->type);
    RunServerStop(c);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

}  // namespace
