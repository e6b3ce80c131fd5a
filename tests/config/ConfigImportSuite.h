// Tree deletion with backup files, rename, search, in-store backups, locale settings and the
// package import, run on SQLite (qzConfigManagerImport_test.cpp) and on a private MariaDB server
// (qzConfigManagerImport_integration_test.cpp). Archives are made with zip (bzip2 items with
// `zip -Z bzip2`) and Python's zipfile; the store's rows are read back with the database's client.
#pragma once

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <tuple>

#include "Clock.h"
#include "ConfigListsSuite.h"
#include "TextFile.h"
#include "qzBase64.h"
#include "qzKesta.h"
#include "qzTools.h"

namespace config_import {

using namespace config_lists;

// The rows at and below a path (as Rows shows them).
template <class Backend>
std::vector<std::string> RowsBelow(const Backend& b, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& row : Rows(b)) {
    if (row == path || row.rfind(path + "/", 0) == 0 || row.rfind(path + ":", 0) == 0) out.push_back(row);
  }
  return out;
}

// The installation root for the backup folder.
struct Installation {
  qztest::TempDir root{"qzinstall"};
  qztest::ScopedEnv env{"KESTASYS", root.Path()};
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    const std::string folder = root.Path() + "/sys/backup";
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

inline std::vector<std::string> RoundTripTree() {
  return {"/rt:Port=INT:42",      "/rt:Name=STRING:Äpfel & Birnen 😀", "/rt:Blob=BINARY:AAECAwT/",
          "/rt:On=BOOLEAN:True",  "/rt:When=DATE:2024-01-02 03:04:05", "/rt:Price=DOUBLE:1.50",
          "/rt:Empty=STRING:",    "/rt/sub:X=INT:1",                    "/rt/sub/deep",
          "/rt/x%2Fy:Z=STRING:slash"};
}

// Export, delete the tree, import: the subtree comes back exactly.
template <class Backend>
void RunRoundTrip() {
  Installation installation;
  Fixture<Backend> f(RoundTripTree());
  M& s = *f.store;
  const auto before = RowsBelow(f.b, "/rt");
  ASSERT_EQ(before.size(), 13u);
  qztest::TempDir dir("qzroundtrip");
  UnicodeString info;

  // The backup that the deletion writes.
  ASSERT_TRUE(s.DeleteConfigTree(u"/rt")) << U8(s.Message);
  EXPECT_EQ(RowsBelow(f.b, "/rt"), std::vector<std::string>{});
  const auto backups = installation.Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].rfind("n7backup_rt.", 0), 0u) << backups[0];
  const std::string backup = installation.root.Path() + "/sys/backup/" + backups[0];
  EXPECT_EQ(Xmllint(qztest::ReadFile(backup)), "valid");
  ASSERT_TRUE(s.Import(u"", U16(backup), info, nullptr, true, false, false, false, false)) << U8(s.Message);
  EXPECT_EQ(RowsBelow(f.b, "/rt"), before);

  struct Variant_ {
    const char* what;
    TqzExportFormatVersion format;
    TCharEncodeType encoding;
    bool package;
    bool zip;
  };
  for (const Variant_& v : std::vector<Variant_>{{"1.2 UTF-8", qzEFV_V1_2, qzCE_UTF8, false, false},
                                                 {"1.2 UTF-16", qzEFV_V1_2, qzCE_UTF16, true, false},
                                                 {"1.5 UTF-16", qzEFV_V1_5, qzCE_UTF16, true, false},
                                                 {"1.4 UTF-8 in a zip, bzip2", qzEFV_V1_4, qzCE_UTF8, true, true}}) {
    SCOPED_TRACE(v.what);
    const std::string file = dir.Path() + "/rt.xml";
    ASSERT_TRUE(s.Export(u"/rt", U16(file), true, v.package, v.package ? u"RT" : u"", u"1.0.0.0", u"", true, v.encoding,
                         nullptr, nullptr, qzPDT_Unknown, false, "", true, u"", v.format))
        << U8(s.Message);
    std::string source = file;
    if (v.zip) {
      source = dir.Path() + "/rt.zip";
      std::filesystem::remove(source);
      const auto zipped = qztest::RunProcess({"zip", "-j", "-Z", "bzip2", source, file});
      ASSERT_EQ(zipped.ExitCode, 0) << zipped.Err;
      const auto listed = qztest::RunProcess({"unzip", "-v", source});
      EXPECT_NE(listed.Out.find("BZip2"), std::string::npos) << listed.Out;
    }
    ASSERT_TRUE(s.DeleteConfigTree(u"/rt")) << U8(s.Message);
    ASSERT_TRUE(s.Import(u"", U16(source), info, nullptr, false, false, false, false, false)) << U8(s.Message);
    EXPECT_EQ(RowsBelow(f.b, "/rt"), before);
  }
  EXPECT_EQ(installation.Backups().size(), 5u);  // one per deletion
}

// Which stored values an import replaces: Overwrite x KeepUserContent x changed by a user.
template <class Backend>
void RunWritePolicy() {
  Installation installation;
  qztest::TempDir dir("qzpolicy");
  const std::string file = dir.Path() + "/w.xml";
  qztest::WriteFile(file,
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\">"
                    "<Content RootNode=\"/w\"><Property Name=\"A\" DataType=\"INT\">10</Property>"
                    "<Property Name=\"B\" DataType=\"INT\">20</Property><Property Name=\"C\" DataType=\"INT\">30"
                    "</Property><Node Name=\"empty\"/></Content></n7Document>");
  struct Row {
    bool overwrite, keepUser;
    std::vector<std::string> after;
  };
  const std::vector<Row> rows = {
      {false, false, {"/w", "/w/empty", "/w:A=INT:1", "/w:B=INT:2", "/w:C=INT:30"}},
      {false, true, {"/w", "/w/empty", "/w:A=INT:1", "/w:B=INT:2", "/w:C=INT:30"}},
      {true, false, {"/w", "/w/empty", "/w:A=INT:10", "/w:B=INT:20", "/w:C=INT:30"}},
      {true, true, {"/w", "/w/empty", "/w:A=INT:1", "/w:B=INT:20", "/w:C=INT:30"}},
  };
  Backend b;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.overwrite) + std::to_string(r.keepUser));
    StoreEnvironment env;
    SetDatabaseType(env, "MYSQL");
    b.Cli("DELETE FROM qz_configuration");
    Seed(b, {"/w:A=INT:1", "/w:B=INT:2"});
    b.Cli("UPDATE qz_configuration SET CHANGEUSER = 'bob' WHERE KEYNAME = 'A'");
    M s(false, b.ConnectionString(), u"qz_configuration");
    s.Username = u"me";
    UnicodeString info;
    ASSERT_TRUE(s.Import(u"", U16(file), info, nullptr, r.overwrite, false, false, r.keepUser, false)) << U8(s.Message);
    EXPECT_EQ(RowsBelow(b, "/w"), r.after);
    EXPECT_EQ(U8(s.Username), "me");  // restored after the import
    EXPECT_FALSE(s.TrackChanges);
  }
}

// A package: RootKey ignored, script rules, descriptions to customer help, the package record;
// a plain export under RootKey; information and details.
template <class Backend>
void RunPackageImport() {
  Installation installation;
  Fixture<Backend> f({"/kesta/Scripts/Process/S1:Include1=STRING:old", "/kesta/Scripts/Process/S1:Keep=STRING:k"});
  M& s = *f.store;
  qztest::TempDir dir("qzpackage");
  const UnicodeString id = u"0123456789ABCDEF0123456789ABCDEF";
  const UnicodeString date = u"2024-01-02 03:04:05";
  const std::string hash = M::GetPackageHash(u"Demo", u"1.2.3.4", id, date);
  const std::string package = dir.Path() + "/p.xml";
  const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<n7Document FormatVersion=\"1.5\" "
                             "Type=\"Package\" PackageName=\"Demo\" PackageVersion=\"1.2.3.4\" PackageDate=\"" +
                             U8(date) + "\" PackageId=\"" + U8(id) + "\" Hash=\"";
  const std::string body = "\" ReleaseRequired=\"\"><Info>line one\nline two</Info>"
                           "<Content RootNode=\"/kesta/Scripts/Process\"><Node Name=\"S1\">"
                           "<Property Name=\"Redirect\" DataType=\"STRING\">r</Property>"
                           "<Property Name=\"Script\" DataType=\"STRING\">s</Property></Node></Content>"
                           "<Content RootNode=\"/pkg\"><Property Name=\"Description\" DataType=\"STRING\">about pkg"
                           "</Property><Node Name=\"child\" Complete=\"false\"><Property Name=\"Ä\" DataType=\"INT\">"
                           "1</Property></Node></Content></n7Document>";
  qztest::WriteFile(package, header + hash + body);
  UnicodeString info;
  std::vector<std::string> seen;
  ASSERT_TRUE(s.Import(u"/elsewhere", U16(package), info, [&](const UnicodeString& k) { seen.push_back(U8(k)); }, true,
                       true, false, false, false))
      << U8(s.Message);
  EXPECT_EQ(seen, (std::vector<std::string>{"/kesta/Scripts/Process/S1/Script", "/pkg/Description", "/pkg/child/Ä"}));
  EXPECT_EQ(RowsBelow(f.b, "/elsewhere"), std::vector<std::string>{});
  EXPECT_EQ(Show(s.GetConfigValue(u"/kesta/Scripts/Process/S1", u"Include1", Variant(u"gone"), false)), "UCS4STR:gone");
  EXPECT_EQ(Show(s.GetConfigValue(u"/kesta/Scripts/Process/S1", u"Keep", Variant(u""), false)), "UCS4STR:k");
  EXPECT_FALSE(s.ConfigValueExists(u"/kesta/Scripts/Process/S1", u"Redirect"));
  EXPECT_EQ(RowsBelow(f.b, "/pkg"), (std::vector<std::string>{"/pkg", "/pkg/child", "/pkg/child:Ä=INT:1",
                                                              "/pkg:Description=STRING:about pkg"}));
  EXPECT_EQ(Show(s.GetConfigValue(u"/kesta/Classes/Help/Context/Customer", u"/pkg/", Variant(u""), false)),
            "UCS4STR:about pkg");
  const UnicodeString details = u"/kesta/Classes/Packages/Details/Demo/1.2.3.4";
  EXPECT_EQ(Show(s.GetConfigValue(details, u"PackageId", Variant(u""), false)), "UCS4STR:" + U8(id));
  EXPECT_EQ(Show(s.GetConfigValue(details, u"RootNode", Variant(u""), false)), "UCS4STR:/pkg");
  EXPECT_EQ(TqzBase64::Base64ToStr(platform::WideToAnsi(
                s.GetConfigValue(details, u"PackageData", Variant(u""), false).AsString())),
            qztest::ReadFile(package));
  EXPECT_EQ(Show(s.GetConfigValue(u"/kesta/Classes/Packages/Summary", u"Demo", Variant(u""), false)),
            "UCS4STR:1.2.3.4");

  // The header and the node list.
  const Tn7PackageInformation details1 = s.GetPackageDetails(U16(package), true);
  EXPECT_EQ(U8(details1.Name), "Demo");
  EXPECT_TRUE(details1.IsPackage);
  EXPECT_EQ(U8(details1.Description), "line one\r\nline two");
  EXPECT_EQ(details1.DescriptionType, qzPDT_MarkDown);
  EXPECT_EQ(U8(M::PackageDateText(details1.Date)), U8(date));
  std::string nodes;
  for (const TqzPackageNode& n : details1.NodeList) {
    nodes += U8(n.NodeName) + (n.RootNode ? " root" : "") + (n.Complete ? "" : " partial") +
             (n.HasSubNodes ? " sub" : "") + " [";
    for (const auto& p : n.Properties) nodes += U8(p) + ",";
    nodes += "]; ";
  }
  EXPECT_EQ(nodes, "kesta/Scripts/Process/ root sub []; kesta/Scripts/Process/S1/ [Redirect,Script,]; "
                   "pkg/ root sub [Description,]; pkg/child/ partial [Ä,]; ");
  bool isPackage = false;
  UnicodeString infoText, infoType, name, version, packageId;
  std::vector<TqzPackageNode> list;
  EXPECT_TRUE(s.GetPackageDetails(U16(dir.Path() + "/missing.xml"), isPackage, infoText, infoType, name, version,
                                  packageId, list));
  EXPECT_EQ(U8(version), "0.0.0.0");
  EXPECT_EQ(U8(infoType), "");
  EXPECT_TRUE(list.empty());

  // A tampered header: nothing of the file is written.
  std::string tampered = header + hash + body;
  tampered.replace(tampered.find("PackageName=\"Demo\""), 18, "PackageName=\"Demx\"");
  tampered.replace(tampered.find("about pkg"), 9, "about xxx");
  qztest::WriteFile(package, tampered);
  const auto rowsBefore = Rows(f.b);
  EXPECT_FALSE(s.Import(u"", U16(package), info, nullptr, true, false, false, false, false));
  EXPECT_EQ(U8(s.Message), "Package hash mismatch (" + hash + ")!");
  EXPECT_EQ(Rows(f.b), rowsBefore);

  // A plain export goes below RootKey when one is given.
  const std::string plain = dir.Path() + "/plain.xml";
  ASSERT_TRUE(s.Export(u"/pkg", U16(plain), true, false, u"", u"", u"", false, qzCE_UTF8, nullptr, nullptr,
                       qzPDT_Unknown, false, "", false, u"", qzEFV_V1_5));
  ASSERT_TRUE(s.Import(u"/copy/here", U16(plain), info, nullptr, false, false, false, false, false));
  EXPECT_EQ(RowsBelow(f.b, "/copy"), (std::vector<std::string>{"/copy", "/copy/here", "/copy/here/child",
                                                               "/copy/here/child:Ä=INT:1",
                                                               "/copy/here:Description=STRING:about pkg"}));

  // A release newer than the product's is refused unless the warning is ignored.
  qztest::WriteFile(package, "<?xml version=\"1.0\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\" "
                             "ReleaseRequired=\"99.0.0.0\"><Content RootNode=\"/rel\"><Property Name=\"V\" "
                             "DataType=\"INT\">1</Property></Content></n7Document>");
  if (TqzKesta::GetProductTqzVersion().Major != 0) {
    EXPECT_FALSE(s.Import(u"", U16(package), info, nullptr, true, false, false, false, false));
    EXPECT_EQ(U8(s.Message), "importing this package requires release 99.0.0.0 or higher!");
  }
  EXPECT_TRUE(s.Import(u"", U16(package), info, nullptr, true, false, false, false, true));
  EXPECT_TRUE(s.ConfigValueExists(u"/rel", u"V"));
}

