// The document log against real databases: the shipped DDL of qz_log/qz_meta and of the
// configuration store made with the database's own client, an installation whose data-link file
// points at that database, and every row checked with the client. Run on SQLite
// (qzConsoleToolsDocLog_test.cpp) and on a private MariaDB server
// (qzConsoleToolsDocLog_integration_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "InstalledStore.h"

namespace doclog_suite {

using installed_store::MariaDbBackend;
using installed_store::SqliteBackend;

template <class Backend>
class DocLogTest : public installed_store::InstalledStoreTest<Backend> {
 protected:
  // A log object with console and file output off.
  std::unique_ptr<TqzConsoleTools> Tools() {
    auto tools = std::make_unique<TqzConsoleTools>();
    tools->AsService = true;
    tools->LogToFile = false;
    tools->ServerTechName = u"ScanSvc";
    return tools;
  }
  // Stores the settings node's values.
  void Settings(const std::map<std::u16string, Variant>& values) { this->Store(u"/kesta/Software/Basics/Common", values); }
  std::vector<std::vector<std::string>> Meta(const std::string& docId) const {
    return this->Rows("SELECT FIELDNAME, FIELDVALUE FROM qz_meta WHERE DOCID = '" + docId + "' ORDER BY FIELDNAME");
  }
};

TYPED_TEST_SUITE_P(DocLogTest);

inline TqzMetaData Fields(const std::vector<std::pair<std::u16string, std::u16string>>& nameValues) {
  TqzMetaData data;
  for (const auto& [name, value] : nameValues) {
    TqzMetaField f;
    f.IntField = name;
    f.ExtField = name;
    f.Value = value;
    f.VarValue = Variant(value);
    data.push_back(f);
  }
  return data;
}

// Settings x event types: which calls succeed, which rows qz_log gets, what qz_meta holds after
// each event.
TYPED_TEST_P(DocLogTest, SettingsAndEventTypes) {
  struct Setting {
    bool log, meta;
  } settings[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  using Meta = std::vector<std::vector<std::string>>;
  for (const auto& s : settings) {
    SCOPED_TRACE(std::string("log ") + (s.log ? "on" : "off") + ", meta " + (s.meta ? "on" : "off"));
    this->backend_.Cli("DELETE FROM qz_log; DELETE FROM qz_meta;");
    this->Settings({{u"DocLogCreate", Variant(s.log)}, {u"DocMetaCreate", Variant(s.meta)}});
    auto tools = this->Tools();
    TIdType doc("0123456789ABCDEF0123456789ABCDEF"), stack("FEDCBA9876543210FEDCBA9876543210");
    struct Event {
      TqzLogInfoType type;
      TqzMetaData data;
      Meta after;  // qz_meta with the metadata table on
    } events[] = {
        {qzLog_Create, Fields({{u"A", u"1"}, {u"B", u"2"}}), {{"A", "1"}, {"B", "2"}}},
        {qzLog_Modify, Fields({{u"A", u"3"}, {u"C", u"\u00e4\u20ac"}}), {{"A", "3"}, {"C", "\xC3\xA4\xE2\x82\xAC"}}},
        {qzLog_Info, Fields({{u"Z", u"9"}}), {{"A", "3"}, {"C", "\xC3\xA4\xE2\x82\xAC"}}},
        {qzLog_Delete, Fields({}), {}},
    };
    for (auto& e : events) {
      EXPECT_EQ(tools->DocLog(e.type, u"event", doc, stack, u"", u"", u"Capture", e.data), s.log);
      EXPECT_EQ(this->Meta(doc.str()), s.meta ? e.after : Meta{});
    }
    const auto rows = this->Rows("SELECT LOGTYPE, USERNAME, HOST, SERVICE, APPLICATION, LOGTEXT, STACKID FROM qz_log "
                                 "WHERE DOCID = '0123456789ABCDEF0123456789ABCDEF' ORDER BY CREATIONDATE, LOGTYPE");
    std::vector<std::string> types;
    for (const auto& r : rows) {
      types.push_back(r.at(0));
      EXPECT_EQ(r, (std::vector<std::string>{r[0], "system", "localhost", "scansvc", "capture", "event",
                                             "FEDCBA9876543210FEDCBA9876543210"}));
    }
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, s.log ? (std::vector<std::string>{"create", "delete", "info", "modify"}) : std::vector<std::string>{});
    EXPECT_EQ(tools->DocLogCount.load(), s.log ? 4u : 0u);
  }
}

// Missing settings are stored with their defaults; the defaults write qz_log only. A field with a
// META_ column goes there, others do not; user and address are lower-cased.
TYPED_TEST_P(DocLogTest, DefaultsAndMetaColumns) {
  this->backend_.Cli("ALTER TABLE qz_log ADD META_INVOICENO VARCHAR(40) NULL");
  auto tools = this->Tools();
  TIdType doc("11111111111111111111111111111111"), stack;
  TqzMetaData data = Fields({{u"InvoiceNo", u"R-4711"}, {u"Nowhere", u"x"}});
  EXPECT_TRUE(tools->DocLog(u"Verify", u"checked \u00fc", doc, stack, u"Scanner.Example", u"Maria", u"App", data,
                            qzLog_Verify));
  EXPECT_EQ(this->Rows("SELECT LOGTYPE, USERNAME, HOST, META_INVOICENO, LOGTEXT FROM qz_log"),
            (std::vector<std::vector<std::string>>{{"verify", "maria", "scanner.example", "R-4711", "checked \xC3\xBC"}}));
  EXPECT_EQ(tools->DocLogMetaFields(), std::vector<UnicodeString>{u"META_INVOICENO"});
  EXPECT_TRUE(this->Meta(doc.str()).empty());
  const auto stored = this->Rows("SELECT KEYNAME, KEYVALUE FROM qz_configuration WHERE DATATYPE <> 'TREE' AND "
                                 "KEYNAME LIKE 'Doc%' ORDER BY KEYNAME");
  EXPECT_EQ(stored, (std::vector<std::vector<std::string>>{
                        {"DocLogCreate", "True"}, {"DocLogLevel", "4"}, {"DocLogRetention", "30"}, {"DocMetaCreate", "False"}}));
  // While the metadata table is off the settings are read once, before the first row: a change in
  // the store reaches the next object.
  this->Settings({{u"DocLogLevel", Variant(2)}});
  EXPECT_TRUE(tools->DocLog(qzLog_Debug, u"dbg", doc, stack, u"", u"", u"", {}));
  EXPECT_EQ(this->Rows("SELECT COUNT(*) FROM qz_log WHERE LOGTYPE = 'debug'"), (std::vector<std::vector<std::string>>{{"1"}}));
  this->backend_.Cli("DELETE FROM qz_log WHERE LOGTYPE = 'debug';");
  // Level 2: a debug entry given as a type is filtered (true, nothing written); as a text it is written.
  tools = this->Tools();
  EXPECT_TRUE(tools->DocLog(qzLog_Debug, u"dbg", doc, stack, u"", u"", u"", {}));
  EXPECT_EQ(this->Rows("SELECT COUNT(*) FROM qz_log WHERE LOGTYPE = 'debug'"), (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_TRUE(tools->DocLog(u"debug", u"dbg", doc, stack, u"", u"", u"", {}, qzLog_Debug));
  EXPECT_EQ(this->Rows("SELECT COUNT(*) FROM qz_log WHERE LOGTYPE = 'debug'"), (std::vector<std::vector<std::string>>{{"1"}}));
}

// While the metadata table is on, a setting changed in the store counts from the next call of the
// same object on (the object keeps its store open between calls).
TYPED_TEST_P(DocLogTest, SettingsChangedInTheStoreCountFromTheNextCall) {
  this->Settings({{u"DocMetaCreate", Variant(true)}});
  auto tools = this->Tools();
  TIdType doc("33333333333333333333333333333333"), stack;
  auto debugRows = [&] { return this->Rows("SELECT COUNT(*) FROM qz_log WHERE LOGTYPE = 'debug'").at(0).at(0); };
  EXPECT_TRUE(tools->DocLog(qzLog_Debug, u"d", doc, stack, u"", u"", u"", {}));
  EXPECT_EQ(debugRows(), "1");
  this->Settings({{u"DocLogLevel", Variant(2)}});
  EXPECT_TRUE(tools->DocLog(qzLog_Debug, u"d", doc, stack, u"", u"", u"", {}));
  EXPECT_EQ(debugRows(), "1");  // filtered by the new level
  this->Settings({{u"DocLogLevel", Variant(4)}, {u"DocLogCreate", Variant(false)}});
  EXPECT_FALSE(tools->DocLog(qzLog_Debug, u"d", doc, stack, u"", u"", u"", {}));
  EXPECT_EQ(debugRows(), "1");
  this->Settings({{u"DocLogCreate", Variant(true)}});
  EXPECT_TRUE(tools->DocLog(qzLog_Debug, u"d", doc, stack, u"", u"", u"", {}));
  EXPECT_EQ(debugRows(), "2");
}

// Values a META_ column does not take (too long, no number): MariaDB in strict mode refuses them
// and the row is written without them (the rest kept, what was left out logged); SQLite takes
// them as they are.
TYPED_TEST_P(DocLogTest, RefusedMetaValueKeepsTheRow) {
  this->backend_.Cli("ALTER TABLE qz_log ADD META_SHORT VARCHAR(5) NULL;");
  this->backend_.Cli("ALTER TABLE qz_log ADD META_NUMBER INT NULL;");
  this->backend_.Cli("ALTER TABLE qz_log ADD META_OK VARCHAR(40) NULL;");
  const bool strict = std::string(TypeParam::Name) == "MariaDB";
  struct Case {
    const char* name;
    std::vector<std::pair<std::u16string, std::u16string>> fields;
    std::vector<std::string> stored;  // META_SHORT, META_NUMBER, META_OK (empty: NULL)
    std::vector<std::string> storedStrict;
    std::vector<std::string> leftOutStrict;
  } cases[] = {
      {"all fit", {{u"Short", u"abc"}, {u"Number", u"42"}, {u"Ok", u"fine"}}, {"abc", "42", "fine"}, {"abc", "42", "fine"}, {}},
      {"too long", {{u"Short", u"toolong"}, {u"Ok", u"fine"}}, {"toolong", "", "fine"}, {"", "", "fine"}, {"META_SHORT"}},
      {"no number", {{u"Number", u"abc"}, {u"Ok", u"fine"}}, {"", "abc", "fine"}, {"", "", "fine"}, {"META_NUMBER"}},
      {"both", {{u"Short", u"toolong"}, {u"Number", u"abc"}, {u"Ok", u"fine"}},
       {"toolong", "abc", "fine"}, {"", "", "fine"}, {"META_SHORT", "META_NUMBER"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tools = this->Tools();
    tools->LogLevel = 5;
    char id[33];
    std::snprintf(id, sizeof id, "%032d", ++n);
    TIdType doc(id), stack;
    EXPECT_TRUE(tools->DocLog(qzLog_Info, u"row", doc, stack, u"", u"", u"", Fields(c.fields)));
    const auto rows = this->Rows("SELECT COALESCE(META_SHORT, ''), COALESCE(META_NUMBER, ''), COALESCE(META_OK, ''), "
                                 "LOGTEXT FROM qz_log WHERE DOCID = '" + std::string(id) + "'");
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> expected = strict ? c.storedStrict : c.stored;
    expected.push_back("row");
    EXPECT_EQ(rows[0], expected);
    TStringList lines;
    tools->GetIntLog(lines);
    const std::string logged = lines.Count() > 0 ? platform::WideToUtf8(lines.Text()) : std::string();
    const std::vector<std::string> leftOut = strict ? c.leftOutStrict : std::vector<std::string>{};
    for (const std::string& column : {std::string("META_SHORT"), std::string("META_NUMBER"), std::string("META_OK")}) {
      const bool wanted = std::find(leftOut.begin(), leftOut.end(), column) != leftOut.end();
      EXPECT_EQ(logged.find(column + " (") != std::string::npos, wanted) << column << " in: " << logged;
    }
  }
}

// Retention deletes exactly the rows older than the retention at the object's first row; 0 keeps all.
TYPED_TEST_P(DocLogTest, RetentionDeletesTheBackDatedRows) {
  for (int retention : {30, 0}) {
    SCOPED_TRACE(retention);
    this->backend_.Cli("DELETE FROM qz_log;");
    for (int days : {400, 31, 29, 1})
      this->backend_.Cli("INSERT INTO qz_log (DOCID, CREATIONDATE, LOGTYPE) VALUES ('OLD" + std::to_string(days) + "', " +
                         TypeParam::DaysAgo(days) + ", 'info');");
    this->Settings({{u"DocLogRetention", Variant(retention)}});
    auto tools = this->Tools();
    TIdType doc("NEW"), stack;
    ASSERT_TRUE(tools->DocLog(qzLog_Info, u"x", doc, stack, u"", u"", u"", {}));
    const auto rows = this->Rows("SELECT DOCID FROM qz_log ORDER BY CREATIONDATE");
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.at(0));
    EXPECT_EQ(ids, retention == 30 ? (std::vector<std::string>{"OLD29", "OLD1", "NEW"})
                                   : (std::vector<std::string>{"OLD400", "OLD31", "OLD29", "OLD1", "NEW"}));
  }
}

// An insert that fails after the delete of a modify event leaves the old metadata.
TYPED_TEST_P(DocLogTest, FailedModifyKeepsTheOldMetadata) {
  this->backend_.Cli("CREATE UNIQUE INDEX qz_meta_unique ON qz_meta (DOCID, FIELDNAME);");
  this->Settings({{u"DocMetaCreate", Variant(true)}});
  auto tools = this->Tools();
  TIdType doc("22222222222222222222222222222222"), stack;
  ASSERT_TRUE(tools->DocLog(qzLog_Create, u"c", doc, stack, u"", u"", u"", Fields({{u"A", u"1"}, {u"B", u"2"}})));
  // The second field repeats the first one's name: its insert fails after the delete ran.
  EXPECT_FALSE(tools->DocLog(qzLog_Modify, u"m", doc, stack, u"", u"", u"", Fields({{u"A", u"5"}, {u"A", u"6"}})));
  EXPECT_EQ(this->Meta(doc.str()), (std::vector<std::vector<std::string>>{{"A", "1"}, {"B", "2"}}));
  // The object goes on working afterwards.
  EXPECT_TRUE(tools->DocLog(qzLog_Modify, u"m", doc, stack, u"", u"", u"", Fields({{u"A", u"7"}})));
  EXPECT_EQ(this->Meta(doc.str()), (std::vector<std::vector<std::string>>{{"A", "7"}}));
}

REGISTER_TYPED_TEST_SUITE_P(DocLogTest, SettingsAndEventTypes, DefaultsAndMetaColumns, RetentionDeletesTheBackDatedRows,
                            FailedModifyKeepsTheOldMetadata, RefusedMetaValueKeepsTheRow,
                            SettingsChangedInTheStoreCountFromTheNextCall);

}  // namespace doclog_suite
