// Replacing a file's content: through symbolic links, keeping owner, group, mode, ACLs and
// extended attributes, sharing the new content between hard links, in place over a bind mount;
// and every writer that works through a temporary file beside its target, on the longest names;
// readers of a file written in place never see it half written.
#include "FileIo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <grp.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CodePage.h"
#include "FileFaults.h"
#include "MountNamespace.h"
#include "StringList.h"
#include "TestSupport.h"
#include "qzFiles.h"
#include "qzMD5.h"
#include "qzRegistry.h"
#include "Registry.h"
#include "qzToolsProcess.h"

namespace {

using qztest::ReadFile;
using qztest::RunProcess;
using qztest::WriteFile;

std::vector<std::string> Names(const std::string& dir) { return qztest::FolderNames(dir); }

std::string Tool(const std::vector<std::string>& argv) {
  const auto r = RunProcess(argv);
  EXPECT_EQ(r.ExitCode, 0) << argv[0] << ": " << r.Err;
  return r.Out;
}

// What getfacl and getfattr (not this code) report about a file's ACL and user attributes.
std::string Acl(const std::string& path) { return Tool({"getfacl", "-n", "--omit-header", "--", path}); }
std::string UserAttributes(const std::string& path) {
  return Tool({"getfattr", "--absolute-names", "-d", "-m", "^user\\.", "--", path});
}

// The writers that replace a whole file: the platform call itself and the file tool built on it.
struct Writer {
  const char* Name;
  bool (*Write)(const std::string& path, const std::string& bytes);
};
const Writer kWriters[] = {
    {"ReplaceFileContent",
     [](const std::string& p, const std::string& b) { return platform::ReplaceFileContent(p, b, 0644) == 0; }},
    {"SaveStringToFile", [](const std::string& p, const std::string& b) { return TqzFiles::SaveStringToFile(qztest::W(p), b); }},
};

TEST(FileIoReplace, KeepsOwnerGroupModeAclAndAttributes) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root; run as root to check owners";
  struct Case {
    uid_t Uid;
    gid_t Gid;
    mode_t Mode;
    std::vector<std::string> Acl;  // setfacl -m entries
    bool Attribute;
  };
  const Case cases[] = {
      {4321, 5432, 0640, {}, false},           // an application user's private file
      {0, 5432, 0660, {}, false},              // root's file shared with a group
      {4321, 4321, 02750, {}, false},          // set-group-ID survives the change of owner
      {4321, 5432, 0640, {"u:4322:rw-", "g:5433:r--", "u:4323:---"}, false},
      {4321, 5432, 0600, {}, true},
  };
  for (const Writer& writer : kWriters) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer.Name) + " mode " + std::to_string(c.Mode));
      qztest::TempDir tmp;
      const std::string f = tmp.Path() + "/settings.conf";
      WriteFile(f, "old content\n");
      ASSERT_EQ(::chown(f.c_str(), c.Uid, c.Gid), 0);
      ASSERT_EQ(::chmod(f.c_str(), c.Mode), 0);
      for (const std::string& entry : c.Acl) Tool({"setfacl", "-m", entry, f});
      if (c.Attribute) Tool({"setfattr", "-n", "user.origin", "-v", "kept", f});
      struct stat before {};
      ASSERT_EQ(::stat(f.c_str(), &before), 0);
      const std::string aclBefore = Acl(f), attributesBefore = UserAttributes(f);

      ASSERT_TRUE(writer.Write(f, "new content\n"));

      struct stat after {};
      ASSERT_EQ(::stat(f.c_str(), &after), 0);
      EXPECT_EQ(ReadFile(f), "new content\n");
      EXPECT_EQ(after.st_uid, c.Uid);
      EXPECT_EQ(after.st_gid, c.Gid);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(Acl(f), aclBefore);
      EXPECT_EQ(UserAttributes(f), attributesBefore);
      if (c.Attribute) {
        EXPECT_NE(attributesBefore.find("user.origin=\"kept\""), std::string::npos) << attributesBefore;
      }
      EXPECT_EQ(Names(tmp.Path()), std::vector<std::string>{"settings.conf"});
    }
  }
}