// A document that is damaged after its first values, or that the import cannot read, is refused
// as a whole: nothing of it is written, also where the store writes without a transaction.
template <class Backend>
void RunRefusedDocuments() {
  Installation installation;
  Fixture<Backend> f({"/keep:K=INT:1"});
  M& s = *f.store;
  qztest::TempDir dir("qzrefused");
  const std::string head = "<?xml version=\"1.0\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\">"
                           "<Content RootNode=\"/bad\"><Property Name=\"A\" DataType=\"INT\">1</Property>"
                           "<Node Name=\"n\"><Property Name=\"B\" DataType=\"STRING\">" +
                           std::string(300000, 'b') + "</Property></Node>";
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;  // the message up to its position
  };
  const std::vector<Case> cases = {
      {"cut short", head + "<Property Name=\"C\" DataType=\"INT\">3</Property></Content>", "Start-end tags mismatch"},
      {"a bad value element at the end", head + "<Property Name=\"C\" x=y>3</Property></Content></n7Document>",
       "Error parsing element attribute"},
      {"a second root", head + "</Content></n7Document><n7Document/>", "the document has more than one root element"},
      {"an unknown format", std::string(head).replace(head.find("1.5"), 3, "9.9") + "</Content></n7Document>",
       "unknown n7 import format version"},
      {"UTF-16 cut short", "\xFF\xFE" + platform::WideToUtf16Bytes(U16(head), false), "Start-end tags mismatch"},
  };
  const auto rowsBefore = Rows(f.b);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.Path() + "/bad.xml";
    qztest::WriteFile(file, c.bytes);
    UnicodeString info;
    EXPECT_FALSE(s.Import(u"", U16(file), info, nullptr, true, false, false, false, false));
    EXPECT_EQ(U8(s.Message).substr(0, c.reason.size()), c.reason) << U8(s.Message);
    EXPECT_EQ(Rows(f.b), rowsBefore);
    // A document that is not well-formed gives no node list either.
    if (c.reason.find("format") == std::string::npos) {
      EXPECT_TRUE(s.GetPackageDetails(U16(file), false).NodeList.empty());
    }
  }
}

// Zip archives: every ".xml" item in archive order; unsafe names and oversized items refused
// before anything is written.
template <class Backend>
void RunZipImport() {
  Installation installation;
  Fixture<Backend> f({});
  M& s = *f.store;
  qztest::TempDir dir("qzzip");
  auto doc = [](const std::string& root, int v) {
    return "<?xml version=\"1.0\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\"><Content RootNode=\"" + root +
           "\"><Property Name=\"V\" DataType=\"INT\">" + std::to_string(v) + "</Property></Content></n7Document>";
  };
  auto makeZip = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& items) {
    std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
    std::vector<std::string> args{dir.Path() + "/" + name};
    for (std::size_t i = 0; i < items.size(); ++i) {
      script += "z.writestr(sys.argv[" + std::to_string(2 + 2 * i) + "], sys.argv[" + std::to_string(3 + 2 * i) + "])\n";
      args.push_back(items[i].first);
      args.push_back(items[i].second);
    }
    qztest::RunPython(script + "z.close()\n", args);
    return U16(dir.Path() + "/" + name);
  };
  UnicodeString info;
  ASSERT_TRUE(s.Import(u"", makeZip("good.zip", {{"dir/a.xml", doc("/za", 1)}, {"readme.txt", "text"},
                                                 {"b.XML", doc("/za", 2)}}),
                       info, nullptr, true, false, false, false, false))
      << U8(s.Message);
  EXPECT_EQ(RowsBelow(f.b, "/za"), (std::vector<std::string>{"/za", "/za:V=INT:2"}));

  const auto rowsBefore = Rows(f.b);
  struct Bad {
    std::string zip;
    std::vector<std::pair<std::string, std::string>> items;
    std::string message;
  };
  s.MaxPackageItemSize = 4096;
  for (const Bad& bad : std::vector<Bad>{
           {"evil.zip", {{"a.xml", doc("/zb", 1)}, {"../evil.xml", doc("/zc", 1)}},
            "the archive item \"../evil.xml\" has no acceptable name"},
           {"abs.zip", {{"/etc/evil.xml", doc("/zc", 1)}}, "the archive item \"/etc/evil.xml\" has no acceptable name"},
           {"big.zip", {{"a.xml", doc("/zb", 1)}, {"big.xml", doc("/zc", 1) + std::string(5000, ' ')}},
            "the archive item \"big.xml\" is larger than 4096 bytes"},
           {"broken.zip", {{"a.xml", doc("/zb", 1)}, {"b.xml", doc("/zc", 1).substr(0, doc("/zc", 1).find("</Content>"))}},
            "Start-end tags mismatch"}}) {
    SCOPED_TRACE(bad.zip);
    EXPECT_FALSE(s.Import(u"", makeZip(bad.zip, bad.items), info, nullptr, true, false, false, false, false));
    EXPECT_EQ(U8(s.Message).substr(0, bad.message.size()), bad.message) << U8(s.Message);
    EXPECT_EQ(Rows(f.b), rowsBefore);
  }
}

// Texts with characters XML cannot hold: the export writes a blank for each such unit and says
// so (how many values, and the first by node and name) instead of succeeding silently; a
// deletion whose backup holds such blanks says so too. Other texts export without a word.
template <class Backend>
void RunChangedTexts() {
  Installation installation;
  Fixture<Backend> f({});
  M& s = *f.store;
  qztest::TempDir dir("qzchanged");
  auto text = [](std::initializer_list<char16_t> units) { return UnicodeString(units); };
  struct Case {
    const char* what;
    UnicodeString value;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"TAB, LF, CR", text({u'a', u'\t', u'b', u'\n', u'c', u'\r', u'd'}), false},
      {"a surrogate pair", text({u'a', 0xD83D, 0xDE00}), false},
      {"U+FFFD", text({u'a', 0xFFFD}), false},
      {"U+0000", text({u'a', 0x0000, u'b'}), true},
      {"U+0001", text({u'a', 0x0001, u'b'}), true},
      {"U+001F", text({0x001F}), true},
      {"U+FFFE", text({u'a', 0xFFFE}), true},
      {"U+FFFF", text({0xFFFF, u'b'}), true},
  };
  const std::string file = dir.Path() + "/t.xml";
  int changedCount = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!Backend::StoresNul && c.value.find(u'\0') != UnicodeString::npos) continue;
    ASSERT_TRUE(s.SetConfigValue(u"/ct/one", u"V", Variant(c.value))) << U8(s.Message);
    ASSERT_EQ(s.GetConfigValue(u"/ct/one", u"V", Variant(u""), false).AsString(), c.value);  // stored as it is
    ASSERT_TRUE(s.Export(u"/ct/one", U16(file), true, false, u"", u"", u"", false, qzCE_UTF8, nullptr, nullptr,
                         qzPDT_Unknown, false, "", false, u"", qzEFV_V1_5));
    EXPECT_EQ(U8(s.Message), c.changed ? "the export wrote 1 value(s) with characters that XML cannot hold replaced "
                                         "by blanks; the first: node /ct/one, value V"
                                       : "");
    EXPECT_EQ(Xmllint(qztest::ReadFile(file)), "valid");
    // One value of the tree below for each changed text, under a name that sorts like its place.
    if (c.changed) {
      char name[16];
      std::snprintf(name, sizeof name, "V%02d", ++changedCount);
      ASSERT_TRUE(s.SetConfigValue(u"/ct/all", U16(name), Variant(c.value))) << U8(s.Message);
    }
  }
  ASSERT_TRUE(s.SetConfigValue(u"/ct/all", u"A", Variant(u"plain"))) << U8(s.Message);
  const UnicodeString odd = text({u'n', 0x0002, u'm'});
  ASSERT_TRUE(s.SetConfigValue(u"/ct/all/" + odd, u"W", Variant(u"plain"))) << U8(s.Message);

  // The deletion's backup holds the blanks; the deletion is done and says so.
  ASSERT_TRUE(s.DeleteNodeProperties(u"/ct/all")) << U8(s.Message);
  const std::string values = "the export wrote " + std::to_string(changedCount) +
                             " value(s) with characters that XML cannot hold replaced by blanks; the first: node "
                             "/ct/all, value V01";
  EXPECT_EQ(U8(s.Message).substr(0, 7), "backup ");
  EXPECT_EQ(U8(s.Message).substr(U8(s.Message).find(": the export") + 2), values);
  EXPECT_EQ(RowsBelow(f.b, "/ct/all").size(), 3u);  // the node, its child and the child's value
  ASSERT_TRUE(s.SetConfigValue(u"/ct/all", u"V", Variant(text({u'x', 0x0003})))) << U8(s.Message);
  ASSERT_TRUE(s.DeleteConfigTree(u"/ct")) << U8(s.Message);
  EXPECT_EQ(U8(s.Message).substr(0, 7), "backup ");
  EXPECT_EQ(U8(s.Message).substr(U8(s.Message).find(": the export") + 2),
            "the export wrote 3 value(s) with characters that XML cannot hold replaced by blanks; the first: node "
            "/ct/all, value V");  // V of /ct/all, the name of /ct/all/n<U+0002>m, V of /ct/one
  EXPECT_EQ(RowsBelow(f.b, "/ct"), std::vector<std::string>{});
  // Nothing to say: the deletion's message stays empty.
  ASSERT_TRUE(s.SetConfigValue(u"/clean", u"V", Variant(u"x")));
  ASSERT_TRUE(s.DeleteConfigTree(u"/clean"));
  EXPECT_EQ(U8(s.Message), "");
}

// A "Node" element without a name stands for its parent's own path, in the node list and in
// what the import writes.
template <class Backend>
void RunEmptyNodeName() {
  Installation installation;
  Fixture<Backend> f({});
  M& s = *f.store;
  qztest::TempDir dir("qzemptyname");
  const std::string file = dir.Path() + "/e.xml";
  qztest::WriteFile(file, "<?xml version=\"1.0\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\">"
                          "<Content RootNode=\"/imp\"><Property Name=\"A\" DataType=\"INT\">1</Property>"
                          "<Node Name=\"\"><Property Name=\"B\" DataType=\"INT\">2</Property><Node Name=\"c\">"
                          "<Property Name=\"C\" DataType=\"INT\">3</Property></Node></Node><Node>"
                          "<Property Name=\"D\" DataType=\"INT\">4</Property></Node></Content></n7Document>");
  std::string nodes;
  for (const TqzPackageNode& n : s.GetPackageDetails(U16(file), true).NodeList) {
    nodes += U8(n.NodeName) + (n.RootNode ? " root" : "") + (n.HasSubNodes ? " sub" : "") + " [";
    for (const auto& p : n.Properties) nodes += U8(p) + ",";
    nodes += "]; ";
  }
  EXPECT_EQ(nodes, "imp/ root sub [A,]; imp/ sub [B,]; imp/c/ [C,]; imp/ [D,]; ");
  UnicodeString info;
  ASSERT_TRUE(s.Import(u"", U16(file), info, nullptr, false, false, false, false, false)) << U8(s.Message);
  EXPECT_EQ(RowsBelow(f.b, "/imp"), (std::vector<std::string>{"/imp", "/imp/c", "/imp/c:C=INT:3", "/imp:A=INT:1",
                                                              "/imp:B=INT:2", "/imp:D=INT:4"}));
}

// ---------------------------------------------------------------------------------------------
// Deletion

