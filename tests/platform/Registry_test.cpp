// The file-backed registry: .reg round trips of every value type, files in regedit's own format,
// malformed files, the cache, two processes writing one hive, readers of a hive written in place
// (hard-linked, bind-mounted), and keys of many values.
#include "Registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <fstream>
#include <functional>
#include <sstream>

#include "CodePage.h"
#include "Exceptions.h"
#include "FileIo.h"
#include "FileFaults.h"
#include "MountNamespace.h"
#include "TextFile.h"
#include "TestSupport.h"

using namespace platform;

namespace {

using qztest::ReadFile;
using qztest::WriteFile;

class RegistryFileTest : public ::testing::Test {
 protected:
  std::string HivePath(RootKey root) const { return HiveFilePath(root); }
  static std::string Utf16Le(const std::string& utf8) {
    std::string out = "\xFF\xFE";
    for (char16_t c : Utf8ToWide(utf8)) {
      out.push_back(static_cast<char>(c & 0xFF));
      out.push_back(static_cast<char>(c >> 8));
    }
    return out;
  }

  qztest::TempDir tmp_{"qzreg"};
  const std::string dir_ = tmp_.Path();
  qztest::ScopedEnv registryDir_{"KESTA_REGISTRY_DIR", dir_};
};

// The bytes of a hive file before its checksum line, without the line after its header, once
// python's zlib (not this code) has confirmed that the line at the file's end states the length
// and CRC-32 of the bytes before it, and that the line after the header says that a checksum line
// ends the file, in the file's encoding; "(no sum)" else.
std::string ContentBeforeSum(const std::string& path) {
  const auto r = qztest::RunProcess({"python3", "-c", R"(
import re, sys, zlib
b = open(sys.argv[1], 'rb').read()
for enc in ('ascii', 'utf-16-le', 'utf-16-be'):
    i = b.rfind(';kesta-hive-sum '.encode(enc))
    if i < 0:
        continue
    try:
        line = b[i:].decode(enc)
    except UnicodeDecodeError:
        continue
    m = re.fullmatch(r';kesta-hive-sum (\d+) ([0-9a-f]{8})(\r\n|\n|\r)', line)
    if m and int(m.group(1)) == i and int(m.group(2), 16) == zlib.crc32(b[:i]):
        bom = {'utf-16-le': b'\xff\xfe', 'utf-16-be': b'\xfe\xff'}.get(enc, b'\xef\xbb\xbf')
        start = len(bom) if b.startswith(bom) else 0
        text = b[start:i].decode(enc, 'replace')
        head = re.match(r'([ \t\r\n]*[^\r\n]*(\r\n|\n|\r));kesta-hive-sum-follows(\r\n|\n|\r)', text)
        if not head:
            sys.exit(1)
        before, mark = len(head.group(1).encode(enc)), len(head.group(0).encode(enc))
        sys.stdout.buffer.write(b[:start + before] + b[start + mark:i])
        sys.exit(0)
sys.exit(1)
)", path});
  return r.ExitCode == 0 ? r.Out : std::string("(no sum)");
}

RegBytes Bytes(std::initializer_list<int> b) {
  RegBytes out;
  for (int x : b) out.push_back(static_cast<uint8_t>(x));
  return out;
}

TEST_F(RegistryFileTest, EveryValueTypeSurvivesAWriteReadRoundTrip) {
  RegBytes longBinary;
  for (int i = 0; i < 200; ++i) longBinary.push_back(static_cast<uint8_t>(i * 7));
  RegBytes oddSz = RegSzBytes(u"no terminator");
  oddSz.resize(oddSz.size() - 2);
  const std::vector<RegValue> values = {
      {u"", REG_SZ, RegSzBytes(u"default value")},
      {u"Plain", REG_SZ, RegSzBytes(u"C:\\Program Files\\kesta \"quoted\"")},
      {u"Umlaut", REG_SZ, RegSzBytes(u"Größe € \U0001F600")},
      {u"Empty", REG_SZ, RegSzBytes(u"")},
      {u"LineBreaks", REG_SZ, RegSzBytes(u"one\r\ntwo")},
      {u"NoTerminator", REG_SZ, oddSz},
      {u"Expand", REG_EXPAND_SZ, RegSzBytes(u"%SystemRoot%\\system32")},
      {u"Binary", REG_BINARY, Bytes({0, 1, 0xFF, 0x7F, 0})},
      {u"EmptyBinary", REG_BINARY, {}},
      {u"LongBinary", REG_BINARY, longBinary},
      {u"Dword", REG_DWORD, RegDwordBytes(0xDEADBEEF)},
      {u"ShortDword", REG_DWORD, Bytes({1, 2})},
      {u"BigEndian", REG_DWORD_BIG_ENDIAN, Bytes({0, 0, 1, 2})},
      {u"Multi", REG_MULTI_SZ, RegMultiSzBytes({u"a", u"b c", u"ü"})},
      {u"Qword", REG_QWORD, RegQwordBytes(0x0123456789ABCDEFull)},
      {u"None", REG_NONE, Bytes({1, 2, 3})},
      {u"Custom", 0x100, Bytes({9})},
      {u"name with \\ and \"", REG_SZ, RegSzBytes(u"x")},
  };
  ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
    RegKey& key = Registry::Create(root, u"SOFTWARE\\kesta\\Types");
    for (const RegValue& v : values) key.SetValue(v);
    Registry::Create(root, u"SOFTWARE\\kesta\\Empty Key");
    return true;
  }));
  Registry::ClearCache();
  auto hive = Registry::Read(RootKey::LocalMachine);
  const RegKey* key = Registry::Find(*hive, u"software\\KESTA\\types\\");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->Values.size(), values.size());
  size_t i = 0;
  for (const RegValue& stored : key->Values) {
    SCOPED_TRACE(WideToUtf8(values[i].Name));
    EXPECT_EQ(stored.Name, values[i].Name);  // creation order kept
    EXPECT_EQ(stored.Type, values[i].Type);
    EXPECT_EQ(stored.Data, values[i].Data);
    ++i;
  }
  EXPECT_NE(Registry::Find(*hive, u"SOFTWARE\\kesta\\Empty Key"), nullptr);

  // The text is regedit's: header, key lines, quoted texts with escapes, dword:, hex(N):.
  std::string text = ContentBeforeSum(HivePath(RootKey::LocalMachine));
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << text;
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\kesta\\Types]\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"default value\"\n"), std::string::npos);
  EXPECT_NE(text.find("\"Plain\"=\"C:\\\\Program Files\\\\kesta \\\"quoted\\\"\"\n"), std::string::npos);
  EXPECT_NE(text.find("\"Dword\"=dword:deadbeef\n"), std::string::npos);
  EXPECT_NE(text.find("\"Binary\"=hex:00,01,ff,7f,00\n"), std::string::npos);
  EXPECT_NE(text.find("\"Qword\"=hex(b):ef,cd,ab,89,67,45,23,01\n"), std::string::npos);
  EXPECT_NE(text.find("\"Custom\"=hex(100):09\n"), std::string::npos);
}