TEST(FileIoReplace, WritesThroughSymbolicLinks) {
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Links;  // link name -> what it points at
    bool TargetExists;
  };
  // "real/file" is the file; links are made in "links/" (relative targets resolve from there).
  const Case cases[] = {
      {"relative link", {{"links/cfg", "../real/file"}}, true},
      {"absolute link", {{"links/cfg", "@/real/file"}}, true},
      {"chain of links", {{"links/cfg", "hop"}, {"links/hop", "../real/alias"}, {"real/alias", "file"}}, true},
      {"link to nothing yet", {{"links/cfg", "../real/file"}}, false},
  };
  for (const Writer& writer : kWriters) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer.Name) + ": " + c.Name);
      qztest::TempDir tmp;
      const std::string root = tmp.Path();
      ASSERT_EQ(::mkdir((root + "/real").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((root + "/links").c_str(), 0755), 0);
      if (c.TargetExists) {
        WriteFile(root + "/real/file", "old\n");
        ASSERT_EQ(::chmod((root + "/real/file").c_str(), 0604), 0);
      }
      for (const auto& [link, to] : c.Links) {
        const std::string dest = to[0] == '@' ? root + to.substr(1) : to;
        ASSERT_EQ(::symlink(dest.c_str(), (root + "/" + link).c_str()), 0);
      }

      ASSERT_TRUE(writer.Write(root + "/links/cfg", "through the links\n"));

      EXPECT_EQ(ReadFile(root + "/real/file"), "through the links\n");
      for (const auto& [link, to] : c.Links) {
        struct stat st {};
        ASSERT_EQ(::lstat((root + "/" + link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << " is no longer a link";
      }
      struct stat st {};
      ASSERT_EQ(::lstat((root + "/real/file").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      if (c.TargetExists) {
        EXPECT_EQ(st.st_mode & 07777, 0604u);
      }
      // No temporary file is left behind, in either folder.
      std::vector<std::string> expected{"file"};
      for (const auto& [link, to] : c.Links)
        if (link.rfind("real/", 0) == 0) expected.push_back(link.substr(5));
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Names(root + "/real"), expected);
    }
  }
  // A loop of links is an error and changes nothing.
  qztest::TempDir tmp;
  ASSERT_EQ(::symlink("b", (tmp.Path() + "/a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (tmp.Path() + "/b").c_str()), 0);
  EXPECT_EQ(platform::ReplaceFileContent(tmp.Path() + "/a", "x", 0644), ELOOP);
  EXPECT_EQ(Names(tmp.Path()), (std::vector<std::string>{"a", "b"}));
}

TEST(FileIoReplace, HardLinksShareTheNewContent) {
  const std::string contents[] = {"short", std::string(200000, 'g'), "", "after emptying\n"};
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.Name);
    qztest::TempDir tmp;
    const std::string a = tmp.Path() + "/a", b = tmp.Path() + "/sub/b";
    ASSERT_EQ(::mkdir((tmp.Path() + "/sub").c_str(), 0755), 0);
    WriteFile(a, "the first content, longer than some of the next ones\n");
    ASSERT_EQ(::chmod(a.c_str(), 0640), 0);
    ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(a.c_str(), &before), 0);
    for (const std::string& content : contents) {
      ASSERT_TRUE(writer.Write(b, content));
      EXPECT_EQ(ReadFile(a), content);
      EXPECT_EQ(ReadFile(b), content);
      struct stat sa {}, sb {};
      ASSERT_EQ(::stat(a.c_str(), &sa), 0);
      ASSERT_EQ(::stat(b.c_str(), &sb), 0);
      EXPECT_EQ(sa.st_ino, before.st_ino);
      EXPECT_EQ(sb.st_ino, before.st_ino);
      EXPECT_EQ(sa.st_nlink, 2u);
      EXPECT_EQ(sa.st_mode, before.st_mode);
    }
    EXPECT_EQ(Names(tmp.Path()), (std::vector<std::string>{"a", "sub"}));
  }
}

// The longest names a file system takes: every writer whose temporary file stands beside the
// target writes them, new and over an old file, and leaves nothing else in the folder.
const std::string kLongNames[] = {
    std::string(240, 'n'),
    std::string(255, 'n'),
    std::string(251, 'x') + ".xml",
    "x" + [] {  // 255 bytes of two-byte characters after one byte: the cut falls inside one
      std::string e;
      for (int i = 0; i < 127; ++i) e += "\xC3\xA9";
      return e;
    }(),
};

TEST(FileIoLongNames, EveryWriterTakesTheLongestNames) {
  const Writer writers[] = {
      kWriters[0],
      kWriters[1],
      {"CopyFile32 replacing",
       [](const std::string& p, const std::string& b) {
         qztest::TempDir from;
         WriteFile(from.Path() + "/source", b);
         return TqzFiles::CopyFile32(qztest::W(from.Path() + "/source"), qztest::W(p), uint32_t{0});
       }},
      {"GetFileFromZip",
       [](const std::string& p, const std::string& b) {
         qztest::TempDir from;
         const std::string zip = from.Path() + "/a.zip";
         qztest::RunPython("import sys,zipfile\nwith zipfile.ZipFile(sys.argv[1],'w') as z: z.writestr('item', sys.argv[2])\n",
                           {zip, b});
         return TqzFiles::GetFileFromZip(qztest::W(p), qztest::W(zip));
       }},
  };
  for (const Writer& writer : writers) {
    for (const std::string& name : kLongNames) {
      SCOPED_TRACE(std::string(writer.Name) + ", a name of " + std::to_string(name.size()) + " bytes");
      qztest::TempDir tmp;
      const std::string path = tmp.Path() + "/" + name;
      for (const std::string content : {"first\n", "second, longer\n"}) {
        EXPECT_TRUE(writer.Write(path, content));
        EXPECT_EQ(ReadFile(path), content);
        EXPECT_EQ(Names(tmp.Path()), std::vector<std::string>{name});
      }
    }
  }
}

// A file's "path|mode|modification time|SHA-256" for each file below a folder, as Python sees them.
std::string FileListing(const std::string& root) {
  return qztest::RunPython(
      "import hashlib,os,sys\n"
      "r=sys.argv[1].encode()\n"
      "out=[]\n"
      "for d,_,fs in os.walk(r):\n"
      "  for f in fs:\n"
      "    p=os.path.join(d,f); st=os.lstat(p)\n"
      "    out.append(b'%s|%o|%d|%s' % (os.path.relpath(p,r), st.st_mode, st.st_mtime_ns,\n"
      "               hashlib.sha256(open(p,'rb').read()).hexdigest().encode()))\n"
      "sys.stdout.buffer.write(b'\\n'.join(sorted(out)))\n",
      {root});
}

TEST(FileIoLongNames, TreeCopiesMatchCpOnTheLongestNames) {
  qztest::TempDir tmp;
  const std::string src = tmp.Path() + "/src", ref = tmp.Path() + "/ref";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  const std::string sub = src + "/" + std::string(255, 'd');
  ASSERT_EQ(::mkdir(sub.c_str(), 0750), 0);
  int n = 0;
  for (const std::string& name : kLongNames) {
    for (const std::string& folder : {src, sub}) {
      WriteFile(folder + "/" + name, "content " + std::to_string(++n) + "\n");
      ASSERT_EQ(ReadFile(folder + "/" + name), "content " + std::to_string(n) + "\n");
      ASSERT_EQ(::chmod((folder + "/" + name).c_str(), n % 2 ? 0640 : 0604), 0);
    }
  }
  const auto cp = qztest::RunProcess({"cp", "-a", "--", src + "/.", ref});
  ASSERT_EQ(cp.ExitCode, 0) << cp.Err;
  const std::string expected = FileListing(ref);
  ASSERT_NE(expected.find(kLongNames[3]), std::string::npos);

  struct Copy {
    const char* Name;
    std::function<void(const std::string& target)> Run;
  };
  const Copy copies[] = {
      {"CopyFile32", [&](const std::string& t) { EXPECT_EQ(TqzFiles::CopyFile32(qztest::W(src + "/*.*"), qztest::W(t + "/"), true), 8); }},
      {"SyncCopyFile32 overwriting",
       [&](const std::string& t) {
         EXPECT_EQ(TqzFiles::SyncCopyFile32(qztest::W(src + "/*.*"), qztest::W(t), true, true, true, nullptr), 8);
       }},
  };
  for (const Copy& copy : copies) {
    SCOPED_TRACE(copy.Name);
    const std::string dst = tmp.Path() + "/" + copy.Name;
    ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
    copy.Run(dst);  // into an empty folder
    EXPECT_EQ(FileListing(dst), expected);
    copy.Run(dst);  // over the copies made before
    EXPECT_EQ(FileListing(dst), expected);
  }
}

// A file bind-mounted over its name (as /etc/hosts in a container) cannot be replaced by a rename
// (EBUSY): it is written in place, directly or through a link, and keeps owner, group and mode.
TEST(FileIoReplace, WritesInPlaceOverABindMount) {
  qztest::TempDir tmp;
  const std::string etc = tmp.Path() + "/etc", outside = tmp.Path() + "/outside";
  ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string mounted = etc + "/hosts", source = outside + "/hosts", link = etc + "/hosts-link";
  WriteFile(mounted, "the file under the mount\n");
  WriteFile(source, "old content\n");
  ASSERT_EQ(::chmod(source.c_str(), 0604), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(source.c_str(), 4321, 5432), 0);
  }
  ASSERT_EQ(::symlink("hosts", link.c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(source.c_str(), &before), 0);

  // In the child: 1 when the fixture does not show the fault (a rename over the mount works),
  // else bit 1 << (2 + i) for each write i that failed.
  std::string why;
  const std::optional<int> rc = qztest::RunWithBindMounts({{source, mounted}}, [&] {
    WriteFile(etc + "/probe", "x");
    if (::rename((etc + "/probe").c_str(), mounted.c_str()) == 0 || errno != EBUSY) return 1;
    ::unlink((etc + "/probe").c_str());
    int failed = 0;
    if (platform::ReplaceFileContent(mounted, "first\n", 0644) != 0) failed |= 4;
    if (!TqzFiles::SaveStringToFile(qztest::W(link), "second, through the link\n")) failed |= 8;
    if (platform::ReplaceFileContent(link, "third\n", 0644, true) != 0) failed |= 16;
    return failed;
  }, why);
  if (!rc) GTEST_SKIP() << why;
  ASSERT_NE(*rc, 1) << "a rename over the bind mount was not refused with EBUSY";
  EXPECT_EQ(*rc, 0) << "failed writes (bits 2, 3, 4: ReplaceFileContent, SaveStringToFile, through the link)";
  EXPECT_EQ(ReadFile(source), "third\n");
  EXPECT_EQ(ReadFile(mounted), "the file under the mount\n");
  struct stat after {};
  ASSERT_EQ(::stat(source.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(Names(etc), (std::vector<std::string>{".hosts.~lock", "hosts", "hosts-link"}));  // the lock file stays
  EXPECT_EQ(Names(outside), std::vector<std::string>{"hosts"});
}

// ---------------------------------------------------------------------------------------------
// Readers of files that are written in place.

// The readers of whole files: the platform's, the one configuration texts and every file saved
// with SaveStringToFile are loaded with, and the one of string lists and XML documents.
struct WholeReader {
  const char* Name;
  std::function<bool(const std::string& path, std::string& bytes)> Read;
};
const WholeReader kWholeReaders[] = {
    {"ReadCompleteFile",
     [](const std::string& p, std::string& b) {
       errno = platform::ReadCompleteFile(p, b);  // what it returns, for the callers that ask
       return errno == 0;
     }},
    {"LoadFileToString", [](const std::string& p, std::string& b) { return TqzFiles::LoadFileToString(qztest::W(p), b); }},
    {"string list / XML document",
     [](const std::string& p, std::string& b) {
       b = platform::strlist_detail::ReadFileBytes(qztest::W(p));
       return true;
     }},
};

// A file with a second hard link rewritten in place over and over, alternating a long and a short
// content, while every reader reads it: each read is one of the two, whole. A read that overlaps
// writes for longer than its bounded wait may give up (EAGAIN, where the reader says why): how
// often depends on scheduling, so it is no fault; once the writer is done, every read succeeds.
TEST(FileIoInPlaceReaders, ReadersOfAHardLinkedFileSeeOnlyWholeContents) {
  qztest::TempDir tmp;
  const std::string file = tmp.Path() + "/settings.ini", link = tmp.Path() + "/settings.bak";
  const std::string longer(3 << 20, 'L'), shorter = std::string(1 << 20, 'S') + "end\n";
  WriteFile(file, shorter);
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  for (const WholeReader& reader : kWholeReaders) {
    SCOPED_TRACE(reader.Name);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      for (int i = 0; i < 40; ++i)
        if (platform::ReplaceFileContent(file, i % 2 ? shorter : longer, 0644) != 0) ::_exit(2);
      ::_exit(0);
    }
    ::close(go[0]);
    std::atomic<int> started{0}, bad{0}, failed{0}, reads{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
      readers.emplace_back([&] {
        for (bool first = true; first || !done.load(); first = false) {
          std::string bytes;
          bool ok = false;
          try {
            ok = reader.Read(file, bytes);
          } catch (...) {
          }
          // Only giving up is allowed (told where the reader returns its error).
          if (!ok && &reader == &kWholeReaders[0] && errno != EAGAIN) ++failed;
          if (ok && bytes != longer && bytes != shorter) ++bad;
          ++reads;
          if (first) ++started;
        }
      });
    while (started.load() < 3) std::this_thread::yield();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    done = true;
    for (auto& t : readers) t.join();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
    EXPECT_EQ(bad.load(), 0) << "reads accepted that were not whole, of " << reads.load();
    EXPECT_EQ(failed.load(), 0) << "reads failed otherwise than by giving up, of " << reads.load();
    std::string last;
    EXPECT_TRUE(reader.Read(file, last));
    EXPECT_TRUE(last == shorter) << "the last write's content, whole";
    struct stat a {}, b {};
    ASSERT_EQ(::stat(file.c_str(), &a), 0);
    ASSERT_EQ(::stat(link.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);  // written in place
  }
}

// The readers of the system's services and hosts files, and the sum a saved file is checked
// with, besides the whole-file readers: each names the file it reads and what it makes of it.
struct FileReader {
  std::string Name;
  std::string File;
  std::string Old, New;
  std::function<std::string(const std::string& path)> Read;  // what it saw
  std::string OldSeen, NewSeen;                              // what it makes of each content
};

std::vector<FileReader> EveryReader(const std::string& dir) {
  auto whole = [](const WholeReader& r) {
    return [&r](const std::string& p) {
      std::string b;
      try {
        return r.Read(p, b) ? b : std::string("(failed)");
      } catch (...) {
        return std::string("(raised)");
      }
    };
  };
  const std::string padding(256 << 10, '#');
  std::vector<FileReader> readers;
  const std::string oldText = "old content\n" + padding, newText = padding + "\nnew content, longer than the old one\n";
  for (const WholeReader& r : kWholeReaders)
    readers.push_back({r.Name, dir + "/whole", oldText, newText, whole(r), oldText, newText});
  readers.push_back({"services", dir + "/etc/services", "kesta 4712/tcp\n" + padding, padding + "\nkesta 4711/tcp\n",
                     [](const std::string&) {
                       try {
                         return std::to_string(TqzToolsProcess::GetServicesPort(u"kesta"));
                       } catch (...) {
                         return std::string("(raised)");
                       }
                     },
                     "4712", "4711"});
  readers.push_back({"hosts", dir + "/etc/hosts", "10.9.9.9 kesta.example\n" + padding, padding + "\n10.1.2.3 kesta.example\n",
                     [](const std::string&) {
                       UnicodeString address;
                       try {
                         return TqzToolsProcess::GetHostSettings(u"kesta.example", address) ? platform::WideToUtf8(address)
                                                                                           : std::string("(none)");
                       } catch (...) {
                         return std::string("(raised)");
                       }
                     },
                     "10.9.9.9", "10.1.2.3"});
  // The sum a saved file is checked with, against python's hashlib.
  auto md5 = [](const std::string& text) {
    const auto r = qztest::RunProcess(
        {"python3", "-c", "import hashlib,sys; print(hashlib.md5(sys.stdin.buffer.read()).hexdigest().upper(), end='')"}, text);
    return r.ExitCode == 0 ? r.Out : "(python failed: " + r.Err + ")";
  };
  readers.push_back({"MD5 of a file", dir + "/summed", oldText, newText,
                     [](const std::string& p) {
                       try {
                         return std::string(TqzMD5::GetMD5FromFile(qztest::W(p)));
                       } catch (...) {
                         return std::string("(raised)");
                       }
                     },
                     md5(oldText), md5(newText)});
  return readers;
}

// A writer stopped in the middle of a write in place (its journal complete, the file half
// written), then killed there: every reader returns at once the old or the new content, never a
// mix and never an error, and the next writer completes the write.
TEST(FileIoInPlaceReaders, AStoppedOrKilledWriterLeavesEveryReaderAWholeContent) {
  qztest::TempDir tmp;
  ASSERT_EQ(::mkdir((tmp.Path() + "/etc").c_str(), 0755), 0);
  qztest::ScopedEnv root("KESTA_SYSTEM_ROOT", tmp.Path());
  for (const FileReader& r : EveryReader(tmp.Path())) {
    SCOPED_TRACE(r.Name);
    WriteFile(r.File, r.Old);
    const std::string link = r.File + ".link";
    ::unlink(link.c_str());
    ASSERT_EQ(::link(r.File.c_str(), link.c_str()), 0);  // written in place from now on
    qztest::StoppedWriter writer([&] { platform::ReplaceFileContent(r.File, r.New, 0644); });
    ASSERT_TRUE(writer.stopped()) << "the write was not in place";
    const std::string half = ReadFile(r.File);
    ASSERT_TRUE(half != r.Old && half != r.New) << "the fixture did not leave the file half written";
    for (const char* when : {"stopped", "killed"}) {
      SCOPED_TRACE(when);
      const std::string seen = r.Read(r.File);
      EXPECT_TRUE(seen == r.OldSeen || seen == r.NewSeen) << "saw \"" << seen.substr(0, 200) << "\"";
      writer.Kill();
    }
    ASSERT_EQ(platform::ReplaceFileContent(r.File, r.Old, 0644), 0);  // the next writer
    EXPECT_EQ(r.Read(r.File), r.OldSeen);
    EXPECT_EQ(ReadFile(link), r.Old);
    std::vector<std::string> left;
    for (const std::string& dir : {tmp.Path(), tmp.Path() + "/etc"})
      for (const std::string& name : Names(dir))
        if (name.find(".~") != std::string::npos && !name.ends_with(".~lock") && !name.ends_with(".~edit"))
          left.push_back(name);
    EXPECT_TRUE(left.empty()) << "left beside the file: " << left.front();
    ::unlink(link.c_str());
  }
}

// Another program's record lock (SQLite in a write transaction locks bytes far beyond the file's
// end) never holds up a reader: the database file is read and summed at once, plain or
// hard-linked.
TEST(FileIoInPlaceReaders, ReadersDoNotWaitForAnSqliteWriteTransaction) {
  qztest::TempDir tmp;
  const std::string db = tmp.Path() + "/data.db", link = tmp.Path() + "/data-link.db";
  ASSERT_EQ(qztest::RunProcess({"sqlite3", db, "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(6000));"}).ExitCode, 0);
  // sqlite3 holds BEGIN EXCLUSIVE until its input ends; it says so once it has the lock.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t sqlite = ::fork();
  ASSERT_GE(sqlite, 0);
  if (sqlite == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execlp("sqlite3", "sqlite3", db.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string script = "BEGIN EXCLUSIVE;\nINSERT INTO t VALUES (1);\n.print locked\n";
  ASSERT_EQ(::write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  std::string said;
  char c;
  while (said.find("locked") == std::string::npos && ::read(out[0], &c, 1) == 1) said.push_back(c);
  ASSERT_NE(said.find("locked"), std::string::npos) << "sqlite3 did not take its lock";
  // The lock is really there: another sqlite3 cannot read now.
  EXPECT_NE(qztest::RunProcess({"sqlite3", db, "SELECT count(*) FROM t;"}).ExitCode, 0);
  const std::string bytes = ReadFile(db);
  const auto md5 = qztest::RunProcess(
      {"python3", "-c", "import hashlib,sys; print(hashlib.md5(open(sys.argv[1],'rb').read()).hexdigest().upper(), end='')", db});
  ASSERT_EQ(md5.ExitCode, 0) << md5.Err;
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "hard-linked" : "plain");
    if (linked) {
      ASSERT_EQ(::link(db.c_str(), link.c_str()), 0);
    }
    std::string loaded;
    EXPECT_TRUE(TqzFiles::LoadFileToString(qztest::W(db), loaded));
    EXPECT_EQ(loaded, bytes);
    std::string complete;
    EXPECT_EQ(platform::ReadCompleteFile(db, complete), 0);
    EXPECT_EQ(complete, bytes);
    EXPECT_EQ(std::string(TqzMD5::GetMD5FromFile(qztest::W(db))), md5.Out);
  }
  ::close(in[1]);
  ::close(out[0]);
  ::waitpid(sqlite, nullptr, 0);
}

// Another user who may only read a file takes a read lock of every kind on a hard-linked text
// and on a bind-mounted hosts file: root's writes succeed and readers get what was stored.
TEST(FileIoInPlaceReaders, AnotherUsersReadLockStopsNoWriterAndNoReader) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a lock as another user needs root";
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string text = tmp.Path() + "/settings.ini", link = tmp.Path() + "/settings.bak";
  WriteFile(text, "start\n");
  ASSERT_EQ(::chmod(text.c_str(), 0644), 0);
  ASSERT_EQ(::link(text.c_str(), link.c_str()), 0);
  int n = 0;
  for (const qztest::LockKind kind : qztest::kReadLockKinds) {
    SCOPED_TRACE(qztest::LockKindName(kind));
    qztest::HeldLock held(text, kind, 65534);
    ASSERT_TRUE(held.ok()) << held.why();
    const std::string content = "value " + std::to_string(++n) + "\n";
    EXPECT_TRUE(TqzFiles::SaveStringToFile(qztest::W(text), content, false, true, TqzMD5::GetMD5FromString(content)));
    std::string loaded;
    EXPECT_TRUE(TqzFiles::LoadFileToString(qztest::W(text), loaded));
    EXPECT_EQ(loaded, content);
    EXPECT_EQ(ReadFile(link), content);
  }

  // The hosts file as a container has it: bind-mounted over /etc/hosts.
  const std::string etc = tmp.Path() + "/etc", outside = tmp.Path() + "/outside";
  ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string hosts = etc + "/hosts", source = outside + "/hosts";
  WriteFile(hosts, "the file under the mount\n");
  WriteFile(source, "127.0.0.1 localhost\n");
  ASSERT_EQ(::chmod(source.c_str(), 0644), 0);
  qztest::ScopedEnv root("KESTA_SYSTEM_ROOT", tmp.Path());
  std::string why;
  // In the child: bit 1 << i for each lock kind i under which a write or a read failed; 64 when
  // a lock could not be taken.
  const std::optional<int> rc = qztest::RunWithBindMounts({{source, hosts}}, [&] {
    int failed = 0, i = 0;
    for (const qztest::LockKind kind : qztest::kReadLockKinds) {
      qztest::HeldLock held(hosts, kind, 65534);
      if (!held.ok()) return 64;
      const std::u16string address = u"10.0.0." + qztest::W(std::to_string(++i));
      const std::u16string host = u"kesta" + qztest::W(std::to_string(i)) + u".example";
      UnicodeString seen;
      if (!TqzToolsProcess::SetHostSettings(address, host) || !TqzToolsProcess::GetHostSettings(host, seen) ||
          seen != address)
        failed |= 1 << i;
    }
    return failed;
  }, why);
  if (!rc) GTEST_SKIP() << why;
  EXPECT_EQ(*rc, 0) << "failed under lock kinds (bits 1..5 in the order of kReadLockKinds; 64: no lock)";
  EXPECT_NE(ReadFile(source).find("10.0.0.5"), std::string::npos) << ReadFile(source);
  EXPECT_EQ(ReadFile(hosts), "the file under the mount\n");
}

// Without /proc (a chroot, or a container that mounts none) every write in place still works.
TEST(FileIoInPlaceReaders, WritesInPlaceNeedNoProc) {
  qztest::TempDir tmp;
  const std::string file = tmp.Path() + "/settings.ini", link = tmp.Path() + "/settings.bak";
  const std::string list = tmp.Path() + "/list.txt", listLink = tmp.Path() + "/list.bak";
  WriteFile(file, "old\n");
  WriteFile(list, "a\r\n");
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::link(list.c_str(), listLink.c_str()), 0);
  qztest::ScopedEnv registry("KESTA_REGISTRY_DIR", tmp.Path());
  const std::string hive = platform::HiveFilePath(platform::RootKey::LocalMachine), hiveLink = tmp.Path() + "/hive.bak";
  WriteFile(hive, "Windows Registry Editor Version 5.00\n");
  ASSERT_EQ(::link(hive.c_str(), hiveLink.c_str()), 0);
  std::string why;
  // In the child: 1 when /proc is still there, else bit 1 << (2 + i) for each write i that failed.
  const std::optional<int> rc = qztest::RunWithBindMounts({}, [&] {
    if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 2;
    if (::access("/proc/self/fd", F_OK) == 0) return 1;
    int failed = 0;
    if (platform::ReplaceFileContent(file, "first\n", 0644) != 0) failed |= 4;
    if (!TqzFiles::SaveStringToFile(qztest::W(file), "second\n", false, true, TqzMD5::GetMD5FromString("second\n")))
      failed |= 8;
    try {
      TStringList lines;
      lines.Add(u"x");
      lines.Add(u"y");
      lines.SaveToFile(qztest::W(list));
    } catch (...) {
      failed |= 16;
    }
    if (!TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta", u"Port", Variant(4711), false)) failed |= 32;
    return failed;
  }, why);
  if (!rc) GTEST_SKIP() << why;
  ASSERT_NE(*rc, 2) << "an empty /proc could not be mounted";
  ASSERT_NE(*rc, 1) << "/proc was still there";
  EXPECT_EQ(*rc, 0) << "failed writes (bits 2..5: ReplaceFileContent, SaveStringToFile, string list, SetValue)";
  EXPECT_NE(ReadFile(hiveLink).find("\"Port\"=dword:00001267"), std::string::npos) << ReadFile(hiveLink);
  EXPECT_EQ(ReadFile(link), "second\n");
  EXPECT_EQ(ReadFile(listLink), ReadFile(list));
  EXPECT_EQ(ReadFile(list).substr(0, 1), "x");
}

// A hard-linked file its user may write, in a folder where that user may make no file (no room
// for the writers' lock or the journal): the write in place is refused with a message that names
// the file, never done beside the owner's locked writers; the file stays as it was.
TEST(FileIoInPlaceReaders, AFolderWithoutRoomForTheLockRefusesTheWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as another user needs root";
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string file = tmp.Path() + "/mine.txt", link = tmp.Path() + "/mine.bak";
  WriteFile(file, "old\n");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!qztest::DropToUser(65534)) ::_exit(3);
    if (platform::ReplaceFileContent(file, "new\n", 0644) != ENOLCK) ::_exit(1);
    ::_exit(platform::LastWriteRefusal().find(file) != std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "1: not refused with ENOLCK, 2: the message names no file";
  EXPECT_EQ(ReadFile(link), "old\n");
  EXPECT_EQ(Names(tmp.Path()), (std::vector<std::string>{"mine.bak", "mine.txt"}));
}

// A string list saved over and over (a long and a short one in turn) while others load it: every
// load is one of the two, whole.
// Writers of one file that meet at its lock each get it, one at a time, however their turns
// interleave, also the first ones, which race to make the lock file. Threads in several processes
// take the lock and add one to a shared counter in two steps that only the lock keeps apart; then
// threads write a hard-linked file in place.
TEST(FileIoWritersLock, EveryWriterOfOneFileTakesItsLockInTurn) {
  qztest::TempDir tmp;
  const platform::UniqueFd folder(::open(tmp.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.ok());
  constexpr int kProcesses = 3, kThreads = 4, kRounds = 200;
  void* shared = ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  volatile long* counter = static_cast<volatile long*>(shared);
  *counter = 0;
  // The failures of one process's threads, by errno.
  auto run = [&](std::vector<int>& failures) {
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> each(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          platform::ScopedWritersLock lock(folder.get(), platform::WritersLockName("shared.ini", "edit"));
          if (const int err = lock.Take()) {
            each[t].push_back(err);
            continue;
          }
          const long seen = *counter;
          std::this_thread::yield();
          *counter = seen + 1;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& list : each) failures.insert(failures.end(), list.begin(), list.end());
  };
  std::vector<pid_t> children;
  for (int p = 1; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<int> failures;
      run(failures);
      ::_exit(failures.empty() ? 0 : failures.front() & 0x7f);
    }
    children.push_back(pid);
  }
  std::vector<int> failures;
  run(failures);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a writer in another process failed: " << std::strerror(WEXITSTATUS(status));
  }
  for (const int err : failures) ADD_FAILURE() << "a writer failed to take the lock: " << std::strerror(err);
  EXPECT_EQ(*counter, long{kProcesses} * kThreads * kRounds);
  ::munmap(shared, sizeof(long));

  const std::string file = tmp.Path() + "/shared.ini", link = tmp.Path() + "/shared.bak";
  WriteFile(file, "start\n");
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds / 4; ++i) {
        if (const int err = platform::ReplaceFileContent(file, "writer " + std::to_string(t) + "\n", 0644)) {
          ADD_FAILURE() << "an in-place write failed: " << std::strerror(err);
          ++failed;
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ReadFile(link).rfind("writer ", 0), 0u) << ReadFile(link);
  // Only the lock file stays (it is made once).
  EXPECT_EQ(Names(tmp.Path()), (std::vector<std::string>{".shared.ini.~edit", ".shared.ini.~lock", "shared.bak", "shared.ini"}));
}

TEST(FileIoReplace, StringListsAreSavedWhole) {
  qztest::TempDir tmp;
  const std::string file = tmp.Path() + "/list.txt";
  TStringList longer, shorter;
  for (int i = 0; i < 3000; ++i) longer.Add(qztest::W("line " + std::to_string(i)));
  shorter.Add(u"one");
  shorter.Add(u"two");
  longer.SaveToFile(qztest::W(file));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, loads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done.load()) {
        TStringList seen;
        try {
          seen.LoadFromFile(qztest::W(file));
        } catch (...) {
          ++bad;
          continue;
        }
        if (seen.Count() != longer.Count() && seen.Count() != shorter.Count()) ++bad;
        ++loads;
      }
    });
  for (int i = 0; i < 200; ++i) (i % 2 ? longer : shorter).SaveToFile(qztest::W(file));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0) << "of " << loads.load() << " loads";
}

