// TqzFiles zip archives against real tools: archives written here pass "unzip -t" and Python's
// zipfile (names, CRC, content); archives made by zip (store, deflate) and by Python (bzip2) are
// read; hostile names, links in the target and zip bombs are refused with nothing written
// outside the target folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CodePage.h"
#include "Exceptions.h"
#include "StringList.h"
#include "TestSupport.h"
#include "Zip.h"
#include "qzFiles.h"

namespace {

using platform::Utf8ToWide;
using platform::WideToUtf8;
using qztest::ReadFile;
using qztest::WriteFile;

using qztest::W;

std::vector<std::string> Items(const TStrings& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(WideToUtf8(list.Get(i)));
  return out;
}

std::string Listing(const std::string& dir) { return qztest::RunProcess({"find", dir}).Out; }

// Python: every item as "name crc-ok size" and the content of each, after zipfile's own test.
std::string PythonView(const std::string& zipPath) {
  return qztest::RunPython(
      "import sys,zipfile,zlib\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "  d=z.read(i)\n"
      "  print(i.filename, zlib.crc32(d)==i.CRC, len(d), i.compress_type)\n",
      {zipPath});
}

// Writes an archive with Python: items given as name=content pairs, in the given method.
void PythonZip(const std::string& zipPath, const std::string& method, const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<std::string> args = {zipPath, method};
  for (const auto& [name, content] : items) {
    args.push_back(name);
    args.push_back(content);
  }
  qztest::RunPython(
      "import sys,zipfile\n"
      "m={'store':zipfile.ZIP_STORED,'deflate':zipfile.ZIP_DEFLATED,'bzip2':zipfile.ZIP_BZIP2}[sys.argv[2]]\n"
      "with zipfile.ZipFile(sys.argv[1],'w',m) as z:\n"
      "  a=sys.argv[3:]\n"
      "  for n,c in zip(a[0::2],a[1::2]):\n"
      "    z.writestr(zipfile.ZipInfo(n) if n.endswith('/') else n, c.encode() if not c.startswith('zeros:') else bytes(int(c[6:])), compress_type=m)\n",
      args);
}

// Writes a zip64 archive by hand with one deflated item of `size` zero bytes (a multiple of
// 1 MiB), whose data is built from one compressed MiB repeated, so that even a 10 GiB item takes
// a moment. `crc` false writes 0 as its CRC (it is only checked after all the data is read).
// Python's zipfile checks the structure: it must list the item with its size.
void ZerosZip64(const std::string& zipPath, uint64_t size, bool crc) {
  const std::string out = qztest::RunPython(
      "import sys,struct,zlib,zipfile\n"
      "p,size,withcrc=sys.argv[1],int(sys.argv[2]),sys.argv[3]=='1'\n"
      "mib=1<<20\n"
      "c=zlib.compressobj(9,zlib.DEFLATED,-15)\n"
      "piece=c.compress(bytes(mib))+c.flush(zlib.Z_FULL_FLUSH)\n"
      "assert c.compress(bytes(mib))+c.flush(zlib.Z_FULL_FLUSH)==piece\n"
      "data=piece*(size//mib)+c.flush()\n"
      "crc=0\n"
      "if withcrc:\n"
      "  for _ in range(size//mib): crc=zlib.crc32(bytes(mib),crc)\n"
      "n=b'zeros.bin'\n"
      "ex=struct.pack('<HHQQ',1,16,size,len(data))\n"
      "local=struct.pack('<IHHHHHIIIHH',0x04034b50,45,0,8,0,0x21,crc,0xFFFFFFFF,0xFFFFFFFF,len(n),len(ex))+n+ex\n"
      "cen=struct.pack('<IHHHHHHIIIHHHHHII',0x02014b50,45,45,0,8,0,0x21,crc,0xFFFFFFFF,0xFFFFFFFF,len(n),len(ex),0,0,0,0,0)+n+ex\n"
      "cdoff=len(local)+len(data)\n"
      "e64=struct.pack('<IQHHIIQQQQ',0x06064b50,44,45,45,0,0,1,1,len(cen),cdoff)\n"
      "loc=struct.pack('<IIQI',0x07064b50,0,cdoff+len(cen),1)\n"
      "end=struct.pack('<IHHHHIIH',0x06054b50,0,0,1,1,len(cen),cdoff,0)\n"
      "open(p,'wb').write(local+data+cen+e64+loc+end)\n"
      "print(zipfile.ZipFile(p).infolist()[0].file_size)\n",
      {zipPath, std::to_string(size), crc ? "1" : "0"});
  ASSERT_EQ(out, std::to_string(size) + "\n");
}

// Sets the uncompressed size of the first item in its local header and in the central directory.
void PatchDeclaredSize(const std::string& zipPath, uint32_t size) {
  qztest::RunPython(
      "import sys,struct\n"
      "b=bytearray(open(sys.argv[1],'rb').read())\n"
      "b[22:26]=struct.pack('<I',int(sys.argv[2]))\n"
      "c=b.find(b'PK\\x01\\x02'); b[c+24:c+28]=struct.pack('<I',int(sys.argv[2]))\n"
      "open(sys.argv[1],'wb').write(b)\n",
      {zipPath, std::to_string(size)});
}

// The message ZipArchive::Read raises for the first item, or "no exception".
std::string ReadError(const std::string& zipPath) {
  platform::ZipArchive zip(zipPath, platform::ZipArchive::Mode::Read);
  uint64_t total = 0;
  return qztest::ExceptionText([&] { zip.Read(0, [](const char*, size_t) {}, total); });
}

// Each write goes to a new archive beside the old one, renamed over it when complete: also beside
// an archive whose name is as long as a file name can be. The archive keeps its mode.
TEST(qzFilesZip, WrittenArchivesPassUnzipAndPython) {
  for (const std::string& leaf : {std::string("out.zip"), std::string(251, 'z') + ".zip"}) {
    SCOPED_TRACE("an archive name of " + std::to_string(leaf.size()) + " bytes");
    qztest::TempDir tmp;
    const std::string t = tmp.Path() + "/";
    std::mt19937_64 rng(7);
    const std::string binary = qztest::RandomBytes(rng, 200000);
    WriteFile(t + "a.txt", "alpha");
    WriteFile(t + "b.bin", binary);
    WriteFile(t + "\xc3\xbc.txt", "umlaut");
    const std::string zip = t + leaf;
    EXPECT_TRUE(TqzFiles::AddFileToZip(W(t + "a.txt"), W(zip)));
    ASSERT_EQ(::chmod(zip.c_str(), 0640), 0);
    EXPECT_TRUE(TqzFiles::AddFileToZip(W(t + "gone/data.xml"), W(zip), "<x/>"));  // from memory
    EXPECT_TRUE(TqzFiles::AddFileToZip(W(t + "a.txt"), W(zip), "replaced"));     // same name: replaced
    TStringList files;
    files.Add(W(t + "b.bin"));
    files.Add(W(t + "\xc3\xbc.txt"));
    EXPECT_TRUE(TqzFiles::AddFilesToZip(files, W(zip)));
    const auto test = qztest::RunProcess({"unzip", "-t", zip});
    EXPECT_EQ(test.ExitCode, 0) << test.Out << test.Err;
    EXPECT_EQ(PythonView(zip), "a.txt True 8 8\ndata.xml True 4 8\nb.bin True 200000 8\n\xc3\xbc.txt True 6 8\n");
    EXPECT_EQ(qztest::RunProcess({"unzip", "-p", zip, "b.bin"}).Out, binary);
    struct stat st {};
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Failures leave the archive as it was.
    const std::string before = ReadFile(zip);
    EXPECT_FALSE(TqzFiles::AddFileToZip(W(t + "missing.txt"), W(zip)));
    EXPECT_FALSE(TqzFiles::AddFileToZip(W(t + "missing.txt"), W(zip), " \t "));
    TStringList withMissing;
    withMissing.Add(W(t + "a.txt"));
    withMissing.Add(W(t + "missing.txt"));
    EXPECT_FALSE(TqzFiles::AddFilesToZip(withMissing, W(zip)));
    EXPECT_EQ(ReadFile(zip), before);
    EXPECT_EQ(qztest::RunProcess({"ls", "-A", tmp.Path()}, "", {"LC_ALL=C"}).Out, "a.txt\nb.bin\n" + leaf + "\n\xc3\xbc.txt\n");
  }
}

TEST(qzFilesZip, ReadsArchivesOfZipAndPython) {
  qztest::TempDir tmp;
  const std::string t = tmp.Path() + "/";
  ::mkdir((t + "src").c_str(), 0755);
  ::mkdir((t + "src/sub").c_str(), 0755);
  WriteFile(t + "src/sub/a.txt", "in the sub-folder");
  WriteFile(t + "src/top.txt", std::string(50000, 't'));
  struct Archive {
    std::string name;
    std::vector<std::string> make;  // a command, or empty for Python's bzip2
    bool firstIsFile;               // else the first item is the folder "sub/"
  };
  const Archive archives[] = {{"store.zip", {"zip", "-0", "-r", t + "store.zip", "sub/a.txt", "top.txt"}, true},
                              {"deflate.zip", {"zip", "-9", "-r", t + "deflate.zip", "sub", "top.txt"}, false},
                              {"bzip2.zip", {}, false}};
  for (const Archive& a : archives) {
    SCOPED_TRACE(a.name);
    if (a.make.empty()) {
      PythonZip(t + a.name, "bzip2", {{"sub/", ""}, {"sub/a.txt", "in the sub-folder"}, {"top.txt", std::string(50000, 't')}});
    } else {
      const std::string cmd = "cd " + t + "src && " + [&] {
        std::string s;
        for (const auto& part : a.make) s += "'" + part + "' ";
        return s;
      }();
      ASSERT_EQ(qztest::RunProcess({"sh", "-c", cmd}).ExitCode, 0);
    }
    const std::string out = t + "out-" + a.name + "/";
    ::mkdir(out.c_str(), 0755);
    ::mkdir((out + "sub").c_str(), 0755);
    WriteFile(out + "sub/a.txt", "was here");  // never overwritten: the next free name instead
    WriteFile(out + "top.txt", "hidden twin");
    ::rename((out + "top.txt").c_str(), (out + ".top.txt").c_str());
    std::unique_ptr<TStringList> content;
    ASSERT_TRUE(TqzFiles::GetFilesFromZip(W(t + a.name), W(out), content));
    ASSERT_TRUE(content);
    EXPECT_EQ(Items(*content), (std::vector<std::string>{out + "sub/a-2.txt", out + "top.txt"}));
    EXPECT_EQ(ReadFile(out + "sub/a.txt"), "was here");
    EXPECT_EQ(ReadFile(out + "sub/a-2.txt"), "in the sub-folder");
    EXPECT_EQ(ReadFile(out + "top.txt"), std::string(50000, 't'));
    // The first item alone, replacing an existing file; a folder item is no file to extract.
    WriteFile(t + "first.txt", "old");
    EXPECT_EQ(TqzFiles::GetFileFromZip(W(t + "first.txt"), W(t + a.name)), a.firstIsFile);
    EXPECT_EQ(ReadFile(t + "first.txt"), a.firstIsFile ? "in the sub-folder" : "old");
  }
  // Into a folder that does not exist yet, with a caller's list that is cleared first.
  TStringList list;
  list.Add(u"stale");
  EXPECT_TRUE(TqzFiles::GetFilesFromZip(W(t + "deflate.zip"), W(t + "new/deeper"), list));
  EXPECT_EQ(Items(list), (std::vector<std::string>{t + "new/deeper/sub/a.txt", t + "new/deeper/top.txt"}));
  // Not an archive.
  WriteFile(t + "plain.zip", "no zip");
  EXPECT_FALSE(TqzFiles::GetFilesFromZip(W(t + "plain.zip"), W(t + "x"), list));
  EXPECT_FALSE(TqzFiles::GetFileFromZip(W(t + "y.txt"), W(t + "plain.zip")));
  EXPECT_FALSE(TqzFiles::GetFileFromZip(W(t + "y.txt"), W(t + "missing.zip")));
}

// Items of one name take the next free numbered names in archive order, around names taken
// before; the same name in another folder, and another name, count on their own.
TEST(qzFilesZip, ItemsOfOneNameTakeTheNextFreeNames) {
  qztest::TempDir tmp;
  const std::string t = tmp.Path() + "/";
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 1; i <= 6; ++i) {
    items.push_back({"a.txt", "a" + std::to_string(i)});
    if (i % 2) items.push_back({"sub/a.txt", "s" + std::to_string(i)});
    if (i == 3) items.push_back({"noext", "n"});
  }
  items.push_back({"noext", "n2"});
  // zipfile warns about the duplicate names; it writes them all.
  PythonZip(t + "dups.zip", "deflate", items);
  const std::string out = t + "out/";
  ::mkdir(out.c_str(), 0755);
  ::mkdir((out + "sub").c_str(), 0755);
  WriteFile(out + "a-3.txt", "taken before");
  ::symlink("nowhere", (out + "a-5.txt").c_str());  // a dangling link takes its name too
  ::mkdir((out + "sub/a.txt").c_str(), 0755);       // so does a folder
  TStringList list;
  ASSERT_TRUE(TqzFiles::GetFilesFromZip(W(t + "dups.zip"), W(out), list));
  const std::vector<std::string> expected = {
      out + "a.txt",       out + "sub/a-2.txt", out + "a-2.txt", out + "a-4.txt", out + "sub/a-3.txt",
      out + "noext",       out + "a-6.txt",     out + "a-7.txt", out + "sub/a-4.txt", out + "a-8.txt",
      out + "noext-2"};
  EXPECT_EQ(Items(list), expected);
  const char* contents[] = {"a1", "s1", "a2", "a3", "s3", "n", "a4", "a5", "s5", "a6", "n2"};
  for (size_t i = 0; i < expected.size() && i < std::size(contents); ++i) EXPECT_EQ(ReadFile(expected[i]), contents[i]) << expected[i];
  EXPECT_EQ(ReadFile(out + "a-3.txt"), "taken before");
  // The numbering is the one GetFreeFileName gives for the next item of that name.
  EXPECT_EQ(WideToUtf8(TqzFiles::GetFreeFileName(W(out + "a.txt"))), out + "a-9.txt");
}