template <class Backend>
void RunDeletion() {
  Installation installation;
  Fixture<Backend> f({"/d/a:X=INT:1", "/d/a/b:Y=INT:2", "/d/a/b/c", "/d/keep:Z=INT:3", "/v:P=INT:1", "/v/child:Q=INT:2"});
  M& s = *f.store;
  EXPECT_FALSE(s.DeleteConfigTree(u"/missing"));
  EXPECT_EQ(s.Message, u"");
  EXPECT_TRUE(installation.Backups().empty());

  TConfigNodes list;
  ASSERT_TRUE(s.GetChildNodes(u"/d/a", list, false));  // cached: d/a/b/
  ASSERT_TRUE(s.DeleteConfigTree(u"/d/a"));
  EXPECT_EQ(RowsBelow(f.b, "/d"), (std::vector<std::string>{"/d", "/d/keep", "/d/keep:Z=INT:3"}));
  TIdType id;
  EXPECT_FALSE(s.GetCacheKeyId(u"d/a/b/", id, false));
  ASSERT_EQ(installation.Backups().size(), 1u);

  s.BackupChanges = false;
  ASSERT_TRUE(s.DeleteConfigTree(u"/d/keep"));
  EXPECT_EQ(installation.Backups().size(), 1u);
  s.BackupChanges = true;

  ASSERT_TRUE(s.DeleteNodeProperties(u"/v"));
  EXPECT_EQ(RowsBelow(f.b, "/v"), (std::vector<std::string>{"/v", "/v/child", "/v/child:Q=INT:2"}));
  const auto backups = installation.Backups();
  ASSERT_EQ(backups.size(), 2u);
  const std::string valuesBackup = backups[0].rfind("n7backup.", 0) == 0 ? backups[0] : backups[1];
  EXPECT_EQ(ReadExport(installation.root.Path() + "/sys/backup/" + valuesBackup),
            (std::vector<std::string>{"n7Document FormatVersion,Type FormatVersion=1.5 Type=Default", "Content /v",
                                      ":P=INT:1"}));
  ASSERT_TRUE(s.DeleteNodeProperties(u"/made/new"));
  EXPECT_TRUE(s.NodeExists(u"/made/new", false));
}

// ---------------------------------------------------------------------------------------------
// Rename, search, in-store backups, locale settings

template <class Backend>
void RunRenameAndSearch() {
  const std::string longText = std::string(79, 'a') + "needle" + std::string(115, 'b');  // hit at 80
  const std::string early = std::string(9, 'c') + "needle" + std::string(185, 'd');      // hit at 10
  Fixture<Backend> f({"/r/a/k", "/r/b", "/r:v=INT:1", "/s:Under=STRING:a_b",
                      "/s:Long=STRING:" + longText, "/s:Early=STRING:" + early, "/s:Blob=BINARY:needle",
                      "/s:needle1=STRING:x", "/s:needle2=STRING:y"});
  M& s = *f.store;
  ASSERT_TRUE(s.SetConfigValue(u"/s", u"Path", Variant(u"C:\\temp\\x"), u"STRING"));
  struct Rename {
    const char16_t* key;
    const char16_t* name;
    bool result;
    std::string message;
  };
  for (const Rename& r : std::vector<Rename>{{u"/r/a", u"a", false, "configuration node with name a already exists!"},
                                             {u"/r/a", u"v", false, "configuration node with name v already exists!"},
                                             {u"/r/a", u" ", false, "empty node names not allowed here!"},
                                             {u"/r/zz", u"q", false, ""}}) {
    SCOPED_TRACE(U8(r.key) + " -> " + U8(r.name));
    EXPECT_EQ(s.RenameKey(r.key, r.name), r.result);
    EXPECT_EQ(U8(s.Message), r.message);
  }
  TIdType id;
  ASSERT_FALSE(s.GetParentTreeId(u"/r/a/k", false, false).empty());  // cached with its parent
  ASSERT_TRUE(s.RenameKey(u"/r/a", u"x%2Fy")) << U8(s.Message);
  EXPECT_TRUE(s.GetParentTreeId(u"/r/a/k", false, false).empty());  // the old paths left the cache
  EXPECT_EQ(RowsBelow(f.b, "/r"), (std::vector<std::string>{"/r", "/r/b", "/r/x/y", "/r/x/y/k", "/r:v=INT:1"}));
  EXPECT_EQ(s.GetParentTreeId(u"/r/x%2Fy/k", false, false), f.Id("/r/a/k"));

  auto search = [&](const char16_t* text, int max) {
    TSearchResults results;
    EXPECT_TRUE(s.Search(text, max, results)) << U8(s.Message);
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(U8(r.Key) + "|" + U8(r.Name) + "|" + U8(r.Value));
    return out;
  };
  EXPECT_EQ(search(u"C:\\temp", 0), std::vector<std::string>{"/s|Path|C:\\temp\\x"});
  EXPECT_EQ(search(u"a_b", 0), std::vector<std::string>{"/s|Under|a_b"});
  EXPECT_EQ(search(u"needle", 0),
            (std::vector<std::string>{"/s|Early|" + early.substr(0, 50) + "...",
                                      "/s|Long|..." + longText.substr(59, 50) + "...", "/s|needle1|x", "/s|needle2|y"}));
  EXPECT_EQ(search(u"needle*", 0), (std::vector<std::string>{"/s|needle1|x", "/s|needle2|y"}));
  EXPECT_EQ(search(u"needle", 3).size(), 3u);
  const std::string all = f.b.Cli("SELECT COUNT(*) FROM qz_configuration WHERE DATATYPE <> 'BINARY'");
  EXPECT_EQ(std::to_string(search(u"", 0).size()) + "\n", all);  // every row but the binary, nodes too
  EXPECT_EQ(search(u"x/y", 0), std::vector<std::string>{"/r/x%2Fy||"});  // a node row: no name
}

template <class Backend>
void RunBackupsAndLocale() {
  Installation installation;
  Fixture<Backend> f({"/n:A=INT:1", "/n:B=STRING:b", "/n:ChangeDate=DATE:2023-01-01"});
  M& s = *f.store;
  TStringList names;
  names.Add(u"A");
  names.Add(u"Missing");
  int64_t ms = platform::UtcDateTimeToUnixMs(platform::EncodeDate(2024, 1, 1));
  auto at = [&](int64_t t) {
    platform::SetClock([t] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(t)); });
  };
  at(ms);
  ASSERT_TRUE(s.CreateBackup(u"/n", names, u"first", -1, true));
  at(ms + 1);
  ASSERT_TRUE(s.CreateBackup(u"/n", names, u"", -1, false));
  at(ms + 2);
  ASSERT_TRUE(s.CreateBackup(u"/n", names, u"", -1, false));
  at(ms + 3);
  ASSERT_TRUE(s.CreateBackup(u"/n", names, u"new", 2, false));
  platform::ResetClock();
  TConfigNodes list;
  ASSERT_TRUE(s.GetChildNodes(u"/kesta/Classes/Backups/n", list, false));
  std::vector<std::string> kept;
  for (const auto& n : list) {
    TProperties values;
    s.GetNodeProperties(n.Key, values, true, false, false, u"", "", false, true, false);
    std::string text = U8(n.Name).substr(0, 7) + "+" + std::to_string(U8(n.Name).size()) + ":";
    for (const auto& v : values) text += " " + U8(v.Name) + (v.Name == u"User" || v.Name == u"CreationDate" ? "" : "=" + Show(v.Value));
    kept.push_back(text);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{
                      "Backup_+24: A=INT64:1 Comment=UCS4STR:first CreationDate Date=DATE:2023-01-01 "
                      "Persistent=BOOLEAN:True User",
                      "Backup_+24: A=INT64:1 CreationDate Date=DATE:2023-01-01 User",
                      "Backup_+24: A=INT64:1 Comment=UCS4STR:new CreationDate Date=DATE:2023-01-01 User"}));

  // The locale node is filled on the first call; a stored separator wins.
  const platform::TFormatSettings first = s.GetN7FormatSettings();
  EXPECT_EQ(first.DecimalSeparator, u'.');
  TProperties locale;
  ASSERT_TRUE(s.GetNodeProperties(u"/kesta/Classes/Behaviour/Local", locale, true, false, false, u"", "", false, true,
                                  false));
  EXPECT_EQ(locale.size(), 8u);
  ASSERT_TRUE(s.SetConfigValue(u"/kesta/Classes/Behaviour/Local", u"DecimalSeparator", Variant(u",")));
  ASSERT_TRUE(s.SetConfigValue(u"/kesta/Classes/Behaviour/Local", u"ShortDateFormat", Variant(u"dd.mm.yyyy")));
  const platform::TFormatSettings second = s.GetN7FormatSettings();
  EXPECT_EQ(second.DecimalSeparator, u',');
  EXPECT_EQ(U8(second.ShortDateFormat), "dd.mm.yyyy");
}

// ---------------------------------------------------------------------------------------------
// Service registry

inline std::string Service(const std::string& rest) { return "/kesta/Software/kesta module15 daemon/Services/" + rest; }
inline std::string ClusterNode(const std::string& rest) { return "/kesta/Software/kesta module15 daemon/Cluster/" + rest; }

template <class Backend>
void RunServiceRegistry() {
  Installation installation;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  Fixture<Backend> f({Service("A:ServicePath=STRING:/opt/kesta/sys/qzmodule01srv.exe"), Service("A:Active=BOOLEAN:True"),
                      Service("A:Instances=INT:3"), Service("B:Active=BOOLEAN:False"), Service("B:Instances=INT:2"),
                      Service("C:Active=BOOLEAN:True"), Service("C/Cluster/Node 2:NodeId=INT:2"),
                      Service("C/Cluster/Node 2:Instances=INT:3"), ClusterNode("Node 2:Active=BOOLEAN:True"),
                      Service("D:Active=BOOLEAN:True"), Service("D/Cluster/Node 2:NodeId=INT:3"),
                      Service("D/Cluster/Node 2:Instances=INT:3"), ClusterNode("Node 3:Active=BOOLEAN:False"),
                      Service("Self:ServicePath=STRING:/opt/kesta/sys/" + self), Service("Port:RootPort=INT:5000"),
                      Service("Port:ServicePath=STRING:/opt/other.exe"), Service("NoRoot:ServicePath=STRING:/opt/x.exe")});
  M& s = *f.store;
  auto readyStates = [&](const std::string& service) {
    std::vector<std::string> out;
    for (const auto& row : RowsBelow(f.b, Service(service) + "/Cluster")) {
      if (row.find(':') != std::string::npos) out.push_back(row.substr(Service(service).size()));
    }
    return out;
  };

  // Instance numbering: 0 .. n-1 on the node with NodeId 0, else 1 .. n; inactive services and
  // cluster nodes are left alone.
  EXPECT_TRUE(s.ResetReadyStates(0));
  EXPECT_EQ(readyStates("A"), (std::vector<std::string>{
                                  "/Cluster/Node 0/Instance 0:InstanceReady=BOOLEAN:False",
                                  "/Cluster/Node 0/Instance 1:InstanceReady=BOOLEAN:False",
                                  "/Cluster/Node 0/Instance 2:InstanceReady=BOOLEAN:False",
                                  "/Cluster/Node 0:Instances=INT64:3", "/Cluster/Node 0:NodeId=BYTE:0"}));
  EXPECT_EQ(readyStates("B"), std::vector<std::string>{});
  EXPECT_TRUE(s.ResetReadyStates(2));
  const auto c = readyStates("C");
  EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 3),
            (std::vector<std::string>{"/Cluster/Node 0/Instance 0:InstanceReady=BOOLEAN:False",
                                      "/Cluster/Node 0:Instances=INT:1", "/Cluster/Node 0:NodeId=BYTE:0"}));
  EXPECT_EQ(std::vector<std::string>(c.begin() + 3, c.end()),
            (std::vector<std::string>{"/Cluster/Node 2/Instance 1:InstanceReady=BOOLEAN:False",
                                      "/Cluster/Node 2/Instance 2:InstanceReady=BOOLEAN:False",
                                      "/Cluster/Node 2/Instance 3:InstanceReady=BOOLEAN:False",
                                      "/Cluster/Node 2:Instances=INT:3", "/Cluster/Node 2:NodeId=INT:2"}));
  for (const auto& row : readyStates("D")) EXPECT_EQ(row.find("Node 2/"), std::string::npos) << row;

  // Started but not ready: counted; ready, or without a token: not.
  ASSERT_TRUE(s.SetConfigValue(U16(Service("C/Cluster/Node 2/Instance 1")), u"InstanceToken", Variant(u"T1")));
  ASSERT_TRUE(s.SetConfigValue(U16(Service("C/Cluster/Node 2/Instance 2")), u"InstanceToken", Variant(u"T2")));
  ASSERT_TRUE(s.SetConfigValue(U16(Service("C/Cluster/Node 2/Instance 2")), u"InstanceReady", Variant(true)));
  EXPECT_EQ(s.CheckReadyStates(2), 1);

  // Publishing: the running program's entry, and another program's entry by its root port.
  struct Publish {
    int32_t instance, port;
    bool manual;
    std::vector<std::string> written;  // service:value names
  };
  for (const Publish& p : std::vector<Publish>{{2, 5002, false, {"Port:4", "Self:4"}},
                                               {1, 0, false, {"Self:2"}},
                                               {3, 5003, true, {"Port:2", "Self:2"}},
                                               {4, 4, false, {"Self:4"}}}) {
    SCOPED_TRACE(std::to_string(p.instance) + "/" + std::to_string(p.port));
    ASSERT_TRUE(s.SetConfigValue(u"/kesta/Software/Basics/Common", u"ManualServiceUrlConfig", Variant(p.manual)));
    EXPECT_TRUE(s.PublishInstanceToken(TIdType("TOKEN"), p.instance, p.port));
    std::vector<std::string> written;
    for (const char* service : {"NoRoot", "Port", "Self"}) {
      TProperties values;
      s.GetNodeProperties(U16(Service(std::string(service) + "/Cluster/Node 0/Instance " + std::to_string(p.instance))),
                          values, true, false, false, u"", "", false, true, false);
      if (!values.empty()) written.push_back(std::string(service) + ":" + std::to_string(values.size()));
    }
    EXPECT_EQ(written, p.written);
  }
  const UnicodeString selfKey = U16(Service("Self/Cluster/Node 0/Instance 2"));
  EXPECT_EQ(Show(s.GetConfigValue(selfKey, u"InstanceToken", Variant(u""), false)), "UCS4STR:TOKEN");
  EXPECT_EQ(Show(s.GetConfigValue(selfKey, u"InstanceHandle", Variant(u""), false)),
            "INT64:" + std::to_string(::getpid()));
  EXPECT_EQ(U8(s.GetConfigValue(selfKey, u"InstanceUrl", Variant(u""), false).AsString()),
            "http://" + U8(TqzTools::GetComputerNameEx(3)) + ":5002");
  EXPECT_TRUE(s.PublishReadyState(2));
  EXPECT_EQ(Show(s.GetConfigValue(selfKey, u"InstanceReady", Variant(false), false)), "BOOLEAN:True");
  EXPECT_FALSE(s.ConfigValueExists(U16(Service("Port/Cluster/Node 0/Instance 2")), u"InstanceReady"));

  // Addresses and tokens.
  EXPECT_EQ(U8(s.GetServiceUrl(qzESVC_Module15, 0, 0)), "http://localhost:4040");
  ASSERT_TRUE(s.SetConfigValue(U16(ClusterNode("Node 0")), u"InstanceUrl", Variant(u"")));
  EXPECT_EQ(U8(s.GetServiceUrl(qzESVC_Module15, 0, 0)), "http://localhost:4040/");
  ASSERT_TRUE(s.SetConfigValue(U16(Service("A/Cluster/Node 0/Instance 1")), u"InstanceUrl", Variant(u"http://a:1")));
  EXPECT_EQ(U8(s.GetServiceUrl(qzESVC_Module01, 0, 1)), "http://a:1/");
  const int32_t port02 = TqzKesta::GetDefaultServicePort(qzESVC_Module02);
  EXPECT_EQ(U8(s.GetServiceUrl(qzESVC_Module02, 0, 0)),
            port02 > 0 ? "http://localhost:" + std::to_string(port02) + "/" : "");
  ASSERT_TRUE(s.SetConfigValue(U16(Service("A/Cluster/Node 0/Instance 1")), u"InstanceToken", Variant(u"TA")));
  EXPECT_EQ(U8(s.GetServiceToken(qzESVC_Module01, 0, 1)), "TA");
  EXPECT_EQ(U8(s.GetServiceToken(qzESVC_Module15, 5, 0)), "");
  EXPECT_TRUE(s.ConfigValueExists(U16(ClusterNode("Node 5")), u"InstanceToken"));
}