// "\" separates folders in a file's name for the sum too, as in every other file tool: a saved
// file's check passes, and two files compare.
TEST(FileIoReplace, SumsTakeBackslashesAsSeparators) {
  qztest::TempDir tmp;
  ASSERT_EQ(::mkdir((tmp.Path() + "/sub").c_str(), 0755), 0);
  const std::u16string one = qztest::W(tmp.Path()) + u"\\sub\\one.txt", two = qztest::W(tmp.Path()) + u"\\sub\\two.txt";
  EXPECT_TRUE(TqzFiles::SaveStringToFile(one, "same\n", false, true, TqzMD5::GetMD5FromString("same\n")));
  EXPECT_TRUE(TqzFiles::SaveStringToFile(two, "same\n"));
  EXPECT_EQ(ReadFile(tmp.Path() + "/sub/one.txt"), "same\n");
  EXPECT_EQ(TqzMD5::GetMD5FromFile(one), TqzMD5::GetMD5FromString("same\n"));
  EXPECT_TRUE(TqzFiles::CompareFile(one, two));
}


// Names kept beside a file derive from its whole name: a save of "kqfexport-settings-old.ini"
// leaves alone the journal a killed writer of "kqfexport-settings.ini" left (the first 16 bytes
// alike), whose file still reads whole; names too long to take a suffix are cut and hashed,
// within NAME_MAX, and still differ.
TEST(FileIoSideNames, FilesSharingALongPrefixKeepTheirOwnJournals) {
  qztest::TempDir tmp;
  const std::string first = tmp.Path() + "/kqfexport-settings.ini", second = tmp.Path() + "/kqfexport-settings-old.ini";
  const std::string oldText(3 << 20, 'o'), newText(3 << 20, 'n');
  for (const std::string& f : {first, second}) {
    WriteFile(f, oldText);
    ASSERT_EQ(::link(f.c_str(), (f + ".bak").c_str()), 0);
  }
  {
    qztest::StoppedWriter writer([&] { platform::ReplaceFileContent(first, newText, 0644); });
    ASSERT_TRUE(writer.stopped());
    writer.Kill();
  }
  const std::string torn = ReadFile(first);
  ASSERT_TRUE(torn != oldText && torn != newText) << "the fixture left no torn file";
  ASSERT_EQ(platform::ReplaceFileContent(second, "other\n", 0644), 0);
  std::string seen;
  ASSERT_EQ(platform::ReadCompleteFile(first, seen), 0);
  EXPECT_TRUE(seen == newText) << "the first file's journal was lost: read " << seen.substr(0, 20);
  EXPECT_EQ(platform::ReplaceFileContent(first, "next\n", 0644), 0);
  EXPECT_EQ(ReadFile(first + ".bak"), "next\n");

  const std::string longA(250, 'a'), longB = std::string(249, 'a') + "b";
  const std::string sideA = platform::WritersLockName(longA, "new"), sideB = platform::WritersLockName(longB, "new");
  EXPECT_NE(sideA, sideB);
  EXPECT_LE(sideA.size() + 13, size_t{NAME_MAX});
  EXPECT_EQ(platform::WritersLockName("hosts", "lock"), ".hosts.~lock");
  WriteFile(tmp.Path() + "/" + longA, "a\n");
  ASSERT_EQ(::link((tmp.Path() + "/" + longA).c_str(), (tmp.Path() + "/" + longB).c_str()), 0);
  EXPECT_EQ(platform::ReplaceFileContent(tmp.Path() + "/" + longA, "written in place\n", 0644), 0);
  EXPECT_EQ(ReadFile(tmp.Path() + "/" + longB), "written in place\n");
}