TEST(qzFilesZip, HostileNamesAndLinksAreRefused) {
  qztest::TempDir tmp;
  const std::string t = tmp.Path() + "/";
  ::mkdir((t + "outside").c_str(), 0755);
  const std::string names[] = {"../evil.txt", "/tmp/evil-absolute.txt", "C:evil.txt", "c:/evil.txt",
                               "sub/../../evil.txt", "sub\\..\\..\\evil.txt", "link/evil.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string target = t + "target/";
    qztest::RunProcess({"rm", "-rf", target});
    ::mkdir(target.c_str(), 0755);
    ::symlink((t + "outside").c_str(), (target + "link").c_str());
    const std::string zip = t + "hostile.zip";
    PythonZip(zip, "deflate", {{"fine.txt", "fine"}, {name, "evil"}});
    const std::string before = Listing(tmp.Path());
    TStringList list;
    EXPECT_FALSE(TqzFiles::GetFilesFromZip(W(zip), W(target), list));
    // The harmless item before it stays and stays listed; nothing else was written anywhere.
    EXPECT_EQ(Items(list), (std::vector<std::string>{target + "fine.txt"}));
    ::unlink((target + "fine.txt").c_str());
    EXPECT_EQ(Listing(tmp.Path()), before);
    EXPECT_EQ(::access("/tmp/evil-absolute.txt", F_OK), -1);
  }
}