template <class Backend>
void RunPermissionObjects() {
  Installation installation;
  Fixture<Backend> f({"/src/p1:Roles=STRING:r1", "/src/p1:SingleInstance=BOOLEAN:True", "/src/p1/sub",
                      "/src/p2:Active=BOOLEAN:False", "/kesta/Permissions/Objects/obj/p2:Roles=STRING:x",
                      "/kesta/Permissions/Objects/obj/old:SessionToken=STRING:S",
                      "/kesta/Permissions/Objects/obj/gone:Roles=STRING:y"});
  EXPECT_TRUE(f.store->PublishPermissionObjects(u"/src", u"obj", false, true));
  std::vector<std::string> objects;
  TConfigNodes list;
  ASSERT_TRUE(f.store->GetRecursiveChildNodes(u"/kesta/Permissions/Objects/obj", list, true, true, false));
  for (const auto& n : list) {
    TProperties values;
    f.store->GetNodeProperties(n.Key, values, true, false, false, u"", "", false, true, false);
    objects.push_back(U8(n.RelKey) + " " + Props(values));
  }
  EXPECT_EQ(objects, (std::vector<std::string>{"old SessionToken=STRING:UCS4STR:S",
                                               "p1 Roles=UCS2STR:UCS4STR:r1 SingleInstance=BOOLEAN:BOOLEAN:True",
                                               "p1/sub Roles=UCS2STR:UCS4STR: SingleInstance=BOOLEAN:BOOLEAN:False"}));
}

// ---------------------------------------------------------------------------------------------
// Texts of blanks, character references and deep trees through a deletion's backup and an import

// A value of blanks comes back whole through a deletion's backup and through an export; a file
// whose text refers to a character XML 1.0 does not allow (U+0000, a surrogate, U+0001, U+FFFE,
// beyond U+10FFFF) is refused as malformed by the import and by the package details, and nothing
// of it is written.
template <class Backend>
void RunBlankTextsAndReferences() {
  Installation installation;
  Fixture<Backend> f({"/b"});
  M& s = *f.store;
  const std::vector<UnicodeString> texts = {u" ", u"\t", u"  \t ", UnicodeString(40, u' '), u" a ", u"\r\n \r\n"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(s.SetConfigValue(u"/b", U16("V" + std::to_string(i)), Variant(texts[i]), u"STRING"));
  }
  ASSERT_TRUE(s.SetConfigValue(u"/b/sub", u"Blank", Variant(u"   "), u"UCS2STR"));
  auto check = [&] {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(TqzTypes::VarToStrExt(s.GetConfigValue(u"/b", U16("V" + std::to_string(i)), Variant(u"missing"), false)),
                texts[i]);
    }
    EXPECT_EQ(TqzTypes::VarToStrExt(s.GetConfigValue(u"/b/sub", u"Blank", Variant(u"missing"), false)), u"   ");
  };
  UnicodeString info;
  ASSERT_TRUE(s.DeleteConfigTree(u"/b")) << U8(s.Message);
  ASSERT_EQ(installation.Backups().size(), 1u);
  ASSERT_TRUE(s.Import(u"", U16(installation.root.Path() + "/sys/backup/" + installation.Backups()[0]), info, nullptr,
                       true, false, false, false, false))
      << U8(s.Message);
  check();
  qztest::TempDir dir("qzblank");
  for (const TCharEncodeType encoding : {qzCE_UTF8, qzCE_UTF16}) {
    const std::string file = dir.Path() + "/b.xml";
    ASSERT_TRUE(s.Export(u"/b", U16(file), true, true, u"B", u"1.0.0.0", u"", true, encoding, nullptr, nullptr,
                         qzPDT_Unknown, false, "", false, u"", qzEFV_V1_5));
    ASSERT_TRUE(s.DeleteConfigTree(u"/b")) << U8(s.Message);
    ASSERT_TRUE(s.Import(u"", U16(file), info, nullptr, false, false, false, false, false)) << U8(s.Message);
    check();
  }

  const auto rowsBefore = Rows(f.b);
  struct Case {
    const char* text;
    std::string position;
  };
  for (const Case& c : std::vector<Case>{{"x&#0;y", "column 111"},
                                         {"x&#x0;y", "column 111"},
                                         {"x&#xD800;y", "column 111"},
                                         {"&#56320;", "column 110"},
                                         {"ok &#xFFFF;", "column 113"},
                                         {"&#xFFFE;", "column 110"},
                                         {"&#x110000;", "column 110"},
                                         {"&#4294967328;", "column 110"}}) {
    SCOPED_TRACE(c.text);
    const std::string file = dir.Path() + "/ref.xml";
    const std::string bytes = std::string("<?xml version=\"1.0\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\">"
                                          "<Content RootNode=\"/ref\"><Property Name=\"A\" DataType=\"STRING\">") +
                              c.text + "</Property></Content></n7Document>";
    EXPECT_NE(Xmllint(bytes), "valid");  // libxml2 refuses it too
    qztest::WriteFile(file, bytes);
    EXPECT_FALSE(s.Import(u"", U16(file), info, nullptr, true, false, false, false, false));
    EXPECT_EQ(U8(s.Message), "Character reference to a character XML does not allow at line 2, " + c.position);
    EXPECT_EQ(Rows(f.b), rowsBefore);
    EXPECT_TRUE(s.GetPackageDetails(U16(file), false).NodeList.empty());
    EXPECT_EQ(U8(s.Message), "Character reference to a character XML does not allow at line 2, " + c.position);
  }
}

// A tree as deep as the store exports (256 levels, the root included) is deleted and restored from
// its own backup, and so is a shallower one; a deeper tree is refused before anything is deleted.
template <class Backend>
void RunDeepTreeRestore() {
  for (const int levels : {254, 256, 257}) {
    SCOPED_TRACE(levels);
    Installation installation;
    std::string path = "/deep";
    for (int i = 1; i < levels; ++i) path += "/n";
    Fixture<Backend> f({path + ":V=INT:1", path.substr(0, path.size() - 2) + ":W=STRING:w", "/deep:R=INT:2"});
    M& s = *f.store;
    const auto before = RowsBelow(f.b, "/deep");
    ASSERT_EQ(before.size(), static_cast<std::size_t>(levels + 3));
    if (levels > 256) {
      EXPECT_FALSE(s.DeleteConfigTree(u"/deep"));
      EXPECT_EQ(U8(s.Message), "backup failed (the tree below /deep has more than 256 levels)!");
      EXPECT_EQ(RowsBelow(f.b, "/deep"), before);
      continue;
    }
    ASSERT_TRUE(s.DeleteConfigTree(u"/deep")) << U8(s.Message);
    EXPECT_EQ(RowsBelow(f.b, "/deep"), std::vector<std::string>{});
    ASSERT_EQ(installation.Backups().size(), 1u);
    const std::string backup = installation.root.Path() + "/sys/backup/" + installation.Backups()[0];
    // Well-formed for libxml2 too (which asks for its "huge" option beyond 256 levels).
    EXPECT_EQ(qztest::RunProcess({"xmllint", "--noout", "--huge", backup}).ExitCode, 0);
    EXPECT_EQ(s.GetPackageDetails(U16(backup), false).NodeList.size(), static_cast<std::size_t>(levels));
    UnicodeString info;
    ASSERT_TRUE(s.Import(u"", U16(backup), info, nullptr, true, false, false, false, false)) << U8(s.Message);
    EXPECT_EQ(RowsBelow(f.b, "/deep"), before);
  }
}

// Import cut into batches of one write each (batch length 0): every boundary between two writes
// is a commit (SQLite) and a hand-over of the creation lock, after which the import reads a node's
// stored values again. The document has values before, between and after child nodes, an empty
// node and a node with one value; each row below "/bt" is named in document order.
inline std::string BatchDocument(const std::string& lastValue) {
  return "<?xml version=\"1.0\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\"><Content RootNode=\"/bt\">"
         "<Property Name=\"A\" DataType=\"INT\">1</Property>"
         "<Node Name=\"n1\"><Property Name=\"X\" DataType=\"STRING\">x</Property>"
         "<Node Name=\"n2\"><Property Name=\"Q\" DataType=\"INT\">5</Property></Node>"
         "<Property Name=\"Y\" DataType=\"INT\">2</Property><Property Name=\"Z\" DataType=\"INT\">3</Property></Node>"
         "<Node Name=\"n3\"/>"
         "<Node Name=\"n4\">" + lastValue + "</Node></Content></n7Document>";
}