// Another user, who may not write the files, plants our lock and journal names in a sticky folder
// everyone may write (lock files, a journal of mode 0000, a FIFO, a link to a file of root's):
// every reader goes on at once as if nothing were there; root's writes are refused with a message
// naming the file and what is in the way (never done beside a lock someone else may hold), and
// what was planted is left alone. Once the planter removes them, the writes go through.
TEST(FileIoSideNames, NamesPlantedByAnotherUserStopTheWritersWithAMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting files as another user needs root";
  qztest::TempDir tmp;
  const std::string dir = tmp.Path() + "/shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string text = dir + "/settings.ini", link = dir + "/settings.bak";
  WriteFile(text, "start\n");
  ASSERT_EQ(::chmod(text.c_str(), 0644), 0);
  ASSERT_EQ(::link(text.c_str(), link.c_str()), 0);
  WriteFile(dir + "/secret", "root's\n");
  const pid_t planter = ::fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    if (!qztest::DropToUser(65534)) ::_exit(3);
    int failed = 0;
    for (const char* name : {".settings.ini.~lock", "HKLM.reg.lock", ".settings.ini.~edit"}) {
      const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd < 0) failed |= 1;
      ::flock(fd, LOCK_EX);  // held while this process lives: it ends below
      ::close(fd);
    }
    const int journal = ::open((dir + "/.settings.ini.~new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0000);
    if (journal < 0) failed |= 2;
    ::close(journal);
    if (::mkfifo((dir + "/.HKLM.reg.~new").c_str(), 0666) != 0) failed |= 4;
    if (::symlink((dir + "/secret").c_str(), (dir + "/.HKLM.reg.~lock").c_str()) != 0) failed |= 8;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(planter, &status, 0), planter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "planting failed: " << WEXITSTATUS(status);
  const auto planted = Names(dir);

  qztest::ScopedEnv registry("KESTA_REGISTRY_DIR", dir);
  const std::string hive = platform::HiveFilePath(platform::RootKey::LocalMachine);
  WriteFile(hive, "Windows Registry Editor Version 5.00\n");
  ASSERT_EQ(::link(hive.c_str(), (dir + "/hive.bak").c_str()), 0);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string content = "value " + std::to_string(round) + "\n";
    EXPECT_FALSE(TqzFiles::SaveStringToFile(qztest::W(text), content));
    EXPECT_EQ(platform::ReplaceFileContent(text, content, 0644), ENOLCK);
    EXPECT_NE(platform::LastWriteRefusal().find(text), std::string::npos) << platform::LastWriteRefusal();
    std::string loaded;
    EXPECT_TRUE(TqzFiles::LoadFileToString(qztest::W(text), loaded));
    EXPECT_EQ(loaded, "start\n");
    EXPECT_EQ(ReadFile(link), "start\n");
    try {
      platform::Registry::Modify(platform::RootKey::LocalMachine, [](platform::RegKey& root) {
        platform::Registry::Create(root, u"SOFTWARE\\kesta").SetValue({u"Port", platform::REG_DWORD, platform::RegDwordBytes(1)});
        return true;
      });
      ADD_FAILURE() << "a hive write went on beside a planted lock";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(".HKLM.reg.~lock"), std::string::npos) << e.what();
    }
    platform::Registry::ClearCache();
    EXPECT_EQ(VarToStr(TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta", u"Port", Variant(0), false)), u"0");
  }
  EXPECT_EQ(ReadFile(dir + "/secret"), "root's\n");
  // Planted entries are all still there and untouched; ours came beside them.
  const auto now = Names(dir);
  for (const std::string& name : planted) EXPECT_NE(std::find(now.begin(), now.end(), name), now.end()) << name;
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/.settings.ini.~lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // Removed by their planter: the writes go through.
  const pid_t remover = ::fork();
  ASSERT_GE(remover, 0);
  if (remover == 0) {
    if (!qztest::DropToUser(65534)) ::_exit(3);
    for (const std::string& name : planted) ::unlink((dir + "/" + name).c_str());
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(remover, &status, 0), remover);
  EXPECT_TRUE(TqzFiles::SaveStringToFile(qztest::W(text), "value\n"));
  EXPECT_EQ(ReadFile(link), "value\n");
  EXPECT_TRUE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta", u"Port", Variant(4711), false));
}

// The sum of a hard-linked file of 1 GiB (sparse) is read in pieces: the process grows by a few
// MB, not by the file's size, and the sum is python's.
TEST(FileIoInPlaceReaders, TheSumOfAHardLinkedGigabyteFileTakesLittleMemory) {
  qztest::TempDir tmp;
  const std::string file = tmp.Path() + "/big.bin", link = tmp.Path() + "/big.lnk";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, (off_t{1} << 30) - 4), 4);
    ::close(fd);
  }
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  const auto md5 = qztest::RunProcess({"python3", "-c", R"(
import hashlib, sys
h = hashlib.md5()
with open(sys.argv[1], 'rb') as f:
    for b in iter(lambda: f.read(1 << 20), b''):
        h.update(b)
print(h.hexdigest().upper(), end='')
)", file});
  ASSERT_EQ(md5.ExitCode, 0) << md5.Err;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rusage before {}, after {};
    ::getrusage(RUSAGE_SELF, &before);
    std::string sum;
    try {
      sum = std::string(TqzMD5::GetMD5FromFile(qztest::W(file)));
    } catch (...) {
      sum = "(raised)";
    }
    ::getrusage(RUSAGE_SELF, &after);
    const std::string report = sum + " " + std::to_string(after.ru_maxrss - before.ru_maxrss);
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(got));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  const size_t space = report.find(' ');
  ASSERT_NE(space, std::string::npos) << report;
  EXPECT_EQ(report.substr(0, space), md5.Out);
  EXPECT_LT(std::stol(report.substr(space + 1)), 64 * 1024) << "KiB the process grew by";
}
}  // namespace

