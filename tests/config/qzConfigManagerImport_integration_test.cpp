// Tree deletion, rename, search, in-store backups, locale settings and the package import on a
// private MariaDB server.
#include "ConfigImportSuite.h"

namespace {

using namespace config_import;

TEST(ConfigImportMariaDb, ExportDeleteImportRoundTrip) { RunRoundTrip<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, WritePolicy) { RunWritePolicy<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, PackageImport) { RunPackageImport<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, ZipImport) { RunZipImport<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, RefusedDocuments) { RunRefusedDocuments<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, Deletion) { RunDeletion<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, ChangedTextsAreReported) { RunChangedTexts<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, EmptyNodeName) { RunEmptyNodeName<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, RenameAndSearch) { RunRenameAndSearch<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, RenameRacingImport) { RunRenameRacingImport<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, InvalidEncodings) { RunInvalidEncodings<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, UserChangeInsideABatch) { RunUserChangeInsideABatch<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, BackupsAndLocale) { RunBackupsAndLocale<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, ServiceRegistry) { RunServiceRegistry<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, PermissionObjects) { RunPermissionObjects<MariaDbBackend>(); }

TEST(ConfigImportMariaDb, BlankTextsAndReferences) { RunBlankTextsAndReferences<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, DeepTreeRestore) { RunDeepTreeRestore<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, BatchBoundaries) { RunBatchBoundaries<MariaDbBackend>(); }

// The server goes down during an import, and once it is back the next import of the same process
// writes (it checks the connection first, as every operation does after an error). The restart
// comes after the import, which then fails, or during it, which the import may survive (the
// database layer opens a new link for a statement that found its link dead).
TEST(ConfigImportMariaDb, ImportAfterAnOutageDuringAnImport) {
  Installation installation;
  Fixture<MariaDbBackend> f({});
  M& s = *f.store;
  qztest::TempDir dir("qzoutage");
  const std::string file = dir.Path() + "/o.xml";
  std::string xml = "<?xml version=\"1.0\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\"><Content "
                    "RootNode=\"/out\">";
  for (int i = 0; i < 40; ++i) {
    xml += "<Node Name=\"n" + std::to_string(i) + "\"><Property Name=\"V\" DataType=\"INT\">" + std::to_string(i) +
           "</Property></Node>";
  }
  qztest::WriteFile(file, xml + "</Content></n7Document>");
  for (const bool restartDuringImport : {false, true}) {
    SCOPED_TRACE(restartDuringImport ? "restarted during the import" : "restarted after the import");
    f.b.Cli("DELETE FROM qz_configuration");
    int nodes = 0;
    UnicodeString info;
    const bool first = s.Import(u"", U16(file), info, [&](const UnicodeString&) {
      if (++nodes != 10) return;
      f.b.server.Kill();
      if (restartDuringImport) f.b.server.Restart();
    }, true, false, true, false, false);
    if (!restartDuringImport) {
      EXPECT_FALSE(first);
      f.b.server.Restart();
    }
    EXPECT_EQ(U8(s.Message).empty(), first);
    ASSERT_TRUE(s.Import(u"", U16(file), info, nullptr, true, false, false, false, false)) << U8(s.Message);
    EXPECT_EQ(RowsBelow(f.b, "/out").size(), 81u);
  }
}

TEST(ConfigImportMariaDb, LongTexts) { RunLongTexts<MariaDbBackend>(); }

}  // namespace