template <class Backend>
void RunBatchBoundaries() {
  Installation installation;
  Fixture<Backend> f({});
  ASSERT_EQ(f.store->ImportBatchHoldMs, 250);  // the production default
  qztest::TempDir dir("qzbatches");
  const std::string file = dir.Path() + "/b.xml";
  const std::string good = BatchDocument("<Property Name=\"W\" DataType=\"STRING\">w</Property>");
  // The rows an import writes, in the order it writes them.
  const std::vector<std::string> order = {"/bt",          "/bt:A=INT:1",      "/bt/n1", "/bt/n1:X=STRING:x",
                                          "/bt/n1/n2",    "/bt/n1/n2:Q=INT:5", "/bt/n1:Y=INT:2", "/bt/n1:Z=INT:3",
                                          "/bt/n3",       "/bt/n4",           "/bt/n4:W=STRING:w"};
  auto prefix = [&](std::size_t n) {
    std::vector<std::string> rows(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  auto import = [&](int holdMs, const TProgressCallBackProc& callBack, bool overwrite, bool keepUser) {
    f.store->ImportBatchHoldMs = holdMs;
    UnicodeString info;
    const bool done = f.store->Import(u"", U16(file), info, callBack, overwrite, false, false, keepUser, false);
    f.store->ImportBatchHoldMs = M::kBatchHoldMs;
    return done;
  };
  auto reset = [&](const std::vector<std::string>& seed) {
    f.b.Cli("DELETE FROM qz_configuration");
    Seed(f.b, seed);
    f.b.Cli("UPDATE qz_configuration SET CHANGEUSER = 'bob' WHERE KEYNAME = 'A'");
    f.store = std::make_unique<M>(false, f.b.ConnectionString(), u"qz_configuration");
  };

  // Same rows in one batch and in one batch per write, under every write policy, over stored
  // values of which one a user changed ("bob").
  qztest::WriteFile(file, good);
  struct Policy {
    bool overwrite, keepUser;
    // Y and Z after the import, when another writer set Z to 99 as "bob" while the import was
    // between the batches of X and Y of the same node.
    std::string y, z;
    std::string a;  // A, stored as 10 by "bob"
  };
  const std::vector<Policy> policies = {
      {false, false, "20", "99", "10"},  // Z exists by then: kept
      {true, true, "2", "99", "10"},     // Z changed by a user by then: kept
      {true, false, "2", "3", "1"},      // always written
  };
  for (const Policy& p : policies) {
    SCOPED_TRACE(std::string("overwrite ") + (p.overwrite ? "1" : "0") + " keepUser " + (p.keepUser ? "1" : "0"));
    const std::vector<std::string> seed = {"/bt:A=INT:10", "/bt/n1:Y=INT:20", "/bt/n3:U=INT:7"};
    reset(seed);
    ASSERT_TRUE(import(M::kBatchHoldMs, nullptr, p.overwrite, p.keepUser)) << U8(f.store->Message);
    const auto oneBatch = RowsBelow(f.b, "/bt");
    std::vector<std::string> expected = prefix(order.size());
    expected.push_back("/bt/n3:U=INT:7");
    std::replace(expected.begin(), expected.end(), std::string("/bt:A=INT:1"), "/bt:A=INT:" + p.a);
    if (!p.overwrite) {
      std::replace(expected.begin(), expected.end(), std::string("/bt/n1:Y=INT:2"), std::string("/bt/n1:Y=INT:20"));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(oneBatch, expected);

    reset(seed);
    ASSERT_TRUE(import(0, nullptr, p.overwrite, p.keepUser)) << U8(f.store->Message);
    EXPECT_EQ(RowsBelow(f.b, "/bt"), oneBatch);  // no duplicate node, no value without its node

    // Another writer changes Z of n1 after the import looked at n1's values for X: the next batch
    // looks again, and the policy decides on what is stored then.
    reset(seed);
    bool changed = false;
    ASSERT_TRUE(import(0,
                       [&](const UnicodeString& at) {
                         if (U8(at) != "/bt/n1/X") return;
                         changed = f.store->SetConfigValue(u"/bt/n1", u"Z", Variant(99), TDataTypeStr(u"INT"), u"bob",
                                                    platform::Now(), true);
                       },
                       p.overwrite, p.keepUser))
        << U8(f.store->Message);
    ASSERT_TRUE(changed) << U8(f.store->Message);
    expected = prefix(order.size());
    expected.push_back("/bt/n3:U=INT:7");
    std::replace(expected.begin(), expected.end(), std::string("/bt:A=INT:1"), "/bt:A=INT:" + p.a);
    std::replace(expected.begin(), expected.end(), std::string("/bt/n1:Y=INT:2"), "/bt/n1:Y=INT:" + p.y);
    std::replace(expected.begin(), expected.end(), std::string("/bt/n1:Z=INT:3"), "/bt/n1:Z=INT:" + p.z);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(RowsBelow(f.b, "/bt"), expected);
  }

  // MariaDB: a writer on a connection of its own (the database's client) changes Z of n1 to a
  // user's value after the import looked at n1's values for X (no row is locked between the
  // import's statements there): kept by the next batch's look at n1.
  if constexpr (std::is_same_v<Backend, MariaDbBackend>) {
    reset({"/bt/n1:Z=INT:30"});
    bool changed = false;
    ASSERT_TRUE(import(0,
                       [&](const UnicodeString& at) {
                         if (U8(at) != "/bt/n1/X") return;
                         f.b.Cli("UPDATE qz_configuration SET KEYVALUE = '99', CHANGEUSER = 'bob' WHERE KEYNAME = 'Z'");
                         changed = true;
                       },
                       true, true))
        << U8(f.store->Message);
    EXPECT_TRUE(changed);
    std::vector<std::string> expected = prefix(order.size());
    std::replace(expected.begin(), expected.end(), std::string("/bt/n1:Z=INT:3"), std::string("/bt/n1:Z=INT:99"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(RowsBelow(f.b, "/bt"), expected);
  }

  // Another writer removes n1 (with its child n2) after X was written: the import makes n1 again
  // for Y and Z, and no value is left without its node.
  {
    reset({});
    bool deleted = false;
    ASSERT_TRUE(import(0,
                       [&](const UnicodeString& at) {
                         if (U8(at) == "/bt/n1/Y") deleted = f.store->DeleteConfigTree(u"/bt/n1");
                       },
                       true, false))
        << U8(f.store->Message);
    EXPECT_TRUE(deleted) << U8(f.store->Message);
    EXPECT_EQ(RowsBelow(f.b, "/bt"),
              (std::vector<std::string>{"/bt", "/bt/n1", "/bt/n1:Y=INT:2", "/bt/n1:Z=INT:3", "/bt/n3", "/bt/n4",
                                        "/bt/n4:W=STRING:w", "/bt:A=INT:1"}));
  }

  // An import that fails in the middle leaves the rows written before the failing write (each
  // its own batch, committed), a prefix in document order with every value under its node; the
  // same import run again completes it.
  struct Failure {
    const char* what;
    std::string document;
    std::string stopAt;  // a value whose report throws; empty: none
    std::size_t left;    // rows of `order` left behind
    std::string message;
  };
  const std::vector<Failure> failures = {
      {"the callback throws at Y", good, "/bt/n1/Y", 6, "stopped at /bt/n1/Y"},
      {"the callback throws at Q", good, "/bt/n1/n2/Q", 5, "stopped at /bt/n1/n2/Q"},
      {"a compressed value that does not inflate",
       BatchDocument("<Property Name=\"W\" DataType=\"BINARY\" Compressed=\"true\">AAAAAAAA</Property>"), "", 10, ""},
  };
  for (const Failure& c : failures) {
    SCOPED_TRACE(c.what);
    for (const int holdMs : {0, M::kBatchHoldMs}) {
      SCOPED_TRACE(holdMs);
      reset({});
      qztest::WriteFile(file, c.document);
      const bool done = import(holdMs, [&](const UnicodeString& at) {
        if (U8(at) == c.stopAt) throw Exception(u"stopped at " + at);
      }, true, false);
      EXPECT_FALSE(done);
      if (!c.message.empty()) {
        EXPECT_EQ(U8(f.store->Message), c.message);
      }
      EXPECT_FALSE(U8(f.store->Message).empty());
      const auto left = RowsBelow(f.b, "/bt");
      if (holdMs == 0) {
        EXPECT_EQ(left, prefix(c.left));
      } else {
        // One batch: on SQLite it is rolled back; on MariaDB each write stays. A prefix either way.
        bool isPrefix = false;
        for (std::size_t n = 0; n <= order.size() && !isPrefix; ++n) isPrefix = left == prefix(n);
        EXPECT_TRUE(isPrefix) << ::testing::PrintToString(left);
      }
      qztest::WriteFile(file, good);
      ASSERT_TRUE(import(holdMs, nullptr, true, false)) << U8(f.store->Message);
      EXPECT_EQ(RowsBelow(f.b, "/bt"), prefix(order.size()));
    }
  }

  // A failure after a batch was given back: the batch under way, which made the empty node n3 and
  // n4, is rolled back on SQLite (on MariaDB its rows stay). The same store imports again and
  // makes every node: none is taken for made because this process made it once.
  {
    reset({});
    qztest::WriteFile(file, good);
    const bool done = import(1000, [&](const UnicodeString& at) {
      // Held past the batch length: the batch is given back after Z.
      if (U8(at) == "/bt/n1/Z") std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      if (U8(at) == "/bt/n4/W") throw Exception(u"stopped at " + at);
    }, true, false);
    EXPECT_FALSE(done);
    const auto left = RowsBelow(f.b, "/bt");
    bool isPrefix = false;
    for (std::size_t n = 8; n <= order.size() && !isPrefix; ++n) isPrefix = left == prefix(n);
    EXPECT_TRUE(isPrefix) << ::testing::PrintToString(left);
    ASSERT_TRUE(import(M::kBatchHoldMs, nullptr, true, false)) << U8(f.store->Message);
    EXPECT_EQ(RowsBelow(f.b, "/bt"), prefix(order.size()));
  }
}

// ---------------------------------------------------------------------------------------------
// Long texts, handed over by the import to the store (a new row's text of 65,536 units and more
// is written by a statement of its own and released before it runs)

// Texts on both sides of that length come back whole, as new rows and as rows that change, with
// the change user the package names; a long Description also reaches customer help.
template <class Backend>
void RunLongTexts() {
  Installation installation;
  Fixture<Backend> f({"/long"});
  M& s = *f.store;
  auto repeat = [](const UnicodeString& piece, std::size_t units) {
    UnicodeString out;
    while (out.size() < units) out += piece;
    return out.substr(0, units);
  };
  struct Case {
    const char* name;
    UnicodeString text;
  };
  // The mixed piece holds two- and three-byte characters and a pair of surrogates, which the
  // cuts at the end never split (the piece is 8 units long and each length a multiple of 8).
  const UnicodeString mixed = u"\u00e9\u20ac\U0001F600<&\r\n";
  const std::vector<Case> cases = {
      {"Short", repeat(u"x", 65535)},      {"Exact", repeat(u"y", 65536)},
      {"Mixed", repeat(mixed, 80000)},     {"Description", repeat(mixed, 70000)},
      {"Lines", repeat(u"line\r\n", 70002)},
  };
  auto escaped = [](const UnicodeString& text) {
    std::string out;
    for (const std::string c8 = U8(text); char c : c8) {
      if (c == '<') out += "&lt;";
      else if (c == '&') out += "&amp;";
      else if (c == '\r') out += "&#13;";
      else out += c;
    }
    return out;
  };
  qztest::TempDir dir("qzlongtext");
  const std::string file = dir.Path() + "/long.xml";
  auto writePackage = [&](const std::string& suffix) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\">"
                      "<Content RootNode=\"/long\">";
    for (const Case& c : cases) {
      xml += std::string("<Property Name=\"") + c.name + "\" DataType=\"STRING\" User=\"ann\">" + escaped(c.text) +
             escaped(U16(suffix)) + "</Property>";
    }
    qztest::WriteFile(file, xml + "</Content></n7Document>");
  };
  auto check = [&](const std::string& suffix) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const UnicodeString expected = c.text + U16(suffix);
      const UnicodeString stored =
          TqzTypes::VarToStrExt(s.GetConfigValue(u"/long", U16(c.name), Variant(u"missing"), false));
      EXPECT_EQ(stored.size(), expected.size());
      EXPECT_TRUE(stored == expected);
      EXPECT_TRUE(s.ConfigValueChangedByUser(u"/long", U16(c.name)));
    }
    const UnicodeString help = TqzTypes::VarToStrExt(
        s.GetConfigValue(u"/kesta/Classes/Help/Context/Customer", u"/long/", Variant(u"missing"), false));
    EXPECT_TRUE(help == cases[3].text + U16(suffix));
  };
  UnicodeString info;
  // New rows, then the same rows changed (overwrite), then left as they are (no overwrite).
  writePackage("");
  ASSERT_TRUE(s.Import(u"", U16(file), info, nullptr, true, false, false, false, false)) << U8(s.Message);
  check("");
  writePackage("!");
  ASSERT_TRUE(s.Import(u"", U16(file), info, nullptr, true, false, false, false, false)) << U8(s.Message);
  check("!");
  writePackage("?");
  ASSERT_TRUE(s.Import(u"", U16(file), info, nullptr, false, false, false, false, false)) << U8(s.Message);
  check("!");
  // Deleted and restored from the deletion's backup: new rows again.
  ASSERT_TRUE(s.DeleteConfigTree(u"/long")) << U8(s.Message);
  ASSERT_EQ(installation.Backups().size(), 1u);
  ASSERT_TRUE(s.Import(u"", U16(installation.root.Path() + "/sys/backup/" + installation.Backups()[0]), info, nullptr,
                       true, false, false, false, false))
      << U8(s.Message);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(TqzTypes::VarToStrExt(s.GetConfigValue(u"/long", U16(c.name), Variant(u"missing"), false)) ==
                c.text + u"!");
  }
}

// ---------------------------------------------------------------------------------------------
// Packages whose bytes are not in their encoding: refused before anything is written, with the
// place of the first bad sequence. Python's own decoder says where that is (the byte offset of
// the sequence; line and column in characters of the text before it).

// "OFFSET LINE COLUMN" of the first byte sequence Python's decoder refuses in the file, from the
// byte `skip` on (a byte-order mark); "valid" when there is none.
inline std::string PythonDecodeFault(const std::string& file, const std::string& encoding, int skip) {
  const std::string script =
      "import sys\n"
      "data = open(sys.argv[1], 'rb').read()[int(sys.argv[3]):]\n"
      "try:\n"
      "    data.decode(sys.argv[2]); print('valid')\n"
      "except UnicodeDecodeError as e:\n"
      "    before = data[:e.start].decode(sys.argv[2])\n"
      "    print(e.start + int(sys.argv[3]), before.count('\\n') + 1, len(before) - before.rfind('\\n'))\n";
  std::string out = qztest::RunPython(script, {file, encoding, std::to_string(skip)});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

template <class Backend>
void RunInvalidEncodings() {
  Installation installation;
  Fixture<Backend> f({"/keep:K=INT:1"});
  M& s = *f.store;
  qztest::TempDir dir("qzencoding");
  const std::string file = dir.Path() + "/e.xml";
  // A value text on line 3, after characters of two, three and four bytes on that line.
  auto document = [](const std::string& text, const std::string& name = "T", const std::string& after = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\">\n"
           "<Content RootNode=\"/enc\"><Node Name=\"Äpfel€😀\"><Property Name=\"" + name +
           "\" DataType=\"STRING\">ab" + text + "cd</Property></Node>\n</Content></n7Document>" + after;
  };
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;  // the message up to its place
    std::string python;  // the codec that finds the same place
    int skip;            // the byte-order mark's length
  };
  const std::vector<Case> cases = {
      {"a lone 0xFF", document("\xFF"), "Invalid UTF-8, a byte that never occurs in UTF-8 (0xFF)", "utf-8", 0},
      {"a continuation byte alone", document("\x80"), "Invalid UTF-8, a continuation byte without a lead byte (0x80)",
       "utf-8", 0},
      {"a multi-byte sequence cut short", document("\xE2\x82"), "Invalid UTF-8, a sequence cut short (0xE2 0x82)",
       "utf-8", 0},
      {"an over-long encoding of \"/\"", document("\xC0\xAF"), "Invalid UTF-8, an over-long form (0xC0)", "utf-8", 0},
      {"an over-long three-byte form", document("\xE0\x80\xAF"), "Invalid UTF-8, an over-long form (0xE0 0x80)",
       "utf-8", 0},
      {"an encoded surrogate", document("\xED\xA0\x80"), "Invalid UTF-8, an encoded surrogate (0xED 0xA0)", "utf-8", 0},
      {"a code point above U+10FFFF", document("\xF4\x90\x80\x80"),
       "Invalid UTF-8, a code point above U+10FFFF (0xF4 0x90)", "utf-8", 0},
      {"a bad byte in a value's name", document("", "N\xFF"), "Invalid UTF-8, a byte that never occurs in UTF-8 (0xFF)",
       "utf-8", 0},
      {"a sequence cut short by the end", document("", "T", "\n<!-- \xF0\x9F\x98"),
       "Invalid UTF-8, a sequence cut short by the end of the document (0xF0 0x9F 0x98)", "utf-8", 0},
      {"after a byte-order mark", bom + document("\xFE"), "Invalid UTF-8, a byte that never occurs in UTF-8 (0xFE)",
       "utf-8", 3},
      {"UTF-16, a high surrogate alone",
       "\xFF\xFE" + platform::WideToUtf16Bytes(U16(document("HIGH")), false),
       "Invalid UTF-16, a high surrogate without its low surrogate (0xD83D)", "utf-16-le", 2},
      {"UTF-16, a low surrogate alone", "\xFF\xFE" + platform::WideToUtf16Bytes(U16(document("LOW")), false),
       "Invalid UTF-16, a low surrogate without its high surrogate (0xDE00)", "utf-16-le", 2},
  };
  const auto rowsBefore = Rows(f.b);
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    // The UTF-16 cases get their lone surrogate in place of a marker (UTF-8 cannot carry one).
    for (const auto& [marker, unit] :
         {std::pair<std::string, std::string>{platform::WideToUtf16Bytes(u"HIGH", false), std::string("\x3D\xD8", 2)},
          std::pair<std::string, std::string>{platform::WideToUtf16Bytes(u"LOW", false), std::string("\x00\xDE", 2)}}) {
      const std::size_t at = c.bytes.find(marker);
      if (at != std::string::npos) c.bytes.replace(at, marker.size(), unit);
    }
    qztest::WriteFile(file, c.bytes);
    const std::string place = PythonDecodeFault(file, c.python, c.skip);
    ASSERT_NE(place, "valid");
    std::istringstream fields(place);
    std::string offset, line, column;
    fields >> offset >> line >> column;
    const std::string expected = c.reason + " at line " + line + ", column " + column + " (byte offset " + offset + ")";
    UnicodeString info;
    EXPECT_FALSE(s.Import(u"", U16(file), info, nullptr, true, false, false, false, false));
    EXPECT_EQ(U8(s.Message), expected);
    EXPECT_EQ(Rows(f.b), rowsBefore);  // nothing written
    // The readers of the header and of the node list refuse it too.
    EXPECT_TRUE(s.GetPackageDetails(U16(file), true).NodeList.empty());
    EXPECT_EQ(U8(s.Message), expected);
  }

  // What is in its encoding is taken as it is: U+FFFD written as itself, and 0xFF in a package
  // that declares Windows-1252 ("ÿ").
  qztest::WriteFile(file, document("\xEF\xBF\xBD"));
  EXPECT_EQ(PythonDecodeFault(file, "utf-8", 0), "valid");
  UnicodeString info;
  ASSERT_TRUE(s.Import(u"", U16(file), info, nullptr, true, false, false, false, false)) << U8(s.Message);
  EXPECT_EQ(Show(s.GetConfigValue(u"/enc/Äpfel€😀", u"T", Variant(u""), false)), "UCS4STR:ab\xEF\xBF\xBD" "cd");
  std::string latin = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<n7Document FormatVersion=\"1.5\" "
                      "Type=\"Default\"><Content RootNode=\"/enc\"><Property Name=\"L\" DataType=\"STRING\">\xFF"
                      "</Property></Content></n7Document>";
  qztest::WriteFile(file, latin);
  ASSERT_TRUE(s.Import(u"", U16(file), info, nullptr, true, false, false, false, false)) << U8(s.Message);
  EXPECT_EQ(Show(s.GetConfigValue(u"/enc", u"L", Variant(u""), false)), "UCS4STR:\xC3\xBF");

  // An export that appends to a package whose bytes are not in its encoding refuses it, with the
  // place, and leaves the file as it was (rather than writing what the parser made of them).
  const std::string bad = document("\xFF");
  qztest::WriteFile(file, bad);
  EXPECT_FALSE(s.Export(u"/keep", U16(file), true, true, u"P", u"1.0.0.0", u"", false, qzCE_UTF8, nullptr, nullptr,
                        qzPDT_Unknown, false, "", true, u"", qzEFV_V1_5));
  EXPECT_EQ(U8(s.Message).rfind("Invalid UTF-8, a byte that never occurs in UTF-8 (0xFF) at line 3", 0), 0u)
      << U8(s.Message);
  EXPECT_EQ(qztest::ReadFile(file), bad);
}

