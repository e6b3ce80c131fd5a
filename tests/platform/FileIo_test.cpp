// Replacing a file's content: through symbolic links, keeping owner, group, mode, ACLs and
// extended attributes, and sharing the new content between hard links.
#include "FileIo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "qzFiles.h"

namespace {

using qztest::ReadFile;
using qztest::RunProcess;
using qztest::WriteFile;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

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

}  // namespace