TEST_F(RegistryFileTest, ReadsAFileInRegeditsOwnFormat) {
  // As regedit exports: UTF-16LE with BOM, CRLF, escapes, @=, hex(2)/hex(7) split over lines.
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_CURRENT_USER\\Software\\Kesta]\r\n"
      "@=\"Standard\"\r\n"
      "\"Path\"=\"C:\\\\kesta\\\\\"\r\n"
      "\"Quote\"=\"say \\\"hi\\\"\"\r\n"
      "\"Count\"=dword:0000002a\r\n"
      "\"List\"=hex(7):61,00,62,00,00,00,\\\r\n"
      "  63,00,00,00,00,00\r\n"
      "\"Expand\"=hex(2):25,00,54,00,4d,00,50,00,25,00,00,00\r\n"
      "\"Gone\"=\"x\"\r\n"
      "\"Gone\"=-\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Kesta\\Sub]\r\n"
      "\"Ä\"=\"ü\"\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Kesta\\Removed]\r\n"
      "\"v\"=\"1\"\r\n"
      "[-HKEY_CURRENT_USER\\Software\\Kesta\\Removed]\r\n";
  WriteFile(HivePath(RootKey::CurrentUser), Utf16Le(text));
  auto hive = Registry::Read(RootKey::CurrentUser);
  const RegKey* key = Registry::Find(*hive, u"Software\\Kesta");
  ASSERT_NE(key, nullptr);
  struct Expect {
    const char16_t* name;
    uint32_t type;
    RegBytes data;
  };
  const Expect expected[] = {
      {u"", REG_SZ, RegSzBytes(u"Standard")},
      {u"path", REG_SZ, RegSzBytes(u"C:\\kesta\\")},
      {u"Quote", REG_SZ, RegSzBytes(u"say \"hi\"")},
      {u"COUNT", REG_DWORD, RegDwordBytes(42)},
      {u"List", REG_MULTI_SZ, RegMultiSzBytes({u"ab", u"c"})},
      {u"Expand", REG_EXPAND_SZ, RegSzBytes(u"%TMP%")},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(WideToUtf8(e.name));
    const RegValue* v = key->FindValue(e.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Type, e.type);
    EXPECT_EQ(v->Data, e.data);
  }
  EXPECT_EQ(key->FindValue(u"Gone"), nullptr);
  EXPECT_EQ(key->Values.size(), 6u);
  const RegKey* sub = Registry::Find(*hive, u"Software\\Kesta\\Sub");
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(sub->FindValue(u"ä"), nullptr);  // names ignore case beyond ASCII too
  EXPECT_EQ(sub->FindValue(u"ä")->Data, RegSzBytes(u"ü"));
  EXPECT_EQ(Registry::Find(*hive, u"Software\\Kesta\\Removed"), nullptr);
}

TEST_F(RegistryFileTest, ReadsRegedit4FilesInTheAnsiCodePage) {
  // REGEDIT4: Windows-1252 text, hex(2)/hex(7) data as 8-bit characters.
  const std::string text =
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\"Name\"=\"Gr\xF6\xDF" "e\"\r\n"
      "\"Exp\"=hex(2):25,54,4d,50,25,00\r\n\"Multi\"=hex(7):61,00,e4,00,00\r\n";
  WriteFile(HivePath(RootKey::LocalMachine), text);
  auto hive = Registry::Read(RootKey::LocalMachine);
  const RegKey* key = Registry::Find(*hive, u"SOFTWARE\\Old");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->FindValue(u"Name")->Data, RegSzBytes(u"Größe"));
  EXPECT_EQ(key->FindValue(u"Exp")->Data, RegSzBytes(u"%TMP%"));
  EXPECT_EQ(key->FindValue(u"Multi")->Data, RegMultiSzBytes({u"a", u"ä"}));
}

TEST_F(RegistryFileTest, MalformedFilesNameTheLine) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:zz\n", "line 4"},
      {"Windows Registry Editor Version 5.00\n\"x\"=\"1\"\n", "line 2"},
      {"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n", "line 2"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A\n", "line 2"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:1,2,xyz\n", "line 3"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"x=\"1\"\n", "line 3"},
      {"Windows Registry Editor Version 4.00\n", "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(HivePath(RootKey::LocalMachine), c.text);
    try {
      Registry::Read(RootKey::LocalMachine);
      ADD_FAILURE() << "no error";
    } catch (const ERegistryException& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find("HKLM.reg"), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.line), std::string::npos) << msg;
    }
  }
}

// A hive file of blanks only, without a line end after the last of them (a file cut by an editor
// or by `echo -n`), in each of the file's forms, is malformed: a reader and a writer refuse it
// naming line 1, as for a file of blank lines, and never spin on it. Each runs in a child of its
// own that an alarm ends, so that one that never returns fails here instead of stopping the run.
TEST_F(RegistryFileTest, AHiveOfBlanksWithoutAFinalLineEndIsRefusedAtOnce) {
  const std::string cases[] = {" ", "\r\n\t \t", "\xEF\xBB\xBF ", std::string("\xFF\xFE \0", 4)};
  for (const std::string& text : cases) {
    SCOPED_TRACE(qztest::LowerHex(text));
    WriteFile(HivePath(RootKey::LocalMachine), text);
    pid_t children[2] = {-1, -1};  // a reader, a writer, side by side
    for (int write = 0; write < 2; ++write) {
      children[write] = ::fork();
      ASSERT_GE(children[write], 0);
      if (children[write] == 0) {
        ::alarm(10);
        Registry::ClearCache();
        try {
          if (write)
            Registry::Modify(RootKey::LocalMachine, [](RegKey& root) {
              Registry::Create(root, u"SOFTWARE\\W").SetValue({u"v", REG_DWORD, RegDwordBytes(1)});
              return true;
            });
          else
            Registry::Read(RootKey::LocalMachine);
        } catch (const ERegistryException& e) {
          ::_exit(std::string(e.what()).find("line 1") != std::string::npos ? 0 : 2);
        }
        ::_exit(1);
      }
    }
    for (int write = 0; write < 2; ++write) {
      SCOPED_TRACE(write ? "writer" : "reader");
      int status = 0;
      ASSERT_EQ(::waitpid(children[write], &status, 0), children[write]);
      EXPECT_TRUE(WIFEXITED(status)) << "it did not return (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                     << "; SIGALRM is 14)";
      if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: an error not naming line 1";
      }
    }
  }
}

TEST_F(RegistryFileTest, MissingHiveIsEmptyAndChangesOnDiskAreSeen) {
  auto empty = Registry::Read(RootKey::ClassesRoot);
  EXPECT_TRUE(empty->SubKeys.empty());
  EXPECT_TRUE(empty->Values.empty());

  ASSERT_TRUE(Registry::Modify(RootKey::ClassesRoot, [](RegKey& root) {
    Registry::Create(root, u".pdf").SetValue({u"Content Type", REG_SZ, RegSzBytes(u"application/pdf")});
    return true;
  }));
  auto first = Registry::Read(RootKey::ClassesRoot);
  EXPECT_EQ(Registry::Read(RootKey::ClassesRoot), first);  // unchanged file: the cached tree

  // Another program rewrites the file: the next read parses it anew.
  WriteFile(HivePath(RootKey::ClassesRoot),
            "Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\.txt]\n\"Content Type\"=\"text/plain\"\n");
  auto second = Registry::Read(RootKey::ClassesRoot);
  EXPECT_EQ(Registry::Find(*second, u".pdf"), nullptr);
  ASSERT_NE(Registry::Find(*second, u".TXT"), nullptr);

  // A change that reports false writes nothing.
  std::string before = ReadFile(HivePath(RootKey::ClassesRoot));
  EXPECT_FALSE(Registry::Modify(RootKey::ClassesRoot, [](RegKey& root) {
    root.SubKeys.clear();
    return false;
  }));
  EXPECT_EQ(ReadFile(HivePath(RootKey::ClassesRoot)), before);

  // Names the line format cannot hold are refused; the hive stays as it was.
  for (const UnicodeString& bad : {UnicodeString(u"two\nlines"), UnicodeString(u"nul\0x", 5)}) {
    EXPECT_THROW(Registry::Modify(RootKey::ClassesRoot, [&](RegKey& root) {
      Registry::Create(root, u".txt").SetValue({bad, REG_SZ, RegSzBytes(u"v")});
      return true;
    }), ERegistryException);
    EXPECT_THROW(Registry::Modify(RootKey::ClassesRoot, [&](RegKey& root) {
      root.SubKey(bad);
      return true;
    }), ERegistryException);
  }
  EXPECT_EQ(ReadFile(HivePath(RootKey::ClassesRoot)), before);
  EXPECT_EQ(Registry::Read(RootKey::ClassesRoot)->SubKeys.size(), 1u);
}