// ---------------------------------------------------------------------------------------------
// A rename racing an import (or another writer) for one name. Test hooks hold the store between
// its check and its write, so the order of events is fixed: never two rows of one name below one
// node.

// What the hook of the race tests reaches: the two stores and the events between them.
struct RaceGate {
  M* renamer = nullptr;
  M* importer = nullptr;
  bool renamerAtLock = false;   // the renamer is about to wait for the creation lock
  bool renamerChecked = false;  // the renamer holds the lock; its test-and-write comes next
  bool importerAtLock = false;  // the importer is about to wait for the creation lock
  bool importDone = false;
  std::function<void()> atRenameCheck;  // run by the renamer under the lock, before its test-and-write
  std::function<void()> atRekey;        // run between finding a node again and re-keying it
  std::function<void()> atDelete;       // run between a deletion's backup and its deletion
  std::function<void()> atBackup;       // run by `importer` after each value copied into a backup
  M* pruner = nullptr;
  std::function<void()> atPrune;        // run by `pruner` before it tests a backup and deletes it
  std::function<void()> atLock;         // run by `importer` before it takes the creation lock
  std::mutex mutex;
  std::condition_variable changed;
  void Set(bool& flag) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      flag = true;
    }
    changed.notify_all();
  }
  void Wait(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, ready);
  }
};
inline RaceGate* g_raceGate = nullptr;

inline void RaceHook(M& store, const char* step) {
  RaceGate& g = *g_raceGate;
  const std::string what = step;
  if (&store == g.renamer && what == "lock") g.Set(g.renamerAtLock);
  if (&store == g.renamer && what == "rename") {
    g.Set(g.renamerChecked);
    if (g.atRenameCheck) g.atRenameCheck();
  }
  if (&store == g.importer && what == "lock") {
    g.Set(g.importerAtLock);
    if (g.atLock) g.atLock();
  }
  if (what == "rekey" && g.atRekey) g.atRekey();
  if (what == "delete" && g.atDelete) g.atDelete();
  if (&store == g.importer && what == "backup" && g.atBackup) g.atBackup();
  if (&store == g.pruner && what == "prune" && g.atPrune) g.atPrune();
}

struct RaceHookScope {
  explicit RaceHookScope(RaceGate& gate) {
    g_raceGate = &gate;
    M::BetweenCheckAndWrite = RaceHook;
  }
  ~RaceHookScope() {
    M::BetweenCheckAndWrite = nullptr;
    g_raceGate = nullptr;
  }
};

// Whether the store's creation lock is held, as the database's own client finds it: SQLite does
// not let it begin a write transaction, MariaDB says the named lock is in use.
template <class Backend>
bool CreationLockHeld(const Backend& b) {
  if constexpr (std::is_same_v<Backend, MariaDbBackend>) {
    return b.Cli("SELECT IS_FREE_LOCK(CONCAT(DATABASE(), '.qzcfg.qz_configuration'))") == "0\n";
  } else {
    try {
      b.Cli("BEGIN IMMEDIATE; ROLLBACK;");
      return false;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
      return true;
    }
  }
}