namespace {

// Run in a child of its own, under strace (below): one write in place of the content of the file
// QZ_OUTSIDE_CONTENT into the file QZ_OUTSIDE_TARGET.
TEST(FileIoOutsideChangeChild, DISABLED_Write) {
  const char* target = std::getenv("QZ_OUTSIDE_TARGET");
  const char* content = std::getenv("QZ_OUTSIDE_CONTENT");
  ASSERT_TRUE(target && content);
  platform::ReplaceFileContent(target, ReadFile(content), 0644);
}

// A writer killed after the file took its whole new content but before its journal went (the
// journal's removal is its first unlinkat); then someone else changes the file (an administrator
// deleting a line our write added, restoring the old text, writing a text of their own). Readers
// see that change, and the next write does not put the killed write's content back: such a file
// is neither the state the journal was made for nor one its write can leave (a write cut short
// leaves the old length or a length the pieces written reach, never a few bytes short of the new
// length).
TEST(FileIoInPlaceReaders, AChangeFromOutsideAfterAKilledWriteIsNeverUndone) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/install-deps)";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string oldText = "127.0.0.1 localhost\n10.0.0.1 archive\n";
  const std::string newText = oldText + "10.0.0.2 export\n10.0.0.3 db-server\n";
  const struct {
    const char* what;
    std::string outside;
  } cases[] = {
      {"the last line deleted", oldText + "10.0.0.2 export\n"},
      {"the last line cut short", newText.substr(0, newText.size() - 4)},
      {"the old text restored", oldText},
      {"a text of its own", "192.168.1.1 gateway\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qztest::TempDir tmp;
    const std::string file = tmp.Path() + "/hosts", link = tmp.Path() + "/hosts.link";
    WriteFile(file, oldText);
    ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(platform::ReplaceFileContent(file, oldText, 0644), 0);  // the lock file is made
    WriteFile(tmp.Path() + "/content", newText);
    RunProcess({"strace", "-qq", "-f", "-o", "/dev/null", "-e", "trace=unlinkat,unlink", "-e",
                "inject=unlinkat,unlink:signal=KILL:when=1", self, "--gtest_also_run_disabled_tests",
                "--gtest_filter=FileIoOutsideChangeChild.DISABLED_Write"},
               "",
               {"QZ_OUTSIDE_TARGET=" + file, "QZ_OUTSIDE_CONTENT=" + tmp.Path() + "/content",
                "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(ReadFile(file), newText) << "the fixture's writer did not take the file";
    ASSERT_EQ(::access((tmp.Path() + "/.hosts.~new").c_str(), F_OK), 0) << "the fixture left no journal";
    // The change from outside, in place (as `cat > hosts` or a container runtime does).
    const int fd = ::open(link.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.outside.data(), c.outside.size()), static_cast<ssize_t>(c.outside.size()));
    ::close(fd);
    std::string seen;
    EXPECT_EQ(platform::ReadCompleteFile(file, seen), 0);
    EXPECT_EQ(seen, c.outside);
    std::string loaded;
    EXPECT_TRUE(TqzFiles::LoadFileToString(qztest::W(file), loaded));
    EXPECT_EQ(loaded, c.outside);
    // The next writer appends a line to what it read.
    ASSERT_EQ(platform::ReplaceFileContent(file, seen + "10.0.0.9 next\n", 0644), 0);
    EXPECT_EQ(ReadFile(link), c.outside + "10.0.0.9 next\n");
  }
}

}  // namespace