TEST_F(RegistryFileTest, HiveFoldersFollowTheEnvironment) {
  EXPECT_EQ(HiveFilePath(RootKey::LocalMachine), dir_ + "/HKLM.reg");
  qztest::ScopedEnv noRegistryDir("KESTA_REGISTRY_DIR", nullptr);
  {
    qztest::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(HiveFilePath(RootKey::CurrentUser), "/x/cfg/kesta/registry/HKCU.reg");
    EXPECT_EQ(HiveFilePath(RootKey::LocalMachine), "/etc/kesta/registry/HKLM.reg");
    EXPECT_EQ(HiveFilePath(RootKey::ClassesRoot), "/etc/kesta/registry/HKCR.reg");
  }
  qztest::ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
  {
    qztest::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(HiveFilePath(RootKey::CurrentUser), "/home/someone/.config/kesta/registry/HKCU.reg");
  }
  // Without HOME the user database names the home folder (never "/.config").
  qztest::ScopedEnv noHome("HOME", nullptr);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(HiveFilePath(RootKey::CurrentUser), std::string(pw->pw_dir) + "/.config/kesta/registry/HKCU.reg");
}

TEST_F(RegistryFileTest, AWriteReplacesTheTemporaryFileOfAKilledWriter) {
  // Writers of a hive hold its lock while they write, so their temporary file has one name,
  // ".HKLM.reg.~tmp": a writer killed between writing it and renaming it leaves it behind, and the
  // next write takes the name again (no pile of them, and no listing of the folder to find them).
  // Other names are left alone, and so is a file under that name that a user who may not write
  // the hive put there: the write is refused then, with a message naming it.
  const std::string left = dir_ + "/.HKLM.reg.~tmp";
  WriteFile(left, "Windows Registry Editor Version 5.00\n; a killed writer's\n");
  const std::vector<std::string> kept = {".HKCU.reg.~tmp", ".HKLM.reg.~0a1b2c3d4e5f", "HKLM.reg.tmp4242-17", "HKLM.reg.bak"};
  for (const auto& name : kept) WriteFile(dir_ + "/" + name, "x");
  ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [](RegKey& root) {
    Registry::Create(root, u"SOFTWARE\\x").SetValue({u"v", REG_DWORD, RegDwordBytes(1)});
    return true;
  }));
  EXPECT_FALSE(std::filesystem::exists(left)) << left;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + name)) << name;
  EXPECT_NE(ReadFile(HivePath(RootKey::LocalMachine)).find("\"v\"=dword:00000001"), std::string::npos);
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  const pid_t planter = ::fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    if (!qztest::DropToUser(65534)) ::_exit(3);
    ::_exit(::close(::open(left.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(planter, &status, 0), planter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  try {
    Registry::Modify(RootKey::LocalMachine, [](RegKey& root) {
      Registry::Create(root, u"SOFTWARE\\x").SetValue({u"v", REG_DWORD, RegDwordBytes(2)});
      return true;
    });
    ADD_FAILURE() << "the write went on beside another user's file under its temporary name";
  } catch (const ERegistryException& e) {
    EXPECT_NE(WideToUtf8(e.Message).find(left), std::string::npos) << WideToUtf8(e.Message);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(left.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // left alone
}

TEST_F(RegistryFileTest, SlashIsAnOrdinaryCharacterOfAKeyName) {
  ASSERT_TRUE(Registry::Modify(RootKey::ClassesRoot, [](RegKey& root) {
    Registry::Create(root, u"MIME\\Database\\Content Type\\application/pdf")
        .SetValue({u"Extension", REG_SZ, RegSzBytes(u".pdf")});
    return true;
  }));
  EXPECT_NE(ReadFile(HivePath(RootKey::ClassesRoot)).find("[HKEY_CLASSES_ROOT\\MIME\\Database\\Content Type\\application/pdf]\n"),
            std::string::npos);
  Registry::ClearCache();
  auto hive = Registry::Read(RootKey::ClassesRoot);
  const RegKey* types = Registry::Find(*hive, u"MIME\\Database\\Content Type");
  ASSERT_NE(types, nullptr);
  ASSERT_EQ(types->SubKeys.size(), 1u);
  EXPECT_EQ(types->SubKeys.begin()->second->Name, u"application/pdf");
  EXPECT_NE(Registry::Find(*hive, u"MIME\\Database\\Content Type\\APPLICATION/PDF"), nullptr);
  EXPECT_EQ(Registry::Find(*hive, u"MIME\\Database\\Content Type\\application"), nullptr);
  EXPECT_EQ(SplitKeyPath(u"a/b\\\\c\\"), (std::vector<UnicodeString>{u"a/b", u"c"}));
}

// A file as regedit exports it: UTF-16LE with byte-order mark, CR LF, comments, keys not in
// alphabetical order, a hex value continued over two lines.
const std::string kRegeditExport =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; exported by regedit\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zeta]\r\n"
    "\"Second\"=\"2\"\r\n"
    "; the first value comes second\r\n"
    "\"First\"=dword:00000001\r\n"
    "\"Blob\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,\\\r\n"
    "  18,19\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Alpha]\r\n"
    "@=\"Alpha\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Alpha\\Sub]\r\n"
    "\"x\"=\"y\"\r\n"
    "\r\n";

TEST_F(RegistryFileTest, AWriteChangesOnlyTheLinesOfWhatChanged) {
  using Change = std::function<void(RegKey&)>;
  struct Case {
    const char* what;
    Change change;
    std::string from, to;  // the expected file is the original with `from` replaced by `to`
  };
  auto key = [](RegKey& root, const char16_t* path) -> RegKey& { return *Registry::Find(root, path); };
  const Case cases[] = {
      {"changed value", [&](RegKey& r) { key(r, u"SOFTWARE\\Zeta").SetValue({u"first", REG_DWORD, RegDwordBytes(2)}); },
       "\"First\"=dword:00000001\r\n", "\"First\"=dword:00000002\r\n"},
      {"value changed to its own value", [&](RegKey& r) { key(r, u"SOFTWARE\\Zeta").SetValue({u"Second", REG_SZ, RegSzBytes(u"2")}); },
       "", ""},
      {"new value after the last one of its key",
       [&](RegKey& r) { key(r, u"SOFTWARE\\Zeta").SetValue({u"Third", REG_SZ, RegSzBytes(u"3")}); },
       "  18,19\r\n", "  18,19\r\n\"Third\"=\"3\"\r\n"},
      {"deleted value", [&](RegKey& r) { key(r, u"SOFTWARE\\Zeta").DeleteValue(u"Second"); }, "\"Second\"=\"2\"\r\n", ""},
      {"changed hex value on two lines",
       [&](RegKey& r) { key(r, u"SOFTWARE\\Zeta").SetValue({u"Blob", REG_BINARY, RegBytes{0xAB}}); },
       "\"Blob\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,\\\r\n  18,19\r\n",
       "\"Blob\"=hex:ab\r\n"},
      {"deleted key with its subkey", [&](RegKey& r) { r.FindSubKey(u"SOFTWARE")->DeleteSubKey(u"alpha"); },
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Alpha]\r\n@=\"Alpha\"\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Alpha\\Sub]\r\n\"x\"=\"y\"\r\n\r\n",
       ""},
      {"new key after the key before it",
       [&](RegKey& r) { Registry::Create(r, u"SOFTWARE\\Alpha\\Sub2").SetValue({u"", REG_SZ, RegSzBytes(u"new")}); },
       "\"x\"=\"y\"\r\n\r\n", "\"x\"=\"y\"\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Alpha\\Sub2]\r\n@=\"new\"\r\n\r\n"},
      {"new empty key before the first section", [&](RegKey& r) { Registry::Create(r, u"AAA"); },
       "5.00\r\n\r\n", "5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\AAA]\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(HivePath(RootKey::LocalMachine), Utf16Le(kRegeditExport));
    Registry::ClearCache();
    ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
      c.change(root);
      return true;
    }));
    std::string expected = kRegeditExport;
    if (!c.from.empty()) {
      size_t at = expected.find(c.from);
      ASSERT_NE(at, std::string::npos);
      expected.replace(at, c.from.size(), c.to);
    }
    EXPECT_EQ(ContentBeforeSum(HivePath(RootKey::LocalMachine)), Utf16Le(expected));
  }
}