// Ordinary files compress far beyond 100:1 (zeros, repetitive logs); such archives, those written
// here included, extract whole. The size caps, not a ratio, stop bombs.
TEST(qzFilesZip, HighlyCompressedOrdinaryItemsExtract) {
  qztest::TempDir tmp;
  const std::string t = tmp.Path() + "/";
  const std::string zeros(50 << 20, '\0');
  std::string log;
  while (log.size() < (20 << 20)) log += "2026-12-11 17:23:43 INFO export finished, 0 documents waiting\n";
  WriteFile(t + "zeros.bin", zeros);
  WriteFile(t + "export.log", log);
  struct Case {
    const char* Name;
    std::function<void(const std::string& zip)> Make;
    const std::string* Content;
  };
  const Case cases[] = {
      {"zip -9 of 50 MiB of zeros",
       [&](const std::string& zip) {
         ASSERT_EQ(qztest::RunProcess({"sh", "-c", "cd '" + t + "' && zip -q -9 '" + zip + "' zeros.bin"}).ExitCode, 0);
       },
       &zeros},
      {"AddFileToZip of 50 MiB of zeros",
       [&](const std::string& zip) { ASSERT_TRUE(TqzFiles::AddFileToZip(W(t + "zeros.bin"), W(zip))); }, &zeros},
      {"AddFilesToZip of a repetitive log",
       [&](const std::string& zip) {
         TStringList files;
         files.Add(W(t + "export.log"));
         ASSERT_TRUE(TqzFiles::AddFilesToZip(files, W(zip)));
       },
       &log},
      {"bzip2 by Python of 50 MiB of zeros",
       [&](const std::string& zip) { PythonZip(zip, "bzip2", {{"zeros.bin", "zeros:52428800"}}); }, &zeros},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string zip = t + "a" + std::to_string(++n) + ".zip";
    c.Make(zip);
    const std::string name = c.Content == &log ? "export.log" : "zeros.bin";
    const auto listing = qztest::RunProcess({"unzip", "-v", zip});
    ASSERT_EQ(listing.ExitCode, 0) << listing.Err;
    const std::string out = t + "out" + std::to_string(n) + "/";
    TStringList list;
    ASSERT_TRUE(TqzFiles::GetFilesFromZip(W(zip), W(out), list)) << listing.Out;
    EXPECT_EQ(Items(list), std::vector<std::string>{out + name});
    EXPECT_TRUE(ReadFile(out + name) == *c.Content);
    ASSERT_TRUE(TqzFiles::GetFileFromZip(W(t + "first.bin"), W(zip)));
    EXPECT_TRUE(ReadFile(t + "first.bin") == *c.Content);
  }
  // A hand-made zip64 archive of the kind the bomb below is: small, it extracts.
  ZerosZip64(t + "zip64.zip", 8 << 20, true);
  TStringList list;
  ASSERT_TRUE(TqzFiles::GetFilesFromZip(W(t + "zip64.zip"), W(t + "out64"), list));
  EXPECT_TRUE(ReadFile(t + "out64/zeros.bin") == std::string(8 << 20, '\0'));
}

