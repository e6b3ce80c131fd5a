// Node and value lists, node tests, subtree values, node XML texts and the package export on
// SQLite; the list helpers, key parts and package texts that need no database.
#include "ConfigListsSuite.h"
#include "MountNamespace.h"

namespace {

using namespace config_lists;

// Each one-line test runs the matching config_lists suite template with SqliteBackend as the
// database.
TEST(ConfigListsSqlite, NodeListsAndTheWalk) { RunNodeLists<SqliteBackend>(); }
TEST(ConfigListsSqlite, NodeProperties) { RunNodeProperties<SqliteBackend>(); }
TEST(ConfigListsSqlite, PrefixedValues) { RunSubProperties<SqliteBackend>(); }
TEST(ConfigListsSqlite, ChildTestsAndEmptyNodes) { RunNodeTests<SqliteBackend>(); }
TEST(ConfigListsSqlite, SubtreeCopy) { RunSubtreeCopy<SqliteBackend>(); }
TEST(ConfigListsSqlite, ContextHelp) { RunContextHelp<SqliteBackend>(); }
TEST(ConfigListsSqlite, NodeXml) { RunNodeXml<SqliteBackend>(); }
TEST(ConfigListsSqlite, Export) { RunExport<SqliteBackend>(); }
TEST(ConfigListsSqlite, ExportFaultsKeepTheOldFile) { RunExportFaults<SqliteBackend>(); }
TEST(ConfigListsSqlite, ExportLargeValues) { RunExportLargeValues<SqliteBackend>(); }

// The export writes beside its target first: a file name as long as a file system allows is taken,
// new and when a second subtree is added to it, and nothing else is left in the folder.
TEST(ConfigListsSqlite, ExportToTheLongestFileName) {
  Fixture<SqliteBackend> f(ExportTree());
  qztest::TempDir dir("qzexport");
  // 251 characters plus ".xml" make a 255-byte name, the name-length limit on common Linux file
  // systems such as ext4.
  const std::string leaf = std::string(251, 'p') + ".xml";
  const UnicodeString name = U16(dir.Path() + "/" + leaf);
  // The first pass creates the file and the second exports another root onto the same name, so
  // both the new and the existing case meet the length limit.
  for (const char16_t* root : {u"/pkg", u"/kesta/Scripts"}) {
    ASSERT_TRUE(f.store->Export(root, name, true, true, u"Paket", u"1.2.3.4", u"", false, qzCE_UTF8, nullptr, nullptr,
                                qzPDT_PlainText, false, "", false, u"", qzEFV_V1_5))
        << U8(f.store->Message);
    EXPECT_EQ(Xmllint(qztest::ReadFile(dir.Path() + "/" + leaf)), "valid");
    // ls -A also lists names that start with a dot, so a leftover temporary or lock file would
    // show; LC_ALL=C fixes the output format.
    EXPECT_EQ(qztest::RunProcess({"ls", "-A", dir.Path()}, "", {"LC_ALL=C"}).Out, leaf + "\n");
  }
}

// An export onto a file bind-mounted over its name (as in a container) cannot rename its temporary
// over it (EBUSY): the document is written into the mounted file, which keeps inode and mode, and
// nothing is left beside it.
TEST(ConfigListsSqlite, ExportOverABindMountedFile) {
  Fixture<SqliteBackend> f(ExportTree());
  qztest::TempDir dir("qzexport");
  const std::string etc = dir.Path() + "/etc", outside = dir.Path() + "/outside";
  ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string target = etc + "/pkg.xml", file = outside + "/pkg.xml";
  qztest::WriteFile(target, "the file under the mount\n");
  qztest::WriteFile(file, "old content\n");
  // An unusual mode (0604) makes it visible if the file is replaced rather than written in place.
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  struct stat before {};
  // Inode and mode are recorded now and compared after the export to prove the same file was
  // written.
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string why;
  // The store (with its connection-check thread) is opened in the child: a process forked while
  // another of its threads holds a lock (the allocator's, say) would wait for it for ever.
  f.store.reset();
  // In the child: 1 when a rename over the mount is not refused, 2 when the export fails.
  const std::optional<int> rc = qztest::RunWithBindMounts({{file, target}}, [&] {
    qztest::WriteFile(etc + "/probe", "x");
    // The probe checks this environment's premise: a rename onto the mounted name must fail with
    // EBUSY, otherwise the test means nothing and the child returns 1.
    if (::rename((etc + "/probe").c_str(), target.c_str()) == 0 || errno != EBUSY) return 1;
    ::unlink((etc + "/probe").c_str());
    // The child opens a store of its own on the same database and table, after the parent's store
    // was closed above.
    M store(false, f.b.ConnectionString(), u"qz_configuration");
    return store.Export(u"/pkg", U16(target), true, false, u"", u"", u"", false, qzCE_UTF8, nullptr, nullptr,
                        qzPDT_PlainText, false, "", false, u"", qzEFV_V1_5)
               ? 0
               : 2;
  }, why);
  // No result means the mount could not be set up here, so the test is skipped, not failed.
  if (!rc) GTEST_SKIP() << why;
  ASSERT_NE(*rc, 1) << "a rename over the bind mount was not refused with EBUSY";
  EXPECT_EQ(*rc, 0) << "the export failed";
  EXPECT_EQ(Xmllint(qztest::ReadFile(file)), "valid");
  EXPECT_NE(qztest::ReadFile(file).find("pkg"), std::string::npos);
  // Outside the child the mount is gone, so target still shows its old text, and the export's
  // document reached only the mounted file.
  EXPECT_EQ(qztest::ReadFile(target), "the file under the mount\n");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // No temporary or journal left; the writers' lock file stays once made.
  EXPECT_EQ(qztest::RunProcess({"ls", "-A", etc}, "", {"LC_ALL=C"}).Out, ".pkg.xml.~lock\npkg.xml\n");
}

// A table without the change columns: no user, date or dimension.
TEST(ConfigListsSqlite, LayoutWithoutChangeColumns) {
  StoreEnvironment env;
  qztest::SqliteDb db;
  // This table has no DIMENSION, CHANGEUSER or CHANGEDATE column: one TREE node n with one INT
  // child V.
  db.Exec("CREATE TABLE qz_v1 (ID VARCHAR(32) PRIMARY KEY, PARENTID VARCHAR(32), KEYNAME VARCHAR(255), "
          "DATATYPE VARCHAR(8), KEYVALUE TEXT);"
          "INSERT INTO qz_v1 VALUES ('00000000000000000000000000000001', '', 'n', 'TREE', '');"
          "INSERT INTO qz_v1 VALUES ('00000000000000000000000000000002', '00000000000000000000000000000001', 'V', "
          "'INT', '3');");
  M s(false, db.ConnectionString(), u"qz_v1");
  // The probe finds no change columns and picks the older layout.
  ASSERT_EQ(s.TableStructureType, TST_V1);
  TProperties list;
  ASSERT_TRUE(s.GetNodeProperties(u"/n", list, true, false, false, u"", "", false, true, false)) << U8(s.Message);
  // The entry keeps its stored type INT, while the value comes back as a 64-bit integer variant.
  ASSERT_EQ(Props(list), "V=INT:INT64:3");
  // With no columns to read, user and dimension stay empty and the change date stays zero.
  EXPECT_EQ(list[0].User, u"");
  EXPECT_EQ(list[0].Dimension, u"");
  EXPECT_EQ(list[0].Changed, 0);
}

// A chain deeper than 256 levels ends the walk with an error instead of recursing on.
TEST(ConfigListsSqlite, WalkStopsBelow256Levels) {
  std::string path;
  for (int i = 0; i < 260; ++i) path += "/n";
  Fixture<SqliteBackend> f({path});
  TConfigNodes list;
  EXPECT_FALSE(f.store->GetRecursiveChildNodes(u"/n", list, true, true, false));
  EXPECT_EQ(U8(f.store->Message), "the tree below /n has more than 256 levels");
  // The walk returns nothing at all on this error, not the levels it reached before the limit.
  EXPECT_TRUE(list.empty());
  qztest::TempDir dir("qzdeep");
  // The export walks the same tree and fails with the same message before writing.
  EXPECT_FALSE(f.store->Export(u"/n", U16(dir.Path() + "/deep.xml"), true, false, u"", u"", u"", false, qzCE_UTF8,
                               nullptr, nullptr, qzPDT_Unknown, false, "", false, u"", qzEFV_V1_5));
  EXPECT_EQ(U8(f.store->Message), "the tree below /n has more than 256 levels");
}

TEST(ConfigLists, SortNodes) {
  TConfigNodes list;
  // Six nodes are built with the name in both name fields, and the second "a" then gets a
  // different Key.
  for (const char16_t* name : {u"b", u"a", u"A", u"B", u"ab", u"a"}) list.push_back(TConfigNode{TIdType(), name, name, u""});
  list[5].Key = u"second a";
  // The sort is ordinal: upper case before lower and "a" before "ab". "second a" lands between the
  // two names that follow "a", so the order comes from the name, not the Key, and the two equal
  // names keep their input order.
  ASSERT_TRUE(M::SortNodes(list));
  std::string names;
  for (const auto& n : list) names += U8(n.Key) + " ";
  EXPECT_EQ(names, "A B a second a ab b ");
}

TEST(ConfigLists, ListHelpers) {
  StoreEnvironment env;
  SqliteBackend b;
  M s(false, b.ConnectionString(), u"qz_configuration");
  s.Username = u"tester";
  TProperties list;
  EXPECT_FALSE(s.SetPropertyValueByName(u"Port", Variant(int32_t{80}), list));
  EXPECT_TRUE(s.SetPropertyValueByName(u"PORT", u"sub", Variant(u"81"), list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(U8(list[0].Name), "PORT");
  EXPECT_EQ(U8(list[0].SubName), "sub");
  // A text value gets the type UCS4STR, and the store's Username becomes the entry's User; the Id
  // stays empty because nothing was written to the database.
  EXPECT_EQ(U8(list[0].DataType), "UCS4STR");
  EXPECT_EQ(U8(list[0].User), "tester");
  EXPECT_TRUE(list[0].Id.empty());
  // Lower-case "port" finds "PORT" at index 0, and a missing name gives -1.
  EXPECT_EQ(M::GetPropertyIdByName(u"port", list), 0);
  EXPECT_EQ(M::GetPropertyIdByName(u"host", list), -1);

  // With false, a missing name returns the default and adds nothing, so the size stays 1.
  EXPECT_EQ(Show(s.GetPropertyValueByName(u"Host", Variant(u"h"), list, false)), "UCS4STR:h");
  EXPECT_EQ(list.size(), 1u);
  // With true, a missing name is added with a new 32-character id, the default's type, and SORTLN
  // 12 taken from the numeric name. The next call returns the stored 6 instead of the default and
  // adds no second entry.
  EXPECT_EQ(Show(s.GetPropertyValueByName(u"12", Variant(int32_t{5}), list, true)), "INT:5");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Id.size(), 32u);
  EXPECT_EQ(list[1].SORTLN, 12u);
  EXPECT_EQ(U8(list[1].DataType), "INT");
  list[1].Value = Variant(int32_t{6});
  EXPECT_EQ(Show(s.GetPropertyValueByName(u"12", Variant(int32_t{5}), list, true)), "INT:6");
  EXPECT_EQ(list.size(), 2u);

  TProperties defaults;
  s.SetPropertyValueByName(u"Host", Variant(u"default"), defaults);
  s.SetPropertyValueByName(u"Port", Variant(int32_t{1}), defaults);
  // The static form looks in list first, then in defaults, then falls back to the given default.
  // host is only in defaults, port is in list (81), and none is in neither (x).
  EXPECT_EQ(Show(M::GetPropertyValueByName(u"host", Variant(u"x"), list, defaults)), "UCS4STR:default");
  EXPECT_EQ(Show(M::GetPropertyValueByName(u"port", Variant(u"x"), list, defaults)), "UCS4STR:81");
  EXPECT_EQ(Show(M::GetPropertyValueByName(u"none", Variant(u"x"), list, defaults)), "UCS4STR:x");

  TProperties noSortl(1);
  noSortl[0].Name = u"Port";
  EXPECT_EQ(M::GetPropertyIdByName(u"Port", noSortl), -1);  // lookups compare SORTL only

  s.SetPropertyValueByName(u"a", Variant(int32_t{1}), list);
  // The copy takes its SORTL from "a", so renaming it "A" leaves two entries that match. Deleting
  // "A" removes only the first match, the original "a", and the copy with value 2 stays.
  list.push_back(list.back());
  list.back().Name = u"A";
  list.back().Value = Variant(int32_t{2});
  EXPECT_TRUE(M::DeletePropertyValueByName(u"A", list));
  EXPECT_EQ(Props(list), "PORT=UCS4STR:UCS4STR:81 12=INT:INT:6 A=INT:INT:2");
  EXPECT_FALSE(M::DeletePropertyValueByName(u"zz", list));
}

TEST(ConfigLists, KeyPartsNameSpacesAndShortPaths) {
  struct Row {
    const char16_t* key;
    const char* parts;
    const char* top;
  };
  // Each row gives the key, its parts joined with '|', and the last part. %2F stays undecoded,
  // trailing spaces are cut, and "/" has no parts and an empty last name.
  for (const Row& r : std::vector<Row>{{u"/a/b%2Fc/d", "a|b%2Fc|d|", "d"},
                                       {u"a", "a|", "a"},
                                       {u"/", "", ""},
                                       {u"/x/last  ", "x|last|", "last"}}) {
    TStringList parts;
    ASSERT_TRUE(M::GetNodeParts(r.key, parts));
    std::string joined;
    for (int i = 0; i < parts.Count(); ++i) joined += U8(parts[i]) + "|";
    EXPECT_EQ(joined, r.parts) << U8(r.key);
    EXPECT_EQ(U8(M::GetTopNodeName(r.key)), r.top) << U8(r.key);
  }
  // Matching ignores case and a missing leading slash. Includes and Resources count as namespace
  // nodes themselves, along with everything below them, as do nodes below Module05. Scripts itself
  // and its other children do not.
  for (const auto& [key, inside] : std::vector<std::pair<const char16_t*, bool>>{
           {u"/kesta/Scripts/Includes", true},
           {u"/KESTA/scripts/includes/lib/x", true},
           {u"kesta/Resources/", true},
           {u"/kesta/Scripts", false},
           {u"/kesta/Scripts/Other", false},
           {u"/kesta/Scripts/Module05/a", true}}) {
    EXPECT_EQ(M::IsNameSpaceNode(key), inside) << U8(key);
  }
  struct Short {
    const char16_t* path;
    int max;
    const char* result;
  };
  // Shortening keeps the last part whole and tries "/first/.../last", then "/.../last", then
  // ".../last". For "/abc/defgh/last" with max 12, the full path is 15 characters and
  // "/abc/.../last" is 13, so the result is "/.../last" at 9. ".../Connection" is returned at 14,
  // past its max of 12, because the last part is never cut.
  for (const Short& r : std::vector<Short>{
           {u"/kesta/Software/Basics/HTTP/SSL", 40, "/kesta/Software/Basics/HTTP/SSL"},
           {u"/kesta/Software/Services/Archive/Settings/Server/Connection", 30, "/kesta/.../Connection"},
           {u"/kesta/Software/Services/Archive/Settings/Server/Connection", 12, ".../Connection"},
           {u"/a/b/c/d/eeeeeeeeee", 18, "/a/.../eeeeeeeeee"},
           {u"/abc/defgh/last  ", 12, "/.../last"}}) {
    const std::string result = U8(M::GetShortPath(r.path, r.max));
    EXPECT_EQ(result, r.result) << U8(r.path);
  }
}

TEST(ConfigLists, PackageTexts) {
  // The expected hashes are fixed values. The second row passes non-ASCII letters and a character
  // outside the Basic Multilingual Plane through the same hash.
  EXPECT_EQ(M::GetPackageHash(u"Demo", u"1.2.3.4", u"0123456789ABCDEF0123456789ABCDEF", u"2024-01-02 03:04:05"),
            "35725C6F0222205BECD9D0343C665A6D");
  EXPECT_EQ(M::GetPackageHash(u"Paket Ä😀", u"1.2.3.4", u"0123456789ABCDEF0123456789ABCDEF", u"2024-01-02 03:04:05"),
            "F909DB95EFBFAA26D847C84B1F484327");
  // The date text ignores the locale's separators.
  platform::TFormatSettings settings = platform::InvariantFormatSettings();
  settings.DateSeparator = u'.';
  settings.TimeSeparator = u'.';
  platform::SetFormatSettings(settings);
  // The 999 milliseconds are dropped, not rounded, so the seconds stay 05.
  EXPECT_EQ(U8(M::PackageDateText(platform::EncodeDate(2024, 1, 2) + platform::EncodeTime(3, 4, 5, 999))),
            "2024-01-02 03:04:05");
  // The invariant settings are restored so later tests do not run under the dotted separators.
  platform::SetFormatSettings(platform::InvariantFormatSettings());
  // Only exact texts are known: "1.6" and " 1.3", which has a leading space, both give Unknown.
  for (const auto& [text, version] : std::vector<std::pair<const char16_t*, TqzExportFormatVersion>>{
           {u"1.2", qzEFV_V1_2}, {u"1.5", qzEFV_V1_5}, {u"1.6", qzEFV_Unknown}, {u" 1.3", qzEFV_Unknown}}) {
    EXPECT_EQ(M::GetExportFormatVersion(text), version) << U8(text);
  }
  EXPECT_EQ(U8(M::GetExportFormatVersionStr(qzEFV_Unknown)), "Unknown");
  // "markdown" maps to the MarkDown kind while "html" is not known, and the Unknown kind's text is
  // empty.
  EXPECT_EQ(M::GetPackageDescriptionType(u"markdown"), qzPDT_MarkDown);
  EXPECT_EQ(M::GetPackageDescriptionType(u"html"), qzPDT_Unknown);
  EXPECT_EQ(U8(M::GetPackageDescriptionTypeStr(qzPDT_RichText)), "RichText");
  EXPECT_EQ(U8(M::GetPackageDescriptionTypeStr(qzPDT_Unknown)), "");
}

}  // namespace