TEST_F(RegistryFileTest, AWriteKeepsTheEncodingOfTheFile) {
  const std::string utf8Bom = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string before;
    std::u16string value;  // the new text of SOFTWARE\Old "Name"
    std::string after;
  };
  const Case cases[] = {
      {"REGEDIT4 in the ANSI code page",
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\"Name\"=\"x\"\r\n\"Keep\"=\"\xE4\"\r\n", u"Größe",
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\"Name\"=\"Gr\xF6\xDF" "e\"\r\n\"Keep\"=\"\xE4\"\r\n"},
      {"UTF-8 with byte-order mark, no line end at the end",
       utf8Bom + "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n\"Name\"=\"x\"", u"Ω",
       // The checksum line after it needs a line of its own.
       utf8Bom + "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n\"Name\"=\"Ω\"\n"},
      {"UTF-16 big-endian",
       "\xFE\xFF" + WideToUtf16Bytes(u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\"Name\"=\"x\"\r\n", true),
       u"y",
       "\xFE\xFF" + WideToUtf16Bytes(u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\"Name\"=\"y\"\r\n", true)},
      // A file that deletes values itself is written anew, in its encoding and line ends.
      {"file with deletions",
       Utf16Le("Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\"Name\"=\"x\"\r\n\"Gone\"=-\r\n"),
       u"z",
       Utf16Le("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\"Name\"=\"z\"\r\n\r\n")},
      // A REGEDIT4 file cannot hold a text outside the ANSI code page: it becomes a UTF-8 version 5.00 file.
      {"REGEDIT4 and a text without ANSI form",
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\"Name\"=\"x\"\r\n", u"Ω",
       "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n\r\n"
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\"Name\"=\"Ω\"\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(HivePath(RootKey::LocalMachine), c.before);
    Registry::ClearCache();
    ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
      Registry::Find(root, u"SOFTWARE\\Old")->SetValue({u"Name", REG_SZ, RegSzBytes(c.value)});
      return true;
    }));
    EXPECT_EQ(ContentBeforeSum(HivePath(RootKey::LocalMachine)), c.after);
    Registry::ClearCache();
    auto hive = Registry::Read(RootKey::LocalMachine);
    EXPECT_EQ(Registry::Find(*hive, u"SOFTWARE\\Old")->FindValue(u"Name")->Data, RegSzBytes(c.value));
  }
}

TEST_F(RegistryFileTest, DeepKeyPathsAreRefusedNamingTheLine) {
  auto pathOf = [](size_t levels) {
    std::string path = "HKEY_LOCAL_MACHINE";
    for (size_t i = 0; i < levels; ++i) path += "\\k";
    return path;
  };
  struct Case {
    size_t levels;
    bool accepted;
  };
  for (const Case& c : {Case{kMaxKeyDepth, true}, Case{kMaxKeyDepth + 1, false}, Case{300000, false}}) {
    SCOPED_TRACE(c.levels);
    WriteFile(HivePath(RootKey::LocalMachine),
              "Windows Registry Editor Version 5.00\n\n[" + pathOf(c.levels) + "]\n\"v\"=dword:00000001\n");
    Registry::ClearCache();
    if (c.accepted) {
      auto hive = Registry::Read(RootKey::LocalMachine);
      std::u16string path = Utf8ToWide(pathOf(c.levels)).substr(19);
      ASSERT_NE(Registry::Find(*hive, path), nullptr);
      // The deepest tree a file can hold is written back and read again.
      ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
        Registry::Find(root, path)->SetValue({u"w", REG_DWORD, RegDwordBytes(2)});
        return true;
      }));
      Registry::ClearCache();
      EXPECT_NE(Registry::Find(*Registry::Read(RootKey::LocalMachine), path)->FindValue(u"w"), nullptr);
      continue;
    }
    try {
      Registry::Read(RootKey::LocalMachine);
      ADD_FAILURE() << "no error";
    } catch (const ERegistryException& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find("HKLM.reg line 3: key path deeper than 512 levels"), std::string::npos) << msg.substr(0, 200);
    }
  }
  // A program cannot build a deeper path either.
  std::u16string tooDeep;
  for (size_t i = 0; i <= kMaxKeyDepth; ++i) tooDeep += u"k\\";
  RegKey root(u"HKEY_LOCAL_MACHINE");
  EXPECT_THROW(Registry::Create(root, tooDeep), ERegistryException);
  EXPECT_TRUE(root.SubKeys.empty());
}

TEST(RegKeyTree, CopyingAndFreeingAChainOfKeysNeedNoDeepStack) {
  // Far deeper than any call stack could follow one frame per level.
  constexpr size_t kDepth = 300000;
  auto chain = std::make_unique<RegKey>(u"root");
  RegKey* tip = chain.get();
  for (size_t i = 0; i < kDepth; ++i) tip = &tip->SubKey(u"k");
  tip->SetValue({u"leaf", REG_DWORD, RegDwordBytes(7)});
  auto copy = std::make_unique<RegKey>(*chain);
  chain.reset();
  size_t depth = 0;
  const RegKey* k = copy.get();
  while (!k->SubKeys.empty()) {
    k = k->SubKeys.begin()->second.get();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  ASSERT_NE(k->FindValue(u"leaf"), nullptr);
  EXPECT_EQ(k->FindValue(u"leaf")->Data, RegDwordBytes(7));
  copy.reset();
}

TEST_F(RegistryFileTest, TwoProcessesWritingOneHiveLoseNoValue) {
  constexpr int kPerProcess = 60;
  auto writer = [](const char16_t* prefix) {
    for (int i = 0; i < kPerProcess; ++i) {
      UnicodeString name = UnicodeString(prefix) + ToU16(std::to_string(i));
      Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
        Registry::Create(root, u"SOFTWARE\\Race").SetValue({name, REG_DWORD, RegDwordBytes(static_cast<uint32_t>(i))});
        return true;
      });
    }
  };
  Registry::Read(RootKey::LocalMachine);  // both processes start with a cached (empty) hive
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      writer(u"child");
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  writer(u"parent");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto hive = Registry::Read(RootKey::LocalMachine);
  const RegKey* key = Registry::Find(*hive, u"SOFTWARE\\Race");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Values.size(), 2u * kPerProcess);
  for (int i = 0; i < kPerProcess; ++i) {
    EXPECT_NE(key->FindValue(u"child" + ToU16(std::to_string(i))), nullptr) << i;
    EXPECT_NE(key->FindValue(u"parent" + ToU16(std::to_string(i))), nullptr) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Readers of a hive that is written in place.

uint32_t Fnv1a(const RegBytes& data) {
  uint32_t h = 2166136261u;
  for (uint8_t b : data) h = (h ^ b) * 16777619u;
  return h;
}

// One write of the torn-read check: "Data" holds 1 to 64 KiB of random bytes, "Sum" their hash
// and "Serial" the write's number, so that a reader can tell a whole hive from a mixed one.
void WriteChecked(std::mt19937& rng, uint32_t serial) {
  RegBytes data(std::uniform_int_distribution<size_t>(1, 64 << 10)(rng));
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
    RegKey& key = Registry::Create(root, u"SOFTWARE\\Torn");
    key.SetValue({u"Serial", REG_DWORD, RegDwordBytes(serial)});
    key.SetValue({u"Data", REG_BINARY, data});
    key.SetValue({u"Sum", REG_DWORD, RegDwordBytes(Fnv1a(data))});
    return true;
  });
}