namespace {

// A file of root's that its group may write (mode 0664, group 65534), hard-linked, in a folder of
// that group: a writer of the group (uid 65534), not the file's owner, is killed mid-write. Its
// journal is made by someone who may write the file anyway; every reader (root, the owner; another
// member of the group, uid 65533) still gets a whole content, never the torn file, and root's
// next write completes first.
TEST(FileIoInPlaceReaders, AWriterOfTheFilesGroupKilledMidWriteLeavesEveryReaderAWholeContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as another user needs root";
  qztest::TempDir tmp;
  const std::string dir = tmp.Path() + "/shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0775), 0);
  ASSERT_EQ(::chown(dir.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string file = dir + "/settings.ini", link = dir + "/settings.bak";
  const std::string oldText(3 << 20, 'o'), newText(3 << 20, 'n');
  WriteFile(file, oldText);
  ASSERT_EQ(::chown(file.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  {
    qztest::StoppedWriter writer([&] {
      if (!qztest::DropToUser(65534)) ::_exit(9);
      platform::ReplaceFileContent(file, newText, 0644);
    });
    ASSERT_TRUE(writer.stopped());
    writer.Kill();
  }
  const std::string torn = ReadFile(link);
  ASSERT_TRUE(torn != oldText && torn != newText) << "the fixture left no torn file";
  auto whole = [&](const std::string& s) { return s == newText || s == oldText; };
  std::string seen;
  EXPECT_EQ(platform::ReadCompleteFile(file, seen), 0);
  EXPECT_TRUE(whole(seen)) << "root read a torn file";
  std::string loaded;
  EXPECT_TRUE(TqzFiles::LoadFileToString(qztest::W(file), loaded));
  EXPECT_TRUE(whole(loaded)) << "root loaded a torn file";
  const pid_t member = ::fork();
  ASSERT_GE(member, 0);
  if (member == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65533, 65533, 65533) != 0)
      ::_exit(3);
    std::string got;
    if (platform::ReadCompleteFile(file, got) != 0) ::_exit(4);
    ::_exit(whole(got) ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(member, &status, 0), member);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another member of the group (3: could not become it, 4: the read failed, 5: read a torn file)";
  EXPECT_EQ(platform::ReplaceFileContent(file, "root's\n", 0644), 0);
  EXPECT_EQ(ReadFile(link), "root's\n");
}

}  // namespace

namespace {

// A container with a read-only root file system: its /etc is read-only, its /etc/hosts a file of
// the host's bind-mounted over its name, writable. No lock file can be made beside it, as in a
// folder that refuses it (EACCES): the write is refused (ENOLCK) with a message naming the file,
// and the file stays as it was, never written unlocked.
TEST(FileIoReplace, RefusesABindMountedFileInAReadOnlyFolder) {
  qztest::TempDir tmp;
  const std::string etc = tmp.Path() + "/etc", outside = tmp.Path() + "/outside";
  ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string mounted = etc + "/hosts", source = outside + "/hosts", report = tmp.Path() + "/report";
  WriteFile(mounted, "the file under the mount\n");
  WriteFile(source, "127.0.0.1 localhost\n");
  // In the child: 1 when the fixture does not hold (the folder is writable or the file is not),
  // else bit 1 << (2 + i) for each write i that was not refused.
  std::string why;
  const std::optional<int> rc = qztest::RunWithBindMounts({{etc, etc}}, [&] {
    if (::mount(nullptr, etc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return 1;
    if (::mount(source.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) return 1;
    if (::open((etc + "/probe").c_str(), O_WRONLY | O_CREAT, 0644) >= 0 || errno != EROFS) return 1;
    const int fd = ::open(mounted.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return 1;
    ::close(fd);
    int failed = 0;
    if (platform::ReplaceFileContent(mounted, "127.0.0.1 localhost\n10.0.0.1 db-server\n", 0644) != ENOLCK) failed |= 4;
    WriteFile(report, platform::LastWriteRefusal());
    if (TqzFiles::SaveStringToFile(qztest::W(mounted), "10.0.0.2 export\n")) failed |= 8;
    return failed;
  }, why);
  if (!rc) GTEST_SKIP() << why;
  ASSERT_NE(*rc, 1) << "the fixture did not make a read-only folder with a writable file mounted in it";
  EXPECT_EQ(*rc, 0) << "writes not refused (bits 2, 3: ReplaceFileContent, SaveStringToFile)";
  EXPECT_EQ(ReadFile(source), "127.0.0.1 localhost\n");
  EXPECT_NE(ReadFile(report).find(mounted), std::string::npos) << ReadFile(report);
}

}  // namespace

namespace {

// A file that root's ACL lets uid 65534 read (mode 0640 with an entry user:65534:r), hard-linked:
// a writer killed mid-write leaves its journal, which that reader must be able to read as it may
// read the file (from its first byte): its read still returns a whole content, at once.
TEST(FileIoInPlaceReaders, AReaderTheFilesAclLetsInReadsAWholeContentAfterAKill) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is not installed";
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string file = tmp.Path() + "/settings.ini", link = tmp.Path() + "/settings.bak";
  const std::string oldText(3 << 20, 'o'), newText(3 << 20, 'n');
  WriteFile(file, oldText);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const auto acl = RunProcess({"setfacl", "-m", "u:65534:r", file});
  if (acl.ExitCode != 0) GTEST_SKIP() << "ACLs are refused here: " << acl.Err;
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  {
    qztest::StoppedWriter writer([&] { platform::ReplaceFileContent(file, newText, 0644); });
    ASSERT_TRUE(writer.stopped());
    writer.Kill();
  }
  const std::string torn = ReadFile(link);
  ASSERT_TRUE(torn != oldText && torn != newText) << "the fixture left no torn file";
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    if (!qztest::DropToUser(65534)) ::_exit(3);
    std::string got;
    const int err = platform::ReadCompleteFile(file, got);
    if (err) ::_exit(err == EAGAIN ? 4 : 5);
    ::_exit(got == newText || got == oldText ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the reader (3: could not become it, 4: EAGAIN, 5: another error, 6: a torn file)";
}

}  // namespace
