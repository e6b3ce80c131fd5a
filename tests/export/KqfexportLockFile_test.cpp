// The batch folder's lock file as kqfexport makes and checks it: a hard link to a file elsewhere is
// refused before anything is written into it, and a new lock file has its final mode (0644) from
// the moment it has its name, whatever the umask of the run.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <string>

#include "KqfexportSetup.h"

namespace {

using namespace kqfexporttest;

const char* const kLock = "/.kqfexport.lock";

// Whoever may write the batch folder can link any file there (where fs.protected_hardlinks is 0,
// or as its owner): a run refuses the lock file instead of truncating that file, writing its
// process id into it and opening its mode up.
TEST(KqfexportLockFile, HardLinkIsRefusedAndTheOtherFileStaysAsItWas) {
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  const std::string victim = s.dir.Path() + "/outside-the-batch";
  const std::string bytes = "secret of 46 bytes that no run may ever touch\n";
  ASSERT_EQ(bytes.size(), 46u);
  qztest::WriteFile(victim, bytes);
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::link(victim.c_str(), (s.batch + kLock).c_str()), 0);
  const auto run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 2) << run.Err;
  EXPECT_EQ(run.Out, "");
  EXPECT_TRUE(Contains(run.Err, "kqfexport: cannot lock the batch folder " + s.batch + ": " + s.batch + kLock +
                                    " has 2 names (a hard link to another file)"))
      << run.Err;
  EXPECT_EQ(qztest::ReadFile(victim), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(s.server.Documents().empty());
  EXPECT_TRUE(s.Copies().empty());
}

// Under umask 077 the lock file that a run makes is 0644 as soon as its name exists (another
// user's run that opened it in between would otherwise fail instead of finding the folder busy):
// the name's creation is watched with inotify and the file looked at right then.
TEST(KqfexportLockFile, NewLockFileHasItsFinalModeAtOnce) {
  ToolSetup s;  // an empty batch: the run takes the lock and ends
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, s.batch.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const mode_t mask = ::umask(077);
  auto run = s.StartBatch("run");
  ::umask(mask);
  mode_t first = 0;
  bool seen = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!seen && std::chrono::steady_clock::now() < end) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > 0 && std::string(e->name) == kLock + 1) {
        struct stat st {};
        if (::stat((s.batch + kLock).c_str(), &st) == 0) first = st.st_mode & 07777;
        seen = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(run->Wait(), 1) << run->Err();  // an empty batch
  ASSERT_TRUE(seen) << "the lock file was never made";
  EXPECT_EQ(first, 0644u);
  struct stat st {};
  ASSERT_EQ(::stat((s.batch + kLock).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_nlink, 1u);
}

}  // namespace