// Three reader threads check every read of the hive while a writer process rewrites it `writes`
// times; the writer starts once every reader has read once, and the readers stop when it is
// done. Returns the number of reads that gave a hive that was not whole (a missing key or value, a
// sum that does not match its data), or -1 when the writer failed or a read once it was done did
// not give its last write. A read may be refused while writes keep overlapping it beyond its
// bounded wait: how often depends on scheduling, so that is no fault. Uses no test assertions:
// it also runs in a child process.
int TornReads(int writes, int& reads) {
  std::mt19937 seed(12345);
  WriteChecked(seed, 0);
  int go[2];
  if (::pipe(go) != 0) return -1;
  const pid_t writer = ::fork();
  if (writer < 0) return -1;
  if (writer == 0) {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    try {
      std::mt19937 rng(777);
      for (int i = 1; i <= writes; ++i) WriteChecked(rng, static_cast<uint32_t>(i));
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  std::atomic<int> started{0}, bad{0}, total{0};
  std::atomic<bool> done{false};
  auto reader = [&] {
    bool first = true;
    while (first || !done.load()) {
      bool whole = true;
      try {
        auto hive = Registry::Read(RootKey::LocalMachine);
        const RegKey* key = Registry::Find(*hive, u"SOFTWARE\\Torn");
        const RegValue* data = key ? key->FindValue(u"Data") : nullptr;
        const RegValue* sum = key ? key->FindValue(u"Sum") : nullptr;
        whole = data && sum && sum->Data == RegDwordBytes(Fnv1a(data->Data)) && key->FindValue(u"Serial");
      } catch (const ERegistryException&) {
        // refused: it kept changing while it was read
      } catch (...) {
        whole = false;
      }
      if (!whole) ++bad;
      ++total;
      if (first) ++started;
      first = false;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  while (started.load() < 3) std::this_thread::yield();
  const bool released = ::write(go[1], "g", 1) == 1;
  ::close(go[1]);
  int status = 0;
  while (::waitpid(writer, &status, 0) < 0 && errno == EINTR) {
  }
  done = true;
  for (auto& t : readers) t.join();
  reads = total.load();
  if (!released || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  try {
    auto hive = Registry::Read(RootKey::LocalMachine);
    const RegKey* key = Registry::Find(*hive, u"SOFTWARE\\Torn");
    const RegValue* serial = key ? key->FindValue(u"Serial") : nullptr;
    if (!serial || serial->Data != RegDwordBytes(static_cast<uint32_t>(writes))) return -1;
  } catch (...) {
    return -1;
  }
  return bad.load();
}

// A hive with a second hard link (a backup made with cp -al) is written in place, so that both
// names keep sharing it; readers still see only whole hives.
TEST_F(RegistryFileTest, ReadersOfAHardLinkedHiveWrittenInPlaceSeeWholeFiles) {
  const std::string hive = HivePath(RootKey::LocalMachine), backup = dir_ + "/backup.reg";
  WriteFile(hive, "Windows Registry Editor Version 5.00\n");
  ASSERT_EQ(::link(hive.c_str(), backup.c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(hive.c_str(), &before), 0);
  int reads = 0;
  EXPECT_EQ(TornReads(150, reads), 0) << "of " << reads << " reads";
  struct stat after {};
  ASSERT_EQ(::stat(hive.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // written in place: the link still shares the hive
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(ReadFile(backup), ReadFile(hive));
  Registry::ClearCache();
  const RegValue* serial = Registry::Find(*Registry::Read(RootKey::LocalMachine), u"SOFTWARE\\Torn")->FindValue(u"Serial");
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->Data, RegDwordBytes(150));
}

// Two processes incrementing one counter of a hard-linked hive: each write is in place and keeps
// the file's inode and size (the counter's text has a fixed width), so only the bytes tell a
// writer that the other wrote; no increment is lost.
TEST_F(RegistryFileTest, IncrementsOfAHardLinkedHiveAreNeverLost) {
  constexpr int kPerProcess = 40;
  const std::string hive = HivePath(RootKey::LocalMachine), backup = dir_ + "/backup.reg";
  WriteFile(hive, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Count]\n\"n\"=dword:00000000\n");
  ASSERT_EQ(::link(hive.c_str(), backup.c_str()), 0);
  auto increment = [] {
    for (int i = 0; i < kPerProcess; ++i)
      Registry::Modify(RootKey::LocalMachine, [](RegKey& root) {
        RegKey& key = Registry::Create(root, u"SOFTWARE\\Count");
        const RegBytes& n = key.FindValue(u"n")->Data;
        key.SetValue({u"n", REG_DWORD, RegDwordBytes(static_cast<uint32_t>(n[0] | (n[1] << 8)) + 1)});
        return true;
      });
  };
  Registry::Read(RootKey::LocalMachine);  // both processes start with the hive cached
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      increment();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  increment();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Registry::ClearCache();
  const RegKey* key = Registry::Find(*Registry::Read(RootKey::LocalMachine), u"SOFTWARE\\Count");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->FindValue(u"n")->Data, RegDwordBytes(2 * kPerProcess));
  struct stat a {}, b {};
  ASSERT_EQ(::stat(hive.c_str(), &a), 0);
  ASSERT_EQ(::stat(backup.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// A hive bind-mounted over its name (as a container gets its configuration) cannot be renamed
// over and is written in place too.
TEST_F(RegistryFileTest, ReadersOfABindMountedHiveWrittenInPlaceSeeWholeFiles) {
  const std::string hive = HivePath(RootKey::LocalMachine);
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string source = outside + "/HKLM.reg";
  WriteFile(hive, "the file under the mount\n");
  WriteFile(source, "Windows Registry Editor Version 5.00\n");
  std::string why;
  // In the child: the number of reads that were not whole (at most 100), 101 when the writer
  // failed, 102 when the fixture does not show the fault (a rename over the mount works).
  const std::optional<int> rc = qztest::RunWithBindMounts({{source, hive}}, [&] {
    const std::string probe = dir_ + "/probe";
    WriteFile(probe, "x");
    if (::rename(probe.c_str(), hive.c_str()) == 0 || errno != EBUSY) return 102;
    ::unlink(probe.c_str());
    int reads = 0;
    const int bad = TornReads(100, reads);
    return bad < 0 ? 101 : std::min(bad, 100);
  }, why);
  if (!rc) GTEST_SKIP() << why;
  ASSERT_NE(*rc, 102) << "a rename over the bind mount was not refused with EBUSY";
  ASSERT_NE(*rc, 101) << "the writer failed";
  EXPECT_EQ(*rc, 0) << "reads that were not a whole hive";
  // The writes went into the mounted file; the file under the mount is untouched.
  EXPECT_EQ(ReadFile(hive), "the file under the mount\n");
  RegKey root(u"HKEY_LOCAL_MACHINE");
  ParseRegFile(ReadFile(source), RootKey::LocalMachine, root, source);
  const RegKey* key = Registry::Find(root, u"SOFTWARE\\Torn");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->FindValue(u"Serial")->Data, RegDwordBytes(100));
}

std::string HiveWithValue(const std::string& name, const RegBytes& data) {
  RegKey root(u"HKEY_LOCAL_MACHINE");
  Registry::Create(root, u"SOFTWARE\\W").SetValue({Utf8ToWide(name), REG_BINARY, data});
  return WriteRegFile(root, RootKey::LocalMachine);
}

const RegBytes* ValueIn(const RegKey& root, const char16_t* name) {
  const RegKey* key = Registry::Find(root, u"SOFTWARE\\W");
  const RegValue* value = key ? key->FindValue(name) : nullptr;
  return value ? &value->Data : nullptr;
}

// Every hive written here ends with its checksum line (regedit reads it as a comment), on a
// line of its own even where the file had no line end at its end.
TEST_F(RegistryFileTest, AWrittenHiveEndsWithItsChecksumLine) {
  const std::string hive = HivePath(RootKey::LocalMachine);
  for (const std::string& before : {std::string(), std::string("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\W]\n\"a\"=\"b\"")}) {
    SCOPED_TRACE(before.empty() ? "new hive" : "a hive without a line end at its end");
    if (before.empty()) {
      ::unlink(hive.c_str());
    } else {
      WriteFile(hive, before);
    }
    Registry::ClearCache();
    ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [](RegKey& root) {
      Registry::Create(root, u"SOFTWARE\\W").SetValue({u"c", REG_SZ, RegSzBytes(u"d")});
      return true;
    }));
    const std::string content = ContentBeforeSum(hive);
    ASSERT_NE(content, "(no sum)") << ReadFile(hive);
    if (!before.empty()) {
      EXPECT_EQ(content, before + "\n\"c\"=\"d\"\n");
    }
    // A second write replaces the line, never keeps the old one.
    ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [](RegKey& root) {
      Registry::Create(root, u"SOFTWARE\\W").SetValue({u"e", REG_SZ, RegSzBytes(u"f")});
      return true;
    }));
    const std::string again = ContentBeforeSum(hive);
    EXPECT_EQ(again.find(";kesta-hive-sum"), std::string::npos) << again;
  }
}

// A writer killed in the middle of a write in place (held at its second piece of content, then
// kill -9) leaves the hive file half written: every reader still returns the old or the new
// value, never a mix, and the next writer completes the write. A reader that may not read the
// journal of the write refuses the half-written file instead of returning what it holds; a file
// edited by hand whose checksum line no longer matches, or that keeps the line after the header
// saying that a checksum line ends it, is refused too, and read as it is once both lines are
// removed (as the README tells).
TEST_F(RegistryFileTest, AWriterKilledMidWriteLeavesNoTornHive) {
  const std::string hive = HivePath(RootKey::LocalMachine), backup = dir_ + "/backup.reg";
  // Values written as hex text a little over three characters a byte: each hive is over one piece
  // (1 MiB) of the journal's reads and comparisons, and under two, so that they go piece by piece
  // while each of the many readings of the hive stays short.
  const RegBytes oldData(360 << 10, 0x11), newData(360 << 10, 0x22);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
    Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Big", REG_BINARY, oldData});
    return true;
  }));
  ASSERT_EQ(::link(hive.c_str(), backup.c_str()), 0);
  auto oldOrNew = [&](const RegKey& root) {
    const RegBytes* v = ValueIn(root, u"Big");
    return v ? (*v == oldData ? "old" : *v == newData ? "new" : "torn") : "missing";
  };
  for (const bool journalHidden : {false, true}) {
    SCOPED_TRACE(journalHidden ? "a reader who may not read the journal" : "the journal left by the writer");
    if (journalHidden && ::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
    ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
      Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Big", REG_BINARY, oldData});
      return true;
    }));
    qztest::StoppedWriter writer([&] {
      Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
        Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Big", REG_BINARY, newData});
        return true;
      });
    });
    ASSERT_TRUE(writer.stopped()) << "the write was not in place";
    // While the writer is stopped half-way, readers read at once.
    Registry::ClearCache();
    EXPECT_STRNE(oldOrNew(*Registry::Read(RootKey::LocalMachine)), "torn");
    EXPECT_STRNE(oldOrNew(*Registry::Read(RootKey::LocalMachine)), "missing");
    writer.Kill();
    ASSERT_EQ(ContentBeforeSum(hive), "(no sum)") << "the fixture left a whole file";
    Registry::ClearCache();
    if (journalHidden) {
      ASSERT_EQ(::chmod((dir_ + "/.HKLM.reg.~new").c_str(), 0600), 0);
      const pid_t reader = ::fork();
      ASSERT_GE(reader, 0);
      if (reader == 0) {
        if (!qztest::DropToUser(65534)) ::_exit(3);
        try {
          Registry::Read(RootKey::LocalMachine);
        } catch (const ERegistryException&) {
          ::_exit(0);
        }
        ::_exit(1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(reader, &status, 0), reader);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader took the half-written file";
      // A file edited by hand (once no write is left to complete): a checksum line left behind
      // that no longer matches makes it torn to every reader; without the line it reads as it is.
      ASSERT_EQ(::unlink((dir_ + "/.HKLM.reg.~new").c_str()), 0);
      const std::string edited = HiveWithValue("Big", RegDwordBytes(7));
      ::unlink(backup.c_str());
      WriteFile(hive, edited + ";kesta-hive-sum 12 0badf00d\n");
      Registry::ClearCache();
      EXPECT_THROW(Registry::Read(RootKey::LocalMachine), ERegistryException);
      // Only the checksum line removed: the line after the header still says one ends the file.
      const size_t header = edited.find('\n') + 1;
      WriteFile(hive, edited.substr(0, header) + ";kesta-hive-sum-follows\n" + edited.substr(header));
      Registry::ClearCache();
      EXPECT_THROW(Registry::Read(RootKey::LocalMachine), ERegistryException);
      WriteFile(hive, edited);
      Registry::ClearCache();
      const RegBytes* v = ValueIn(*Registry::Read(RootKey::LocalMachine), u"Big");
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, RegDwordBytes(7));
      continue;
    }
    const std::string seen = oldOrNew(*Registry::Read(RootKey::LocalMachine));
    EXPECT_TRUE(seen == "old" || seen == "new") << seen;
    // The next writer completes the interrupted write before its own change.
    ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
      Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Small", REG_DWORD, RegDwordBytes(1)});
      return true;
    }));
    EXPECT_NE(ContentBeforeSum(hive), "(no sum)");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/.HKLM.reg.~new"));
    Registry::ClearCache();
    EXPECT_STREQ(oldOrNew(*Registry::Read(RootKey::LocalMachine)), "new");
  }
}

