// Writers that put a finished temporary file in place of their target, run on a target that is
// bind-mounted over its name (as /etc/hosts in a container): the rename is refused (EBUSY), and the
// new content must go into the mounted file itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ArchiveOracle.h"
#include "MountNamespace.h"
#include "TestSupport.h"
#include "Zip.h"
#include "qzComProtocol.h"
#include "qzFiles.h"

namespace {

using qztest::ReadFile;
using qztest::W;
using qztest::WriteFile;

std::string Content(const std::string& path) { return ReadFile(path); }

// The items of an archive as "name=content;" in archive order; "unreadable" when it is no archive.
std::string ZipItems(const std::string& path) {
  try {
    platform::ZipArchive zip(path, platform::ZipArchive::Mode::Read);
    std::string out;
    for (int64_t i = 0; i < zip.Count(); ++i) {
      std::string content;
      uint64_t total = 0;
      zip.Read(i, [&](const char* data, size_t size) { content.append(data, size); }, total);
      out += zip.Item(i).Name + "=" + content + ";";
    }
    return out;
  } catch (...) {
    return "unreadable";
  }
}

TEST(FilesBindMount, WritersWriteInPlaceOverABindMountedTarget) {
  struct Case {
    std::string name;
    // Prepares, outside the mount, the file that gets mounted over the target (and any input in
    // `inputs`); runs in the test itself.
    std::function<void(const std::string& mountedFile, const std::string& inputs)> prepare;
    // The write onto the target; runs in the child that has the mount. True when it reports success.
    std::function<bool(const std::string& target, const std::string& inputs)> write;
    // What the mounted file must hold afterwards.
    std::function<std::string(const std::string& mountedFile)> read;
    std::string expected;
    // The modification time the target must take over (a copy keeps its source's); 0: not checked.
    time_t modified = 0;
  };
  qztest::ArchiveOracle oracle;
  oracle.Start("none");
  const std::string blob("II*\0sample tiff page\0\xff<>=", 25);
  const std::vector<Case> cases = {
      {"CopyFile32 replacing",
       [](const std::string& file, const std::string& in) {
         WriteFile(file, "old content\n");
         WriteFile(in + "/source", "the copied content\n");
         const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (in + "/source").c_str(), times, 0), 0);
       },
       [](const std::string& target, const std::string& in) {
         return TqzFiles::CopyFile32(W(in + "/source"), W(target), uint32_t{0});
       },
       Content, "the copied content\n", 1000000000},
      {"GetFileFromZip over an existing file",
       [](const std::string& file, const std::string& in) {
         WriteFile(file, "old content\n");
         ASSERT_TRUE(TqzFiles::AddFileToZip(W(in + "/item.txt"), W(in + "/in.zip"), "extracted\n"));
       },
       [](const std::string& target, const std::string& in) {
         return TqzFiles::GetFileFromZip(W(target), W(in + "/in.zip"));
       },
       Content, "extracted\n"},
      {"zip save over the archive",
       [](const std::string& file, const std::string&) {
         ASSERT_TRUE(TqzFiles::AddFileToZip(W("/none/one.txt"), W(file), "1"));
       },
       [](const std::string& target, const std::string&) {
         return TqzFiles::AddFileToZip(W("/none/two.txt"), W(target), "2");
       },
       ZipItems, "one.txt=1;two.txt=2;"},
      {"RequestFile from the archive server",
       [](const std::string& file, const std::string&) { WriteFile(file, "previous content"); },
       [&](const std::string& target, const std::string&) {
         return TqzComProtocol::RequestFile("127.0.0.1", oracle.Port(), "<GETBLOB><0001.tif></GETBLOB>", target,
                                            1 << 20, 10000);
       },
       Content, blob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qztest::TempDir tmp;
    const std::string etc = tmp.Path() + "/etc", outside = tmp.Path() + "/outside", inputs = tmp.Path() + "/in";
    for (const std::string& d : {etc, outside, inputs}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    const std::string target = etc + "/target", file = outside + "/target";
    WriteFile(target, "the file under the mount\n");
    c.prepare(file, inputs);
    if (HasFatalFailure()) return;
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    // In the child: 1 when the fixture does not show the fault (a rename over the mount works),
    // 2 when the writer reports a failure.
    std::string why;
    const std::optional<int> rc = qztest::RunWithBindMounts({{file, target}}, [&] {
      WriteFile(etc + "/probe", "x");
      if (::rename((etc + "/probe").c_str(), target.c_str()) == 0 || errno != EBUSY) return 1;
      ::unlink((etc + "/probe").c_str());
      return c.write(target, inputs) ? 0 : 2;
    }, why);
    if (!rc) GTEST_SKIP() << why;
    ASSERT_NE(*rc, 1) << "a rename over the bind mount was not refused with EBUSY";
    EXPECT_EQ(*rc, 0) << "the writer reported a failure";
    EXPECT_EQ(c.read(file), c.expected);
    EXPECT_EQ(ReadFile(target), "the file under the mount\n");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (c.modified) EXPECT_EQ(after.st_mtim.tv_sec, c.modified);
    // Nothing left beside the target (no temporary, no journal; only the writers' lock file, which
    // stays once made), nor beside the mounted file.
    EXPECT_EQ(qztest::RunProcess({"ls", "-A", etc}, "", {"LC_ALL=C"}).Out, ".target.~lock\ntarget\n");
    EXPECT_EQ(qztest::RunProcess({"ls", "-A", outside}, "", {"LC_ALL=C"}).Out, "target\n");
  }
}

}  // namespace