template <class Backend>
void RunRenameRacingImport() {
  Installation installation;
  qztest::TempDir dir("qzrace");
  const std::string file = dir.Path() + "/r.xml";
  qztest::WriteFile(file, "<?xml version=\"1.0\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\">"
                          "<Content RootNode=\"/rn\"><Node Name=\"a\"/><Node Name=\"b\"><Property Name=\"V\" "
                          "DataType=\"INT\">7</Property></Node><Node Name=\"c\"/><Node Name=\"d\"/></Content>"
                          "</n7Document>");
  Fixture<Backend> f({"/rn/x:K=INT:1"});

  // 1. The import has made "b" in a batch it has not given back (one long batch) when another
  // process renames "x" to "b". The rename's test waits for the batch, sees "b" and refuses; a
  // test made before the batch was given back would let both through.
  {
    RaceGate gate;
    M importer(false, f.b.ConnectionString(), u"qz_configuration");
    M renamer(false, f.b.ConnectionString(), u"qz_configuration");
    importer.ImportBatchHoldMs = 3600 * 1000;
    gate.importer = &importer;
    gate.renamer = &renamer;
    // The renamer's own first writes (its class nodes and change ticks) made before the race, so
    // that the creation lock it asks for in the race is the rename's.
    ASSERT_FALSE(M::IsTIdStringEmpty(renamer.GetParentTreeId(u"/rn/x", false, false))) << U8(renamer.Message);
    // The rename's test-and-write comes only once the import's batch is given back. The import
    // call may not have returned yet when the renamer gets the lock the batch gave back, so what
    // counts is whether "b" is committed, as another client reads the table.
    bool testedDuringImport = false;
    gate.atRenameCheck = [&] {
      bool importReturned;
      {
        std::lock_guard<std::mutex> lock(gate.mutex);
        importReturned = gate.importDone;
      }
      const bool committed = importReturned || !RowsBelow(f.b, "/rn/b").empty();
      {
        std::lock_guard<std::mutex> lock(gate.mutex);
        testedDuringImport = !committed;
      }
      gate.Wait([&] { return gate.importDone; });
    };
    RaceHookScope hook(gate);
    std::thread rename;
    bool renamed = true;
    std::string renameMessage;
    UnicodeString info;
    const bool imported = importer.Import(u"", U16(file), info, [&](const UnicodeString& key) {
      if (U8(key) != "/rn/c") return;  // "b" and its value are written, in the open batch
      rename = std::thread([&] {
        renamed = renamer.RenameKey(u"/rn/x", u"b");
        renameMessage = U8(renamer.Message);
      });
      // On its way: about to wait for the lock (or, tested outside it, past its test).
      gate.Wait([&] { return gate.renamerAtLock || gate.renamerChecked; });
    }, true, false, true, false, false);
    const std::string importMessage = U8(importer.Message);
    gate.Set(gate.importDone);
    rename.join();
    EXPECT_TRUE(imported) << importMessage;
    EXPECT_FALSE(renamed);
    EXPECT_EQ(renameMessage, "configuration node with name b already exists!");
    EXPECT_FALSE(testedDuringImport);
    EXPECT_EQ(RowsBelow(f.b, "/rn"), (std::vector<std::string>{"/rn", "/rn/a", "/rn/b", "/rn/b:V=INT:7", "/rn/c",
                                                              "/rn/d", "/rn/x", "/rn/x:K=INT:1"}));
  }

  // 2. The rename has tested and is about to write "b" when an import that makes "b" starts. The
  // database's own client finds the store's lock taken; the import waits for it, then finds the
  // renamed node and writes into it.
  {
    f.b.Cli("DELETE FROM qz_configuration");
    Seed(f.b, {"/rn/x:K=INT:1"});
    RaceGate gate;
    M importer(false, f.b.ConnectionString(), u"qz_configuration");
    M renamer(false, f.b.ConnectionString(), u"qz_configuration");
    importer.ImportBatchHoldMs = 3600 * 1000;
    gate.importer = &importer;
    gate.renamer = &renamer;
    std::thread import;
    bool imported = false;
    std::string importMessage;
    bool lockHeld = false;
    gate.atRenameCheck = [&] {
      lockHeld = CreationLockHeld(f.b);
      import = std::thread([&] {
        UnicodeString info;
        imported = importer.Import(u"", U16(file), info, nullptr, true, false, false, false, false);
        importMessage = U8(importer.Message);
      });
      gate.Wait([&] { return gate.importerAtLock; });
    };
    RaceHookScope hook(gate);
    const bool renamed = renamer.RenameKey(u"/rn/x", u"b");
    const std::string renameMessage = U8(renamer.Message);
    import.join();
    EXPECT_TRUE(lockHeld);
    EXPECT_TRUE(renamed) << renameMessage;
    EXPECT_TRUE(imported) << importMessage;
    EXPECT_EQ(RowsBelow(f.b, "/rn"), (std::vector<std::string>{"/rn", "/rn/a", "/rn/b", "/rn/b:K=INT:1",
                                                              "/rn/b:V=INT:7", "/rn/c", "/rn/d"}));
    EXPECT_EQ(importer.GetParentTreeId(u"/rn/b", false, false), TIdType(f.b.Cli(
        "SELECT ID FROM qz_configuration WHERE KEYNAME = 'b' AND DATATYPE = 'TREE'").substr(0, 32)));
  }

  // 3. Re-keying a node: found again and given its new id under the lock, with its rows.
  {
    f.b.Cli("DELETE FROM qz_configuration");
    Seed(f.b, {"/rn/x/y:K=INT:1"});
    RaceGate gate;
    bool lockHeld = false;
    gate.atRekey = [&] { lockHeld = CreationLockHeld(f.b); };
    RaceHookScope hook(gate);
    M store(false, f.b.ConnectionString(), u"qz_configuration");
    const TIdType newId("0000000000000000000000000000FEED");
    EXPECT_EQ(store.GetParentTreeId(u"/rn/x", newId, true), newId) << U8(store.Message);
    EXPECT_TRUE(lockHeld);
    EXPECT_EQ(RowsBelow(f.b, "/rn"), (std::vector<std::string>{"/rn", "/rn/x", "/rn/x/y", "/rn/x/y:K=INT:1"}));
    EXPECT_EQ(f.b.Cli("SELECT COUNT(*) FROM qz_configuration WHERE PARENTID = '" + newId.str() + "'"), "1\n");
  }

  // 4. A deletion has written its backup when another process writes a new value below the tree:
  // the write waits for the deletion, then makes its node again. Nothing is deleted that the backup
  // does not hold.
  for (const bool valuesOnly : {false, true}) {
    SCOPED_TRACE(valuesOnly ? "DeleteNodeProperties" : "DeleteConfigTree");
    f.b.Cli("DELETE FROM qz_configuration");
    Seed(f.b, {"/del/a:K=INT:1"});
    std::filesystem::remove_all(installation.root.Path() + "/sys/backup");
    RaceGate gate;
    M deleter(false, f.b.ConnectionString(), u"qz_configuration");
    M writer(false, f.b.ConnectionString(), u"qz_configuration");
    gate.importer = &writer;
    ASSERT_FALSE(M::IsTIdStringEmpty(writer.GetParentTreeId(u"/del/a", false, false))) << U8(writer.Message);
    std::thread write;
    bool written = false;
    gate.atDelete = [&] {
      write = std::thread([&] { written = writer.SetConfigValue(u"/del/a", u"L", Variant(int32_t{2})); });
      gate.Wait([&] { return gate.importerAtLock; });
    };
    RaceHookScope hook(gate);
    const bool deleted = valuesOnly ? deleter.DeleteNodeProperties(u"/del/a") : deleter.DeleteConfigTree(u"/del");
    EXPECT_TRUE(deleted) << U8(deleter.Message);
    write.join();
    EXPECT_TRUE(written) << U8(writer.Message);
    const auto backups = installation.Backups();
    ASSERT_EQ(backups.size(), 1u);
    const std::string backup = qztest::ReadFile(installation.root.Path() + "/sys/backup/" + backups[0]);
    EXPECT_NE(backup.find("Name=\"K\""), std::string::npos) << backup;
    EXPECT_EQ(backup.find("Name=\"L\""), std::string::npos) << backup;
    // The tree's nodes made again by the write, or kept with the values deleted.
    EXPECT_EQ(RowsBelow(f.b, "/del"), (std::vector<std::string>{"/del", "/del/a", "/del/a:L=INT:2"}));
  }

  // 5. A rename refused or made: a node that is gone, and the top level, where an empty and a
  // missing parent are the same root (as for node creation).
  {
    f.b.Cli("DELETE FROM qz_configuration");
    Seed(f.b, {"/top1", "/top2"});
    f.b.Cli("UPDATE qz_configuration SET PARENTID = NULL WHERE KEYNAME = 'top2'");
    M store(false, f.b.ConnectionString(), u"qz_configuration");
    EXPECT_FALSE(store.RenameKey(u"/top2", u"top1"));
    EXPECT_EQ(U8(store.Message), "configuration node with name top1 already exists!");
    EXPECT_TRUE(store.RenameKey(u"/top2", u"top3")) << U8(store.Message);
    EXPECT_FALSE(store.RenameKeyById(TIdType("0000000000000000000000000000DEAD"), u"z"));
    EXPECT_EQ(U8(store.Message), "configuration node 0000000000000000000000000000DEAD does not exist!");
    EXPECT_EQ(Rows(f.b), (std::vector<std::string>{"/top1", "/top3"}));
  }
}

// An import over values no user changed (Overwrite and KeepUserContent) in one long batch: a
// user's change of a value after the import looked at it and before it writes it (from the
// progress callback, which comes between) is kept. On MariaDB the database's client makes the
// change on its own connection and the import's write finds it; on SQLite the open batch keeps the
// client from writing at all.
template <class Backend>
void RunUserChangeInsideABatch() {
  Installation installation;
  qztest::TempDir dir("qzkeepuser");
  const std::string file = dir.Path() + "/k.xml";
  qztest::WriteFile(file, BatchDocument("<Property Name=\"W\" DataType=\"STRING\">w</Property>"));
  Fixture<Backend> f({"/bt/n1:Z=INT:30", "/bt/n1:Y=INT:20"});
  M& s = *f.store;
  s.ImportBatchHoldMs = 3600 * 1000;
  bool changed = false;
  std::string refusal;
  UnicodeString info;
  ASSERT_TRUE(s.Import(u"", U16(file), info, [&](const UnicodeString& at) {
    if (U8(at) != "/bt/n1/Z") return;
    try {
      f.b.Cli("UPDATE qz_configuration SET KEYVALUE = '99', CHANGEUSER = 'bob' WHERE KEYNAME = 'Z'");
      changed = true;
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
  }, true, false, false, true, false)) << U8(s.Message);
  const auto rows = RowsBelow(f.b, "/bt/n1");
  EXPECT_NE(std::find(rows.begin(), rows.end(), "/bt/n1:Y=INT:2"), rows.end());  // no user: replaced
  if constexpr (std::is_same_v<Backend, MariaDbBackend>) {
    EXPECT_TRUE(changed);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "/bt/n1:Z=INT:99"), rows.end()) << ::testing::PrintToString(rows);
  } else {
    EXPECT_FALSE(changed);
    EXPECT_NE(refusal.find("locked"), std::string::npos) << refusal;
    EXPECT_NE(std::find(rows.begin(), rows.end(), "/bt/n1:Z=INT:3"), rows.end()) << ::testing::PrintToString(rows);
  }
  // The plain call with KeepUserContent leaves the user's value, and writes one nobody changed.
  f.b.Cli("UPDATE qz_configuration SET KEYVALUE = '99', CHANGEUSER = 'bob' WHERE KEYNAME = 'Z'");
  EXPECT_TRUE(s.SetConfigValue(u"/bt/n1", u"Z", Variant(int32_t{5}), true)) << U8(s.Message);
  EXPECT_TRUE(s.SetConfigValue(u"/bt/n1", u"Y", Variant(int32_t{6}), TDataTypeStr(u"INT"), true)) << U8(s.Message);
  EXPECT_EQ(Show(s.GetConfigValue(u"/bt/n1", u"Z", Variant(), false)), "INT64:99");
  EXPECT_EQ(Show(s.GetConfigValue(u"/bt/n1", u"Y", Variant(), false)), "INT64:6");
}

}  // namespace config_import

namespace config_import {

// An in-store backup, persistent or not, made while another store prunes the backups of the same
// key (CreateBackup keeping none). The pruner starts after the first value was copied into the new
// backup, within the copy's one batch; the maker goes on once the pruner is about to list, test and delete the backups. Each
// backup the maker reports made is whole in the end, or gone whole (pruned after it was made); the
// persistent ones stay.
template <class Backend>
void RunBackupWhilePruned() {
  Installation installation;
  Fixture<Backend> f({"/bk:A=INT:1", "/bk:B=STRING:two", "/bk:C=INT:3"});
  M maker(false, f.b.ConnectionString(), u"qz_configuration");
  M pruner(false, f.b.ConnectionString(), u"qz_configuration");
  // The maker's copy is one batch: the pruner, come in the middle of it, waits for its end.
  maker.ImportBatchHoldMs = 3600 * 1000;
  TStringList props;
  for (const char16_t* name : {u"A", u"B", u"C"}) props.Add(name);
  // A backup there already, so the pruner always has one to test.
  ASSERT_TRUE(pruner.CreateBackup(u"/bk", props, u"", 0, false)) << U8(pruner.Message);
  for (const bool persistent : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(persistent ? "persistent" : "not persistent") + ", round " + std::to_string(round));
      RaceGate gate;
      gate.importer = &maker;
      gate.pruner = &pruner;
      bool atPrune = false, prunerDone = false, pruned = false;
      std::thread prune;
      gate.atPrune = [&] { gate.Set(atPrune); };
      gate.atBackup = [&] {
        if (prune.joinable()) return;
        prune = std::thread([&] {
          pruned = pruner.CreateBackup(u"/bk", props, u"", 0, false);
          gate.Set(prunerDone);
        });
        gate.Wait([&] { return atPrune || prunerDone; });
      };
      bool made = false;
      {
        RaceHookScope hook(gate);
        made = maker.CreateBackup(u"/bk", props, u"kept", -1, persistent);
        ASSERT_TRUE(prune.joinable());
        prune.join();
      }
      EXPECT_TRUE(made) << U8(maker.Message);
      EXPECT_TRUE(pruned) << U8(pruner.Message);
      EXPECT_TRUE(atPrune);
      // Every backup as the database's client reads it, whole: the pruner's own new one and the
      // persistent ones (the pruner lists the backups under the lock, once the maker's is whole,
      // and deletes it whole where it is not persistent).
      std::map<std::string, std::vector<std::string>> backups;
      for (const auto& row : qztest::SplitRows(f.b.Cli(
               "SELECT n.ID, v.KEYNAME FROM qz_configuration n JOIN qz_configuration v ON v.PARENTID = n.ID "
               "WHERE n.DATATYPE = 'TREE' AND n.KEYNAME LIKE 'Backup!_%' ESCAPE '!' ORDER BY n.ID, v.KEYNAME"))) {
        if (row.size() >= 2) backups[row[0]].push_back(row[1]);
      }
      const std::vector<std::string> own{"A", "B", "C", "CreationDate", "Date", "User"};
      const std::vector<std::string> plain{"A", "B", "C", "Comment", "CreationDate", "Date", "User"};
      const std::vector<std::string> kept{"A", "B", "C", "Comment", "CreationDate", "Date", "Persistent", "User"};
      std::map<std::string, int> kinds;
      for (const auto& [node, values] : backups) {
        const char* kind = std::find(values.begin(), values.end(), "Persistent") != values.end() ? "kept"
                           : std::find(values.begin(), values.end(), "Comment") != values.end() ? "plain"
                                                                                                 : "own";
        ++kinds[kind];
        const std::string k = kind;
        EXPECT_EQ(values, k == "kept" ? kept : k == "plain" ? plain : own) << node;
      }
      EXPECT_EQ(kinds["kept"], persistent ? round + 1 : 0);
      EXPECT_EQ(kinds["plain"], 0);
      EXPECT_EQ(kinds["own"], 1);
    }
  }
}

}  // namespace config_import