// A read refused because it could not settle (a journal beside the hive it may not read, or
// writes that kept overlapping it) says nothing about the file itself: once the cause is gone, the
// same unchanged file is read again, not refused at once as a hand-edited one is.
TEST_F(RegistryFileTest, ARefusalThatCouldNotSettleIsNotRememberedForTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  const std::string hive = HivePath(RootKey::LocalMachine), backup = dir_ + "/backup.reg";
  const std::string journal = dir_ + "/.HKLM.reg.~new";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [](RegKey& root) {
    Registry::Create(root, u"SOFTWARE\\W").SetValue({u"v", REG_DWORD, RegDwordBytes(42)});
    return true;
  }));
  ASSERT_EQ(::link(hive.c_str(), backup.c_str()), 0);  // written in place from now on
  WriteFile(journal, "");                              // root's, which this reader may not read
  ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
  int toReader[2], toTest[2];
  ASSERT_EQ(::pipe(toReader), 0);
  ASSERT_EQ(::pipe(toTest), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // Exit 0 when the first read is refused and the second gives the value; 1 + which went wrong.
    ::close(toReader[1]);
    ::close(toTest[0]);
    if (!qztest::DropToUser(65534)) ::_exit(9);
    Registry::SetRefusalReporter(nullptr);
    int code = 0;
    try {
      Registry::Read(RootKey::LocalMachine);
      code |= 1;
    } catch (const ERegistryException&) {
    }
    char c = 'r';
    if (::write(toTest[1], &c, 1) != 1 || ::read(toReader[0], &c, 1) != 1) ::_exit(9);
    try {
      const RegBytes* v = ValueIn(*Registry::Read(RootKey::LocalMachine), u"v");
      if (!v || *v != RegDwordBytes(42)) code |= 2;
    } catch (const ERegistryException&) {
      code |= 4;
    }
    ::_exit(code);
  }
  ::close(toReader[0]);
  ::close(toTest[1]);
  char c = 0;
  ASSERT_EQ(::read(toTest[0], &c, 1), 1);
  ASSERT_EQ(::unlink(journal.c_str()), 0);  // the writer it belonged to is done
  ASSERT_EQ(::write(toReader[1], "g", 1), 1);
  ::close(toReader[1]);
  ::close(toTest[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "read beside a journal it may not read";
  EXPECT_EQ(WEXITSTATUS(status) & 6, 0) << "the unchanged, whole hive was not read again once the journal was gone";
  EXPECT_NE(WEXITSTATUS(status), 9) << "the fixture failed";
}

// Another user who may only read a hive takes a read lock of every kind on it (record locks of
// the open file description or of the process, on the whole file or a range, and flock): writes
// of a hard-linked hive still succeed, and readers get the stored value.
TEST_F(RegistryFileTest, AnotherUsersReadLockStopsNoWriterAndNoReader) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a lock as another user needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string hive = HivePath(RootKey::LocalMachine), backup = dir_ + "/backup.reg";
  WriteFile(hive, HiveWithValue("v", RegDwordBytes(0)));
  ASSERT_EQ(::chmod(hive.c_str(), 0644), 0);
  ASSERT_EQ(::link(hive.c_str(), backup.c_str()), 0);
  uint32_t n = 0;
  for (const qztest::LockKind kind : qztest::kReadLockKinds) {
    SCOPED_TRACE(qztest::LockKindName(kind));
    qztest::HeldLock held(hive, kind, 65534);
    ASSERT_TRUE(held.ok()) << held.why();
    ++n;
    ASSERT_NO_THROW(Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
      Registry::Create(root, u"SOFTWARE\\W").SetValue({u"v", REG_DWORD, RegDwordBytes(n)});
      return true;
    }));
    Registry::ClearCache();
    const RegBytes* v = ValueIn(*Registry::Read(RootKey::LocalMachine), u"v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, RegDwordBytes(n));
  }
  struct stat a {}, b {};
  ASSERT_EQ(::stat(hive.c_str(), &a), 0);
  ASSERT_EQ(::stat(backup.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // written in place all along
}

// The writers' lock file: nobody who may not write the hive can hold it. The lock file of earlier
// versions ("HKLM.reg.lock"), held by another user, stops nothing (it is no lock any more); a
// lock file under the hive's lock name that another user who may not write the hive owns and
// holds refuses the write with a message naming it (never a write beside it), while readers go on
// reading, until it is removed; a writer of ours stopped while it holds the lock makes the next
// write fail within its bound, while readers go on reading.
TEST_F(RegistryFileTest, NobodyElseCanHoldTheWritersLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "lock files of another user need root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string hive = HivePath(RootKey::LocalMachine), lock = hive + ".lock";
  WriteFile(hive, HiveWithValue("v", RegDwordBytes(1)));
  auto write = [](uint32_t v) {
    return Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
      Registry::Create(root, u"SOFTWARE\\W").SetValue({u"v", REG_DWORD, RegDwordBytes(v)});
      return true;
    });
  };
  {
    SCOPED_TRACE("the lock file of earlier versions, which another user holds");
    WriteFile(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    qztest::HeldLock held(lock, qztest::LockKind::FlockExclusive, 65534);
    ASSERT_TRUE(held.ok()) << held.why();
    EXPECT_NO_THROW(write(2));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/.HKLM.reg.~lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // the hive's writers: root, its owner, alone
    EXPECT_EQ(st.st_uid, 0u);
  }
  {
    SCOPED_TRACE("a lock file another user who may not write the hive owns, locked by that user");
    const std::string ours = dir_ + "/.HKLM.reg.~lock";
    ASSERT_EQ(::chown(ours.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(ours.c_str(), 0644), 0);
    qztest::HeldLock held(ours, qztest::LockKind::FlockExclusive, 65534);
    ASSERT_TRUE(held.ok()) << held.why();
    try {
      write(3);
      ADD_FAILURE() << "the write went on beside another user's lock";
    } catch (const ERegistryException& e) {
      EXPECT_NE(WideToUtf8(e.Message).find(ours), std::string::npos) << WideToUtf8(e.Message);
      EXPECT_NE(WideToUtf8(e.Message).find("65534"), std::string::npos) << WideToUtf8(e.Message);
    }
    struct stat st {};
    ASSERT_EQ(::stat(ours.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);  // left alone
    Registry::ClearCache();
    const RegBytes* v = ValueIn(*Registry::Read(RootKey::LocalMachine), u"v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, RegDwordBytes(2));
    held.Release();
    ASSERT_EQ(::unlink(ours.c_str()), 0);
    EXPECT_NO_THROW(write(3));
  }
  {
    SCOPED_TRACE("a writer of ours stopped while it holds the lock");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      WritersLock lock;
      if (LockWritersOf(hive, 0, lock) != 0) ::_exit(1);
      (void)!::write(ready[1], "K", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    const auto started = std::chrono::steady_clock::now();
    try {
      write(4);
      ADD_FAILURE() << "the write went on while another writer held the lock";
    } catch (const ERegistryException& e) {
      EXPECT_NE(WideToUtf8(e.Message).find("longer than"), std::string::npos) << WideToUtf8(e.Message);
    }
    // The bound is kept (a lower limit only: a busy machine may take longer to notice).
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kRegistryLockWaitMs));
    Registry::ClearCache();
    const RegBytes* v = ValueIn(*Registry::Read(RootKey::LocalMachine), u"v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, RegDwordBytes(3));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_NO_THROW(write(5));  // the lock went with the stopped writer
  }
}

// ---------------------------------------------------------------------------------------------
// A key of many values: found by name ignoring case, in the file's order, in linear time.

TEST_F(RegistryFileTest, AKeyOfAHundredThousandValues) {
  constexpr int kValues = 100000;
  // The file names some values twice, in another case (the later one wins and keeps the first
  // one's place, as regedit does) and deletes a few ("name"=-).
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many]\n";
  for (int i = 0; i < kValues; ++i) text += "\"Value" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\n";
  text += "\"VALUE7\"=\"seven\"\n\"value9\"=-\n\"Größe\"=\"a\"\n\"GRÖSSE\"=\"b\"\n\"GRÖßE\"=\"c\"\n";
  WriteFile(HivePath(RootKey::LocalMachine), text);
  auto hive = Registry::Read(RootKey::LocalMachine);
  const RegKey* key = Registry::Find(*hive, u"SOFTWARE\\Many");
  ASSERT_NE(key, nullptr);
  // "Größe" and "GRÖßE" are one name (beyond ASCII too); "GRÖSSE" is another.
  ASSERT_EQ(key->Values.size(), static_cast<size_t>(kValues) - 1 + 2);
  int i = 0;
  for (const RegValue& v : key->Values) {
    if (i == 9) ++i;  // deleted
    if (i < kValues) {
      ASSERT_EQ(v.Name, u"Value" + ToU16(std::to_string(i))) << i;
    }
    ++i;
  }
  EXPECT_EQ(key->FindValue(u"value7")->Data, RegSzBytes(u"seven"));
  EXPECT_EQ(key->FindValue(u"VALUE99999")->Data, RegDwordBytes(9));
  EXPECT_EQ(key->FindValue(u"Value9"), nullptr);
  EXPECT_EQ(key->FindValue(u"größe")->Data, RegSzBytes(u"c"));
  EXPECT_EQ(key->FindValue(u"grösse")->Data, RegSzBytes(u"b"));

  // Every value written again, and as many new ones, in one write; then one value deleted.
  ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
    RegKey& k = Registry::Create(root, u"SOFTWARE\\Many");
    for (int n = 0; n < kValues; ++n) k.SetValue({u"VALUE" + ToU16(std::to_string(n)), REG_DWORD, RegDwordBytes(n)});
    for (int n = 0; n < kValues; ++n) k.SetValue({u"New" + ToU16(std::to_string(n)), REG_DWORD, RegDwordBytes(n)});
    return k.DeleteValue(u"value500");
  }));
  Registry::ClearCache();
  hive = Registry::Read(RootKey::LocalMachine);
  key = Registry::Find(*hive, u"SOFTWARE\\Many");
  ASSERT_NE(key, nullptr);
  // Value9 came back (named as written now, after the others), value500 went.
  EXPECT_EQ(key->Values.size(), static_cast<size_t>(2 * kValues) + 1);
  EXPECT_EQ(key->FindValue(u"value9")->Name, u"VALUE9");
  EXPECT_EQ(key->FindValue(u"value7")->Data, RegDwordBytes(7));
  EXPECT_EQ(key->FindValue(u"Value500"), nullptr);
  EXPECT_EQ(key->FindValue(u"new99999")->Data, RegDwordBytes(99999));
  // Names keep the case they were created with; new values follow the old ones.
  auto it = key->Values.begin();
  EXPECT_EQ(it->Name, u"Value0");
  EXPECT_EQ(std::next(it, 9)->Name, u"Value10");
  EXPECT_EQ(std::prev(key->Values.end())->Name, u"New99999");
}

}  // namespace