TEST(qzFilesZip, BombsAndUnreadableMethodsFailCleanly) {
  qztest::TempDir tmp;
  const std::string t = tmp.Path() + "/";
  // A 10 GiB item (about 10 MB compressed) is refused from its declared size.
  ZerosZip64(t + "bomb10g.zip", uint64_t{10} << 30, false);
  EXPECT_NE(ReadError(t + "bomb10g.zip").find("larger than the extraction limit of 1073741824 bytes"), std::string::npos)
      << ReadError(t + "bomb10g.zip");
  TStringList list;
  EXPECT_FALSE(TqzFiles::GetFilesFromZip(W(t + "bomb10g.zip"), W(t + "out"), list));
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(TqzFiles::GetFileFromZip(W(t + "out/first.bin"), W(t + "bomb10g.zip")));
  EXPECT_EQ(Listing(t + "out"), t + "out\n");

  // Entries that lie about their size: the data is stopped at the first byte beyond the declared
  // size, and a shortfall is found at the end. Nothing stays behind.
  PythonZip(t + "bomb.zip", "deflate", {{"zeros.bin", "zeros:30000000"}});
  struct Lie {
    uint32_t Declared;
    std::string Message;
  };
  const Lie lies[] = {{1000, "holds more than the 1000 bytes its entry declares"},
                      {29999999, "holds more than the 29999999 bytes its entry declares"},
                      {30000001, "holds 30000000 bytes instead of 30000001"}};
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.Declared);
    const std::string zip = t + "lie" + std::to_string(lie.Declared) + ".zip";
    WriteFile(zip, ReadFile(t + "bomb.zip"));
    PatchDeclaredSize(zip, lie.Declared);
    EXPECT_NE(ReadError(zip).find(lie.Message), std::string::npos) << ReadError(zip);
    EXPECT_FALSE(TqzFiles::GetFilesFromZip(W(zip), W(t + "out"), list));
    EXPECT_FALSE(TqzFiles::GetFileFromZip(W(t + "out/first.bin"), W(zip)));
    EXPECT_EQ(Listing(t + "out"), t + "out\n");
  }
  // Lower size caps.
  const platform::ZipLimits saved = platform::GetZipLimits();
  platform::ZipLimits small = saved;
  small.MaxItemSize = 10000000;
  platform::SetZipLimits(small);
  EXPECT_FALSE(TqzFiles::GetFilesFromZip(W(t + "bomb.zip"), W(t + "out"), list));
  small.MaxItemSize = saved.MaxItemSize;
  small.MaxTotalSize = 1000;
  platform::SetZipLimits(small);
  PythonZip(t + "two.zip", "store", {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
  EXPECT_FALSE(TqzFiles::GetFilesFromZip(W(t + "two.zip"), W(t + "out2"), list));
  EXPECT_EQ(Items(list), (std::vector<std::string>{t + "out2/a"}));
  platform::SetZipLimits(saved);
  EXPECT_EQ(Listing(t + "out"), t + "out\n");

  // An item in a method libzip cannot read (PPMd, 98: patched into a stored archive).
  PythonZip(t + "ppmd.zip", "store", {{"a.txt", "abc"}});
  qztest::RunPython(
      "import sys,struct\n"
      "b=bytearray(open(sys.argv[1],'rb').read())\n"
      "b[8:10]=struct.pack('<H',98)\n"
      "c=b.find(b'PK\\x01\\x02'); b[c+10:c+12]=struct.pack('<H',98)\n"
      "open(sys.argv[1],'wb').write(b)\n",
      {t + "ppmd.zip"});
  platform::ZipArchive zip(t + "ppmd.zip", platform::ZipArchive::Mode::Read);
  uint64_t total = 0;
  try {
    zip.Read(0, [](const char*, size_t) {}, total);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(WideToUtf8(e.Message).find("compression method PPMd (98) is not supported"), std::string::npos)
        << WideToUtf8(e.Message);
  }
  EXPECT_FALSE(TqzFiles::GetFileFromZip(W(t + "ppmd.txt"), W(t + "ppmd.zip")));
  EXPECT_EQ(::access((t + "ppmd.txt").c_str(), F_OK), -1);
}

}  // namespace