namespace config_import {

// Backups of a key and of the keys below it share one tree: the backup root of /a also holds the
// backup root of /a/b. Pruning the backups of /a, or of the root, takes only that key's own
// backups: never another key's (also where that key's name has a backup's form), never a
// persistent one, nor one an earlier version left half made after writing its "Persistent" mark
// first. A half-made plain backup of the key goes; whole plain ones go down to MaxBackups.
template <class Backend>
void RunNestedBackups() {
  Installation installation;
  Fixture<Backend> f({"/a:A=INT:1", "/a/b:B=INT:2", "/a/b/c:C=INT:3"});
  M& s = *f.store;
  TStringList names;
  for (const char16_t* name : {u"A", u"B", u"C"}) names.Add(name);
  const std::string root = "/kesta/Classes/Backups";
  // Every backup node below the backup root: its path below that root, "+P" when persistent.
  auto backups = [&] {
    std::map<std::string, std::string> out;
    std::vector<std::string> rows;
    for (const auto& row : Rows(f.b, true)) {
      if (row.rfind(root + "/", 0) == 0) rows.push_back(row);
    }
    for (const auto& row : rows) {
      const std::string path = row.substr(0, row.find(':'));
      const std::string last = path.substr(path.rfind('/') + 1);
      if (last.rfind("Backup_", 0) != 0 || last.size() != 24) continue;
      // A node named like a backup with nodes below it is a key's backup root, not a backup.
      if (std::any_of(rows.begin(), rows.end(), [&](const std::string& other) { return other.rfind(path + "/", 0) == 0; })) {
        continue;
      }
      std::string& flag = out[path.substr(root.size())];
      if (row.find(":Persistent=") != std::string::npos) flag = "+P";
    }
    return out;
  };
  int64_t ms = platform::UtcDateTimeToUnixMs(platform::EncodeDate(2024, 1, 1));
  // A backup made at the next millisecond; its path below the backup root.
  auto make = [&](const char16_t* key, int32_t maxBackups, bool persistent) {
    const int64_t t = ++ms;
    platform::SetClock([t] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(t)); });
    const auto before = backups();
    EXPECT_TRUE(s.CreateBackup(key, names, u"", maxBackups, persistent)) << U8(s.Message);
    platform::ResetClock();
    for (const auto& [path, flag] : backups()) {
      if (!before.count(path)) return path;
    }
    ADD_FAILURE() << "no backup of " << U8(key) << " made";
    return std::string();
  };
  const std::string p1 = make(u"/a/b", -1, true);
  const std::string p2 = make(u"/a/b", -1, true);
  const std::string plainB = make(u"/a/b", -1, false);
  const std::string pc = make(u"/a/b/c", -1, true);
  // A key whose name has a backup's form, below /a: its backup root looks like a backup of /a.
  ASSERT_TRUE(s.SetConfigValue(u"/a/Backup_20200101000000000", u"X", Variant(int32_t{1}))) << U8(s.Message);
  const std::string odd = make(u"/a/Backup_20200101000000000", -1, false);
  const std::string a1 = make(u"/a", -1, false);
  // Remains below /a's backup root: one half made by an earlier version that marked it persistent
  // first, one half made and plain, and a node that is no backup.
  const std::string halfKept = "/a/Backup_20230101000000000";
  const std::string halfGone = "/a/Backup_20230101000000001";
  ASSERT_TRUE(s.SetConfigValue(U16(root + halfKept), u"Persistent", Variant(true))) << U8(s.Message);
  ASSERT_TRUE(s.SetConfigValue(U16(root + halfKept), u"A", Variant(int32_t{1}))) << U8(s.Message);
  ASSERT_TRUE(s.SetConfigValue(U16(root + halfGone), u"A", Variant(int32_t{1}))) << U8(s.Message);
  ASSERT_TRUE(s.SetConfigValue(U16(root + "/a/notes"), u"Text", Variant(u"mine"))) << U8(s.Message);
  ASSERT_EQ(backups().size(), 8u);

  std::map<std::string, std::string> expected = {{p1, "+P"},  {p2, "+P"},      {plainB, ""},
                                                 {pc, "+P"},  {odd, ""},       {halfKept, "+P"}};
  const std::string a2 = make(u"/a", 0, false);
  expected[a2] = "";
  EXPECT_EQ(backups(), expected) << "after the first backup of /a keeping none";
  EXPECT_EQ(a2.rfind("/a/Backup_", 0), 0u) << a2;
  // Present: `Rows` of the whole table, with the class nodes.
  auto present = [&](const std::string& prefix) {
    const auto all = Rows(f.b, true);
    return std::count_if(all.begin(), all.end(), [&](const std::string& row) { return row.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(present(root + "/a/notes:Text="), 1);

  // The root's backups are the direct children of the backup root: every other key's stay.
  const std::string r1 = make(u"/", 0, false);
  expected[r1] = "";
  EXPECT_EQ(backups(), expected) << "after a backup of the root keeping none";
  const std::string r2 = make(u"/", 0, true);
  expected.erase(r1);
  expected[r2] = "+P";
  EXPECT_EQ(backups(), expected) << "after a second backup of the root keeping none";

  // MaxBackups counts only the key's own whole backups.
  const std::string b4 = make(u"/a/b", 1, false);
  expected[b4] = "";
  expected.erase(plainB);
  EXPECT_EQ(backups(), expected) << "after a backup of /a/b keeping one";
  EXPECT_EQ(present(root + odd + ":"), 3);  // User, Date, CreationDate
}

}  // namespace config_import

namespace config_import {

// One store (another process's, with a cache of its own) renames a node, or a node above it,
// that this store has resolved and cached. A path below it that this store never resolved is then
// resolved afresh: written where its name says, as every other store finds it, never into the
// renamed node; where the other store made a node of the old name again, into that one.
template <class Backend>
void RunRenameUnderCachedWalk() {
  struct Case {
    const char* what;
    const char16_t* cached;   // written by this store first, on every node of the path (all cached)
    const char16_t* renamed;  // then renamed by the other store
    const char16_t* newName;
    bool remade;              // the other store then makes a node of the old name again
    const char16_t* written;  // then written by this store: a path below `cached`
    const char* lands;        // the row that write makes
    const char* never;        // where it must not land
  };
  const Case cases[] = {
      {"the cached node renamed", u"/r/b", u"/r/b", u"q", false, u"/r/b/d", "/r/b/d:W=INT:7", "/r/q/d"},
      {"a node above it renamed", u"/s/t/u", u"/s/t", u"moved", false, u"/s/t/u/w", "/s/t/u/w:W=INT:7",
       "/s/moved/u/w"},
      {"renamed and made again", u"/m/b", u"/m/b", u"q", true, u"/m/b/d", "/m/b/d:W=INT:7", "/m/q/d"},
      {"the top node renamed", u"/top/x", u"/top", u"other", false, u"/top/x/y", "/top/x/y:W=INT:7",
       "/other/x/y"},
  };
  Fixture<Backend> f({});
  M& self = *f.store;
  M other(false, f.b.ConnectionString(), u"qz_configuration");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A value on every node of the path: each of them is cached.
    const std::u16string cached = c.cached;
    for (std::size_t slash = cached.find(u'/', 1);; slash = cached.find(u'/', slash + 1)) {
      ASSERT_TRUE(self.SetConfigValue(cached.substr(0, slash), u"V", Variant(int32_t{1}))) << U8(self.Message);
      if (slash == std::u16string::npos) break;
    }
    ASSERT_TRUE(other.RenameKey(c.renamed, c.newName)) << U8(other.Message);
    if (c.remade) {
      ASSERT_TRUE(other.SetConfigValue(c.renamed, u"N", Variant(int32_t{2}))) << U8(other.Message);
    }
    ASSERT_TRUE(self.SetConfigValue(c.written, u"W", Variant(int32_t{7}))) << U8(self.Message);
    const auto rows = Rows(f.b);
    EXPECT_NE(std::find(rows.begin(), rows.end(), std::string(c.lands)), rows.end()) << ::testing::PrintToString(rows);
    EXPECT_EQ(RowsBelow(f.b, c.never), std::vector<std::string>{});
    // Every store reads it there.
    EXPECT_EQ(Show(other.GetConfigValue(c.written, u"W", Variant(), false)), "INT64:7");
    EXPECT_EQ(Show(self.GetConfigValue(c.written, u"W", Variant(), false)), "INT64:7");
  }
}

}  // namespace config_import

namespace config_import {

// A backup is copied in batches, as an import is written: between two, the creation lock is free,
// and another store writes new values (it would otherwise wait for the whole copy) and may prune
// the half-made backup, which the maker then begins again. Each batch here holds one write, and
// the other store writes at the start of each batch after the first (the maker about to take the
// lock). Where it prunes once, at the third batch, the backup is made whole on the next attempt;
// where it prunes at every batch, the maker gives up after its attempts, saying why, and leaves
// nothing half made of its own.
// Twelve values in /big, a store that backs them up one value a batch (the race hook's gate
// stops it before each batch) and another store on the same table.
template <class Backend>
struct BatchedBackup {
  static constexpr int kValues = 12;
  static std::vector<std::string> Tree() {
    std::vector<std::string> tree;
    for (int i = 0; i < kValues; ++i) tree.push_back("/big:V" + std::to_string(i) + "=INT:" + std::to_string(i));
    return tree;
  }
  Installation installation;
  Fixture<Backend> f{Tree()};
  M maker{false, f.b.ConnectionString(), u"qz_configuration"};
  M other{false, f.b.ConnectionString(), u"qz_configuration"};
  TStringList props;
  RaceGate gate;
  BatchedBackup() {
    maker.ImportBatchHoldMs = 0;
    for (int i = 0; i < kValues; ++i) props.Add(U16("V" + std::to_string(i)));
    gate.importer = &maker;
  }
  auto Parts() { return std::tie(f, maker, other, props, gate); }
};

template <class Backend>
void RunBackupInBatches() {
  for (const bool everyBatch : {false, true}) {
    SCOPED_TRACE(everyBatch ? "pruned at every batch" : "pruned once");
    BatchedBackup<Backend> t;
    constexpr int kValues = BatchedBackup<Backend>::kValues;
    auto [f, maker, other, props, gate] = t.Parts();  // references to t's members
    int batches = 0, written = 0;
    bool otherFailed = false;
    std::string failure;
    gate.atLock = [&] {
      // The maker's first batch begins its copy; each later one follows a batch given back.
      if (++batches == 1) return;
      if (!other.SetConfigValue(U16("/w/n" + std::to_string(batches)), u"N", Variant(int32_t{batches}))) {
        otherFailed = true;
        failure = U8(other.Message);
      }
      ++written;
      if (everyBatch || batches == 3) {
        if (!other.CreateBackup(u"/big", props, u"", 0, false)) {
          otherFailed = true;
          failure = U8(other.Message);
        }
      }
    };
    bool made = false;
    {
      RaceHookScope hook(gate);
      made = maker.CreateBackup(u"/big", props, u"made", -1, false);
    }
    EXPECT_FALSE(otherFailed) << failure;
    for (int n = 2; n <= batches; ++n) {
      EXPECT_EQ(Show(f.store->GetConfigValue(U16("/w/n" + std::to_string(n)), u"N", Variant(), false)),
                "INT64:" + std::to_string(n));
    }
    // Every backup of /big, by its values.
    std::map<std::string, std::vector<std::string>> backups;
    for (const auto& row : qztest::SplitRows(f.b.Cli(
             "SELECT n.ID, v.KEYNAME FROM qz_configuration n JOIN qz_configuration v ON v.PARENTID = n.ID "
             "WHERE n.DATATYPE = 'TREE' AND n.KEYNAME LIKE 'Backup!_%' ESCAPE '!' ORDER BY n.ID, v.KEYNAME"))) {
      if (row.size() >= 2) backups[row[0]].push_back(row[1]);
    }
    std::vector<std::string> whole;
    for (int i = 0; i < kValues; ++i) whole.push_back("V" + std::to_string(i));
    whole.insert(whole.end(), {"CreationDate", "Date", "User"});
    std::sort(whole.begin(), whole.end());
    std::vector<std::string> commented = whole;
    commented.push_back("Comment");
    std::sort(commented.begin(), commented.end());
    std::vector<std::vector<std::string>> found;
    for (const auto& [node, values] : backups) found.push_back(values);
    std::sort(found.begin(), found.end());
    if (everyBatch) {
      EXPECT_FALSE(made);
      EXPECT_NE(U8(maker.Message).find("was pruned by another process while it was made"), std::string::npos)
          << U8(maker.Message);
      // The other store's last backup alone (each of its backups pruned the one before).
      EXPECT_EQ(found, std::vector<std::vector<std::string>>{whole});
    } else {
      EXPECT_TRUE(made) << U8(maker.Message);
      EXPECT_GT(written, kValues);  // the other store wrote between the batches of one copy
      EXPECT_EQ(found, (std::vector<std::vector<std::string>>{commented, whole}));
    }
  }
}

// A backup written in batches is still one state of its key: every value is read before the
// first is written. Here another store changes the first and the last value between two batches
// of the copy (the first is copied before, the last after the change); the backup holds both old
// values, never the old first beside the new last.
template <class Backend>
void RunBackupIsOneStateOfItsKey() {
  BatchedBackup<Backend> t;
  constexpr int kValues = BatchedBackup<Backend>::kValues;
  auto [f, maker, other, props, gate] = t.Parts();  // references to t's members
  int batches = 0;
  bool otherFailed = false;
  gate.atLock = [&] {
    if (++batches != 3) return;
    otherFailed |= !other.SetConfigValue(u"/big", u"V0", Variant(int32_t{100}));
    otherFailed |= !other.SetConfigValue(u"/big", U16("V" + std::to_string(kValues - 1)), Variant(int32_t{111}));
  };
  bool made = false;
  {
    RaceHookScope hook(gate);
    made = maker.CreateBackup(u"/big", props, u"", -1, false);
  }
  ASSERT_TRUE(made) << U8(maker.Message);
  ASSERT_FALSE(otherFailed);
  ASSERT_GT(batches, 3);  // the change came in between two batches of the copy
  TConfigNodes backups;
  f.store->GetChildNodes(u"/kesta/Classes/Backups/big", backups, false);
  ASSERT_EQ(backups.size(), 1u);
  const UnicodeString key = M::Convert2VisKey(backups[0].Key);
  EXPECT_EQ(Show(f.store->GetConfigValue(key, u"V0", Variant(), false)), "INT64:0");
  EXPECT_EQ(Show(f.store->GetConfigValue(key, U16("V" + std::to_string(kValues - 1)), Variant(), false)),
            "INT64:" + std::to_string(kValues - 1));
}

}  // namespace config_import