namespace {

// A hive that is a FIFO (put under the name by anyone who may write the folder) is refused at
// once by readers and writers, never waited on.
TEST_F(RegistryFileTest, AHiveThatIsAFifoIsRefusedAtOnce) {
  const std::string hive = HiveFilePath(RootKey::LocalMachine);
  ASSERT_EQ(::mkfifo(hive.c_str(), 0644), 0);
  EXPECT_THROW(Registry::Read(RootKey::LocalMachine), ERegistryException);
  EXPECT_THROW(Registry::Modify(RootKey::LocalMachine, [](RegKey& root) {
                 Registry::Create(root, u"SOFTWARE\\W").SetValue({u"v", REG_DWORD, RegDwordBytes(1)});
                 return true;
               }),
               ERegistryException);
  struct stat st {};
  ASSERT_EQ(::lstat(hive.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Eight processes incrementing one counter of a hard-linked hive at once: every increment waits
// its turn within the bound (none gives up) and none is lost.
TEST_F(RegistryFileTest, EightWritersAtOnceGiveUpNoUpdate) {
  constexpr int kProcesses = 8, kEach = 60;
  const std::string hive = HivePath(RootKey::LocalMachine), backup = dir_ + "/backup.reg";
  WriteFile(hive, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Count]\n\"n\"=dword:00000000\n");
  ASSERT_EQ(::link(hive.c_str(), backup.c_str()), 0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(3);  // released together when the pipe closes
      int gaveUp = 0;
      for (int i = 0; i < kEach; ++i) {
        try {
          Registry::Modify(RootKey::LocalMachine, [](RegKey& root) {
            RegKey& key = Registry::Create(root, u"SOFTWARE\\Count");
            const RegBytes& n = key.FindValue(u"n")->Data;
            key.SetValue({u"n", REG_DWORD, RegDwordBytes(static_cast<uint32_t>(n[0] | (n[1] << 8)) + 1)});
            return true;
          });
        } catch (...) {
          ++gaveUp;
        }
      }
      ::_exit(std::min(gaveUp, 100));
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  int gaveUp = 0;
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    gaveUp += WEXITSTATUS(status);
  }
  EXPECT_EQ(gaveUp, 0);
  Registry::ClearCache();
  const RegKey* key = Registry::Find(*Registry::Read(RootKey::LocalMachine), u"SOFTWARE\\Count");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->FindValue(u"n")->Data, RegDwordBytes(kProcesses * kEach - gaveUp));
}

}  // namespace

namespace {

// Links the hive file into a second folder, kills `change` made through the hive's own folder (a
// write in place) at its second piece, then uses the second name, where no journal is seen: a
// read, a write of `later`, and a read again. Each read must refuse or give a whole state:
// `state` names what a read found, and `torn` is the name of a torn one.
void KillAWriteThenUseTheOtherName(const std::string& hive, const std::string& other,
                                   const std::function<void(RegKey&)>& change, const std::function<void(RegKey&)>& later,
                                   const std::function<const char*(const RegKey&)>& state, const char* torn) {
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(::link(hive.c_str(), (other + "/" + std::filesystem::path(hive).filename().string()).c_str()), 0);
  Registry::ClearCache();
  {
    qztest::StoppedWriter writer([&] {
      Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
        change(root);
        return true;
      });
    });
    ASSERT_TRUE(writer.stopped()) << "the write was not in place";
    writer.Kill();
  }
  ASSERT_EQ(ContentBeforeSum(hive), "(no sum)") << "the fixture left a whole file";
  qztest::ScopedEnv throughLink("KESTA_REGISTRY_DIR", other);
  Registry::ClearCache();
  try {
    EXPECT_STRNE(state(*Registry::Read(RootKey::LocalMachine)), torn) << "a torn hive read as valid";
  } catch (const ERegistryException&) {
  }
  Registry::ClearCache();
  try {
    Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
      later(root);
      return true;
    });
  } catch (const ERegistryException&) {
  }
  Registry::ClearCache();
  try {
    EXPECT_STRNE(state(*Registry::Read(RootKey::LocalMachine)), torn) << "the torn hive was written back";
  } catch (const ERegistryException&) {
  }
}

// A writer that makes the hive grow (a small hive, then a value of 2 MiB) killed half-way leaves
// a file that holds the first pieces of the new content and nothing of the old one: no checksum
// line at its end at all. A reader through a second hard link in another folder (where no
// journal is seen) must still refuse it, or return a whole state; and a write through that name
// must not store the torn value again under a fresh checksum line. The line after the header,
// which says that a checksum line ends the file, tells it from a hive edited by hand.
TEST_F(RegistryFileTest, AHiveTornWhileItGrewIsRefusedThroughASecondHardLink) {
  const RegBytes newData(2 << 20, 0x22);
  ASSERT_TRUE(Registry::Modify(RootKey::LocalMachine, [&](RegKey& root) {
    Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Small", REG_DWORD, RegDwordBytes(1)});
    return true;
  }));
  KillAWriteThenUseTheOtherName(
      HivePath(RootKey::LocalMachine), dir_ + "/other",
      [&](RegKey& root) { Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Big", REG_BINARY, newData}); },
      [](RegKey& root) { Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Small", REG_DWORD, RegDwordBytes(2)}); },
      [&](const RegKey& root) {
        const RegBytes* v = ValueIn(root, u"Big");
        return v ? (*v == newData ? "new" : "torn") : "missing";
      },
      "torn");
}

// A hive edited by hand (no checksum line) whose header line ends far into the file (a long run
// of blank lines before it, the first ended by CR LF, the others by LF: a write gives them all the
// file's CR LF) gets its first write in place, through a second hard link, killed at its second
// piece of 64 KiB: had the write kept those blank lines, the file would hold the new blank lines
// and header, the first byte of the line after the header, and the old file's bytes from there on
// (a blank run before its last section). A reader through the other name must not take that for
// a hand edit: it returns the old or the new hive, or refuses; and no writer through that name
// writes the mix back.
TEST_F(RegistryFileTest, AHiveWithALongPreambleTornInItsFirstWriteIsRefusedThroughASecondHardLink) {
  const std::string hive = HivePath(RootKey::LocalMachine);
  const std::string header = "Windows Registry Editor Version 5.00";
  // Written as it was, the header line would end 2 bytes before the first piece's end: 2 + 2 * blanks + 38.
  const size_t blanks = (65536 - 2 - 2 - header.size() - 2) / 2;
  WriteFile(hive, "\r\n" + std::string(blanks, '\n') + header + "\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\W]\n" +
                      "\"Small\"=dword:00000001\n" + std::string(40000, '\n') +
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept]\n\"v\"=\"y\"\n");
  KillAWriteThenUseTheOtherName(
      hive, dir_ + "/other",
      [](RegKey& root) { Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Small", REG_DWORD, RegDwordBytes(2)}); },
      [](RegKey& root) { Registry::Create(root, u"SOFTWARE\\Other").SetValue({u"x", REG_DWORD, RegDwordBytes(3)}); },
      [](const RegKey& root) {
        const RegBytes* v = ValueIn(root, u"Small");
        return !v ? "missing" : *v == RegDwordBytes(1) ? "old" : *v == RegDwordBytes(2) ? "new" : "torn";
      },
      "missing");
}

}  // namespace
