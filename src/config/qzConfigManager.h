// TqzConfigManager: the configuration store. Hierarchical configuration trees kept in one
// database table (default "qz_configuration"): every node and every value is one row.
//
//   column      content
//   ID          32 upper-case hexadecimal digits (TqzTools::CreateId), primary key
//   PARENTID    ID of the node holding the row; empty (or NULL) at the root
//   KEYNAME     the node's or value's name, decoded ("/" stored as "/")
//   DIMENSION   layout V2 only; never written by the store
//   DATATYPE    "TREE" for a node; for a value its type name (GetVarTypeStr, or the writer's)
//   KEYVALUE    the value as its locale-independent storage text (TqzTypes::VarToStrExt)
//   CHANGEUSER  layout V2 only: user of the last tracked change
//   CHANGEDATE  layout V2 only: local time of the last tracked change
//
// The store never creates its table; src/config/sql/ holds the DDL for SQLite and MariaDB.
//
// One class, one header; the definitions are split by concern:
//   qzConfigManager.cpp        construction, the connection and its check thread, the error
//                              convention, statement helpers, change columns
//   qzConfigManagerKeys.cpp    key path forms, node resolution, id -> path, the key cache
//   qzConfigManagerValues.cpp  typed values, change ticks and per-flag signals
//   qzConfigManagerLists.cpp   node lists, the recursive walk, value lists of a node and the
//                              in-memory list helpers
//   qzConfigManagerSubtrees.cpp child-node tests, subtree values, prefixed values, context help
//   qzConfigManagerXml.cpp     node values and child lists as XML configuration texts, key
//                              parts, the namespace test and the short display path
//   qzConfigManagerExport.cpp  export of a subtree as a plain document or a package
//   qzConfigManagerDelete.cpp  deletion of a tree or of a node's values, with backup files
//   qzConfigManagerMaintenance.cpp  rename, search, in-store backups, locale settings
//   qzConfigManagerImport.cpp  package import (files and zip archives) and package information
//   qzConfigManagerServices.cpp the service registry: instance tokens, ready states, service
//                              addresses and tokens, change-event registration, permissions
//
// Error convention of the public operations: on success Message is emptied; on an exception
// Message takes its text, the operation gives its failure result, the connection is checked
// (which may overwrite Message), and the exception is raised again as the base Exception only
// when RaiseExceptions is set. Node resolution retries, then raises whatever RaiseExceptions says.
//
// Decisions where the rules leave room, and sound behaviour where they describe a fault:
//  * The connection status is "1" when the database layer's dead-connection test says the link
//    is alive (DbConnection::LinkAlive). The provider named in messages is the ODBC driver of the
//    connection string.
//  * A failed rebuild leaves the store offline: the failed connection is dropped and every
//    statement raises "not connected" until a later check opens a new one.
//  * The layout probe reads the table's columns (SELECT * on no rows): a missing change column
//    means V1; an error leaves the layout undecided (V1 meanwhile) and the probe runs again after
//    the next successful rebuild.
//  * The key cache never compares wider than the table's KEYNAME collation: it folds only the
//    ASCII letters whose cases the collation joins (SQLite COLLATE NOCASE: all of them; MariaDB:
//    those the server answers equal for the column's collation at connection), and a miss asks the
//    table, which may join more (accents, expansions such as "ß"/"ss"). Removing a key from the
//    cache compares at least as wide: it drops every entry the table may take for the key or a key
//    below it. It keeps the first-free-slot, no-insert-when-full and lease-expiry-on-lookup rules
//    and finds entries through hash indexes, so a lookup is O(1).
//  * Walks up PARENTID stop after 256 levels with an error (a looping table cannot hang them).
//  * No row is ever written below a missing node: a new row is inserted by one statement that
//    reads its node's row (INSERT ... SELECT ... WHERE ID = parent), and a changed row by its key.
//    When another process deleted the node (or the row) meanwhile, nothing is written, the cache
//    entries of the key's branch are dropped and the key is resolved again from the table and
//    written under the creation lock (so the nodes are created again where the operation creates
//    them, and no deletion can come between). DeleteConfigTree collects and deletes the subtree
//    under the creation lock, so no insert of another process falls between the collection and
//    the deletion.
//  * Nodes are created under a store-wide creation lock (MariaDB: a named lock; SQLite: a write
//    transaction), and re-read under it, so two processes that create one path at once end with
//    one node. The same holds for a new value row.
//  * GetConfigValue, ConfigValueExists and ConfigValueChangedByUser read value rows only, and take
//    a key without "/" as a node id only when it is exactly 32 hexadecimal digits (else as a path).
//  * DeleteConfigValue and DeleteConfigValueById never delete node rows; the alike form escapes
//    "%", "_" and "!" in the name and says ESCAPE '!'.
//  * Values are always stored as VarToStrExt's text (dates "yyyy-mm-dd hh:nn:ss", "." decimals),
//    also with an explicit data type, and the unchanged-write test compares that text.
//  * Per-flag signals: a check remembers the value it read and never writes it back; each flag
//    keeps its own read time.
//  * Re-keying a node (GetParentTreeId with DefKeyId) moves the rows below it to the new id,
//    drops the process's own cache entries for it and signals a structural change.
//  * The check run by the helper thread does not write Message (callers' threads own it). After
//    a failed operation Message keeps the operation's error unless the check finds the
//    connection still offline (then the check's text says so).
//  * A negative cache size from the store counts as 0; 100000 and more as 100000.
//  * Recursive walks down the tree stop after 256 levels with an error, as the walks up do.
//  * Name prefixes in LIKE patterns (GetNodeProperties, GetNodeSubProperties) are matched
//    literally: "%", "_" and "!" are escaped by "!" (ESCAPE '!').
//  * ChildNodesExists sends its one-row query in the dialect of the installation's "DatabaseType"
//    where that value is set; where it is not, in the dialect found on the connection (SQLite and
//    MariaDB: LIMIT), falling back to the setting's default (MSSQL) for other databases.
//  * ChildNodesExistsFast answers from the cache only with an unexpired entry whose key begins
//    with the node's key and is longer; everything else goes to the table.
//  * Export builds the file in a temporary file beside the target and renames it over the old one
//    at the end, streaming the document (one node's values held at a time): a failing export
//    (store, disk) leaves an older file untouched and reports false. A failed value read or child
//    listing fails the export instead of leaving parts out of it.
//  * DeleteConfigTree collects the subtree at most 256 levels deep (else an error, nothing
//    deleted) and deletes its rows, children before their nodes, one statement each inside one
//    transaction: a failure deletes nothing. DeleteNodeProperties writes its backup into the
//    installation's backup folder (GetBackupPath), as DeleteConfigTree does.
//  * Every write that rests on a test of the table makes the test and the write under the creation
//    lock: a rename tests for a sibling of the new name and writes it there (so it waits for an
//    import's open batch and sees what the batch made), re-keying finds the node again and changes
//    its id and its rows' parent in one transaction, a value written with another spelling of its
//    stored name is read again and changed there, and the pruning of in-store backups tests
//    "Persistent" and deletes there. A deletion writes its backup under that lock too, so that
//    nothing is deleted that the backup does not hold. A rename's test at the top level takes an empty and a missing
//    parent as the same root, as node creation does; renaming a row that does not exist fails.
//    A write that keeps a value a user changed (KeepUserContent, an import's Overwrite with
//    KeepUserContent) tests CHANGEUSER where it writes, in one step with the write: a stored row
//    is changed by an UPDATE whose condition is that no user changed it, and a new row is inserted
//    under the creation lock. An in-store backup is made whole under the creation lock and
//    counts as one only once its "CreationDate", written last, is there: the pruning lists, tests
//    and deletes the backups under that lock, and removes one without it (left half made by a
//    maker that no longer holds the lock).
//  * The creation lock lives with the link it was taken on (MariaDB: GET_LOCK belongs to the
//    server session; SQLite: the write transaction). The database layer never replaces that link
//    silently while the lock is held (DbConnection::HoldSession), and every statement under the
//    lock checks that its link is still the lock's; on MariaDB every write under it also holds, in
//    its own condition, that its session holds the lock (a driver that reconnects by itself, as
//    an option file can ask, gets no write through): when the link was lost, the operation fails
//    ("... lost while it held the configuration store's creation lock ...") and writes nothing
//    more; an import keeps the batches it had given back before.
//  * A rolled-back creation-lock transaction (SQLite) drops the key cache and the class-node ids,
//    which may name nodes it made.
//  * Renaming drops the renaming process's cache entries of the old path and of every path below
//    it, before the rename and again once the new name is written. Search matches "*" and "%" as wildcards and every other character literally (also "_"
//    and "\"): the pattern is escaped by "!" with ESCAPE '!' on every database.
//  * Import writes under the creation lock in batches: the lock is given back (SQLite: the batch
//    committed) once it has been held for about a quarter of a second, and taken again, so other
//    writers wait no longer than that; an import that fails or is killed leaves the batches before
//    the failing one. After a failed import the connection is checked, as after any failed
//    operation, and taking the creation lock while the store is offline checks the connection
//    once before it fails with "not connected".
//  * Export succeeds with a message when it wrote blanks for characters XML cannot hold (how many
//    values, and the first by node and name); a deletion whose backup did so succeeds with
//    "backup FILE: " and that message.
//  * Package files and configuration texts are checked against their encoding before they are
//    parsed: bytes that are not UTF-8 in a UTF-8 document, or a lone surrogate in a UTF-16 one,
//    refuse it with their place (see qzXmlEncodingCheck.h), where the parser would take U+FFFD.
//  * Import checks every file before it writes anything: a package whose "Hash" does not match
//    (over the four header texts as written), a release that is too new, a zip item whose name
//    is empty, absolute or holds "..", or an item larger than MaxPackageItemSize fails the whole
//    import with nothing written. Files are read as streams, twice: first to check the whole
//    document and its header, then to write its values one at a time, so the import holds about
//    one value and never the whole document (a zip item is unpacked once for each reading).
//    Values follow the document's order; a node's values after one of its child nodes are
//    written after that child's. Zip items are named by their base name; items that are not
//    ".xml" files are skipped.
//  * Service registry: a service whose program is another one matches a publishing instance by
//    port only when that port is above 0 and the service stores a "RootPort"; stored instance
//    counts are read as at most 1024. The local machine in fallback addresses is "localhost".
//    PublishPermissionObjects answers true once both listings succeeded.
//  * Package dates ("PackageDate", "Date") are written "yyyy-mm-dd hh:nn:ss" with a fixed ":"
//    and "-", so the "Hash" over the header texts verifies on every machine.
//  * The tick source and the pauses of the open loop and of the rebuild are injectable for tests
//    (SetTickSource, SetPauseFunction).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Database.h"
#include "Exceptions.h"
#include "FormatSettings.h"
#include "XmlDocument.h"
#include "StringList.h"
#include "Text.h"
#include "Variant.h"
#include "qzADO.h"
#include "qzTypes.h"

enum TTableStructureType : uint8_t { TST_V1, TST_V2 };

enum TqzKeyCompareResult : uint8_t {
  qzKCR_NoMatch,
  qzKCR_Identical,
  qzKCR_OneLevelLower,
  qzKCR_MoreThanOneLevelLower
};

// A value type name of at most 8 characters.
using TDataTypeStr = UnicodeString;

struct TConfigCacheRecord {
  UnicodeString Key;  // path in prepared form, as it was stored
  TIdType KeyId;
  uint32_t Ticks = 0;
  bool Active = false;
  uint64_t Hold = 0;  // the hold of the creation lock it was read under (0: none)
};
using TConfigCache = std::vector<TConfigCacheRecord>;

struct TDbChangeFlag {
  UnicodeString Flag;
  uint32_t Ticks = 0;     // the value last read for the flag
  uint32_t ReadTicks = 0;  // tick count of that read
  bool Read = false;       // read at least once
};
using TDbChangeFlags = std::vector<TDbChangeFlag>;

using TCheckCallBackProc = std::function<void()>;

// One listed node. Key: prepared form ("a/b/c/"); Name: the encoded key part; RelKey: the key
// relative to the listing's starting point, without "/" at either end.
struct TConfigNode {
  TIdType Id;
  UnicodeString Name;
  UnicodeString Key;
  UnicodeString RelKey;
};
using TConfigNodes = std::vector<TConfigNode>;

// One value of a node, as GetNodeProperties reads it or the list helpers set it.
struct TProperty {
  TIdType Id;
  UnicodeString Name;
  UnicodeString SubName;
  UnicodeString SORTL;      // Name upper-cased: every lookup by name compares with it
  uint32_t SORTLN = 0;      // Name (GetNodeSubProperties: SubName) as a number, 0 when none
  UnicodeString Dimension;
  TDataTypeStr DataType;
  Variant Value;
  std::vector<Variant> Values;
  UnicodeString User;
  TDateTime Changed = 0;
  UnicodeString Path;       // visible key of the node read (shortened by relative paths)
};
using TProperties = std::vector<TProperty>;

// One hit of Search: the row's id, the value's name (empty for a node), the visible key of the
// node (for a value: of the node holding it) and a snippet of the row's text.
struct TSearchResult {
  TIdType Id;
  UnicodeString Name;
  UnicodeString Key;
  UnicodeString Value;
};
using TSearchResults = std::vector<TSearchResult>;

// One node of a package file, for display before an import.
struct TqzPackageNode {
  UnicodeString NodeName;  // prepared key form
  bool Complete = true;
  bool RootNode = false;   // the root of its "Content"
  bool HasSubNodes = false;
  TWideStringArray Properties;
};

enum TContextHelpArea : uint8_t { CH_System, CH_Customer, CH_None };

// Called with the visible key (of a node, or of a node and "/" and a value) being worked on.
using TProgressCallBackProc = std::function<void(const UnicodeString&)>;

enum TqzExportFormatVersion : uint8_t { qzEFV_Unknown, qzEFV_V1_2, qzEFV_V1_3, qzEFV_V1_4, qzEFV_V1_5 };

enum TqzPackageDescriptionType : uint8_t { qzPDT_Unknown, qzPDT_PlainText, qzPDT_MarkDown, qzPDT_RichText };

// The header of an export or package file.
struct Tn7PackageInformation {
  UnicodeString FileName;
  TIdType Id;
  TIdType Hash;
  UnicodeString Name;
  TDateTime Date = 0;
  bool IsPackage = false;
  TqzVersion Version{};
  TqzVersion ReleaseRequired{};
  TqzExportFormatVersion FormatVersion = qzEFV_Unknown;
  UnicodeString Description;
  TqzPackageDescriptionType DescriptionType = qzPDT_Unknown;
  std::vector<TqzPackageNode> NodeList;
};

// The connection-check thread: about once a second it counts a tick, and every AdoCheckInterval
// ticks it calls CheckCallBackProc. Terminate() wakes it at once.
class THelperThread {
 public:
  THelperThread(uint32_t adoCheckInterval, TCheckCallBackProc callback);
  ~THelperThread();
  THelperThread(const THelperThread&) = delete;
  THelperThread& operator=(const THelperThread&) = delete;

  void Start();
  // Asks the thread to end and waits for it (a check in progress runs to its end).
  void Terminate();

  TCheckCallBackProc CheckCallBackProc;

 private:
  void Execute();

  uint32_t TimerTicks = 0;
  uint32_t AdoCheckInterval = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool terminated_ = false;
};

class TqzConfigManager {
 public:
  // Connects to the table (UserConStr empty: the installation's data-link file). With n7Init the
  // class nodes are resolved and the cache settings are read from the store.
  TqzConfigManager(bool n7Init, const UnicodeString& UserConStr, const UnicodeString& TableName);
  ~TqzConfigManager();
  TqzConfigManager(const TqzConfigManager&) = delete;
  TqzConfigManager& operator=(const TqzConfigManager&) = delete;

  // ---- Public fields ------------------------------------------------------------------------
  UnicodeString Message;
  AnsiString Version = "5.4.0";
  UnicodeString CfgTabName;
  bool BackupChanges = true;
  int32_t CacheSize = 1000;
  uint32_t CacheLeaseTime = 600000;  // ms
  uint32_t CacheCheckTime = 5000;    // ms
  bool CacheEnabled = true;
  bool RaiseExceptions = false;
  UnicodeString Username;
  TTableStructureType TableStructureType = TST_V1;
  bool TrackChanges = false;
  TIdType KId_ClassesStyleIcons;
  TIdType KId_ClassesContextHelpSys;
  TIdType KId_ClassesContextHelpCus;
  TIdType KId_ClassesStatus;
  TIdType KId_ClassesLocale;

  // ---- Connection, layout, errors -----------------------------------------------------------
  bool IsConnected();
  bool CheckADOConnection();
  TTableStructureType GetTableStructureType();
  bool ExtendRecord(TqzADODataSet& ADODataSet);
  bool ExtendRecord(TqzADODataSet& ADODataSet, const UnicodeString& Username, TDateTime Date,
                    bool ForceTrackChanges);
  static bool IsTIdStringEmpty(const TIdType& Id);
  void RaiseException(const UnicodeString& MyMessage);
  void WStringCheckCallBackProc();
  static UnicodeString N7PathToWindowsPath(const UnicodeString& Path);

  // ---- Key forms ------------------------------------------------------------------------------
  static UnicodeString PrepareKey(const UnicodeString& Key);
  static UnicodeString Convert2VisKey(const UnicodeString& Key);
  static UnicodeString Convert2NamedRelKey(const UnicodeString& Key);
  static UnicodeString EncodeKeyPart(const UnicodeString& KeyPart);
  static UnicodeString DecodeKeyPart(const UnicodeString& KeyPart);
  static UnicodeString GetNextLowerKey(const UnicodeString& Key);
  static TqzKeyCompareResult CompareKeys(const UnicodeString& Key1, const UnicodeString& Key2);

  // ---- Node resolution ------------------------------------------------------------------------
  TIdType GetParentTreeId(const UnicodeString& Key, bool Create, bool ForceLoad);
  TIdType GetParentTreeId(const UnicodeString& Key, const TIdType& DefKeyId, bool Create);
  UnicodeString GetKeyNameByNodeId(const TIdType& NodeId);

  // ---- Key cache ------------------------------------------------------------------------------
  bool InitCache();
  bool ResetCache();
  bool GetCacheKeyId(const UnicodeString& Key, TIdType& KeyId, bool CheckState);
  bool GetCacheKeyById(const TIdType& KeyId, UnicodeString& Key);
  bool SetCacheKeyId(const UnicodeString& Key, const TIdType& KeyId);
  bool RemoveKeyFromCache(const UnicodeString& Key);
  bool RemoveKeyIdFromCache(const TIdType& KeyId);

  // ---- Values ---------------------------------------------------------------------------------
  bool SetConfigValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value);
  bool SetConfigValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                      bool KeepUserContent);
  bool SetConfigValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                      const TDataTypeStr& DataType);
  // A type name written as a literal is a type name (without this, u"INT" would turn into the
  // Boolean KeepUserContent).
  bool SetConfigValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                      const char16_t* DataType) {
    return SetConfigValue(Key, VarName, Value, TDataTypeStr(DataType ? DataType : u""));
  }
  bool SetConfigValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                      const TDataTypeStr& DataType, bool KeepUserContent);
  bool SetConfigValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                      const TDataTypeStr& DataType, const UnicodeString& User, TDateTime Date,
                      bool ForceTrackChanges);
  Variant GetConfigValue(const UnicodeString& Key, const UnicodeString& VarName,
                         const Variant& Default, bool Create);
  Variant GetConfigValueById(const TIdType& Id, const Variant& Default, bool Raw);
  bool ConfigValueExists(const UnicodeString& Key, const UnicodeString& VarName);
  bool ConfigValueChangedByUser(const UnicodeString& Key, const UnicodeString& VarName);
  bool DeleteConfigValue(const UnicodeString& Key, const UnicodeString& VarName, bool DeleteAlike);
  bool DeleteConfigValueById(const TIdType& PropertyId);

  // ---- Change ticks ---------------------------------------------------------------------------
  bool SetDatabaseChangeState();
  bool CheckDatabaseChangeState();
  bool SetSpecificDatabaseChangeState(const UnicodeString& Flag);
  bool CheckSpecificDatabaseChangeState(const UnicodeString& Flag);

  // ---- Node and value lists ----------------------------------------------------------------
  bool GetChildNodes(const UnicodeString& Key, TConfigNodes& NodeList, bool Create);
  bool GetRootNodes(TConfigNodes& NodeList);
  bool GetRecursiveChildNodes(const UnicodeString& RootKey, TConfigNodes& NodeList, bool AddParentNodes,
                              bool AddRootNodes, bool AddRootKey);
  static bool SortNodes(TConfigNodes& NodeList);
  bool NodeExists(const UnicodeString& Key, bool CanCreate);
  // ValueSeparator has no effect.
  bool GetNodeProperties(const UnicodeString& Key, TProperties& Properties, bool WithValues, bool Raw,
                         bool CanCreate, const UnicodeString& PropertyPrefix, const AnsiString& ValueSeparator,
                         bool ExtendList, bool WithBinaries, bool AllowDuplicates);
  static int32_t GetPropertyIdByName(const UnicodeString& Name, const TProperties& Properties);
  Variant GetPropertyValueByName(const UnicodeString& Name, const Variant& Default, TProperties& Properties,
                                 bool Extend);
  static Variant GetPropertyValueByName(const UnicodeString& Name, const Variant& Default, const TProperties& Properties,
                                        const TProperties& DefaultProperties);
  // True when the name existed (and was updated), false when an entry was appended.
  bool SetPropertyValueByName(const UnicodeString& Name, const UnicodeString& SubName, const Variant& Value,
                              TProperties& Properties);
  bool SetPropertyValueByName(const UnicodeString& Name, const Variant& Value, TProperties& Properties);
  static bool DeletePropertyValueByName(const UnicodeString& Name, TProperties& Properties);

  // ---- Node tests, subtree values, context help ---------------------------------------------
  bool ChildNodesExists(const UnicodeString& Key);
  bool ChildNodesExistsFast(const TIdType& ParentId);
  bool IsNodeEmpty(const UnicodeString& Key);
  bool GetRecursiveNodeProperties(const UnicodeString& Key, TProperties& Properties, bool WithValues,
                                  bool AddRelativePaths);
  bool GetNodeSubProperties(const UnicodeString& Key, TProperties& Properties, const UnicodeString& PropertyPrefix,
                            bool WithValues, bool NumSort);
  bool SaveNodeProperties(const UnicodeString& Key, TProperties& Properties, bool ForceDataType,
                          bool UsePropertyPath, const TProgressCallBackProc& CallBack);
  bool Check4ContextHelp(const UnicodeString& Key, UnicodeString& HelpBuffer, TContextHelpArea& CHArea);

  // ---- Node XML strings, key parts, namespace test, short path ------------------------------
  AnsiString GetNodeXML(const UnicodeString& Key);
  AnsiString GetNodesXML(const UnicodeString& Key, bool Recursive, bool RelativeNames, bool JustNames);
  bool SaveNodeXML(const UnicodeString& Key, const AnsiString& XML);
  static bool GetNodeParts(const UnicodeString& Key, TStrings& NodeParts);
  static UnicodeString GetTopNodeName(const UnicodeString& Key);
  static bool IsNameSpaceNode(const UnicodeString& Key);
  static UnicodeString GetShortPath(const UnicodeString& Path, int32_t MaxLen);

  // ---- Package export ---------------------------------------------------------------------
  // Writes the subtree below RootKey into FileName (extension made ".xml"): a plain document, or
  // a package (AsPackage), appended as one more "Content" to an existing package file unless
  // OverwritePackage. ValidProperties, when given, lists the only value names written.
  bool Export(const UnicodeString& RootKey, const UnicodeString& FileName, bool SubNodes, bool AsPackage,
              const UnicodeString& PackageName, const UnicodeString& PackageVersion, const UnicodeString& InfoText,
              bool OverwritePackage, TCharEncodeType Encoding, const TProgressCallBackProc& CallBack,
              const TStrings* ValidProperties, TqzPackageDescriptionType InfoTextType, bool PWProtectScripts,
              const AnsiString& ScriptPassword, bool IncludeChangeInfos, const UnicodeString& ReleaseRequired,
              TqzExportFormatVersion FormatVersion);
  static TqzExportFormatVersion GetExportFormatVersion(const UnicodeString& Version);
  static UnicodeString GetExportFormatVersionStr(TqzExportFormatVersion Version);
  static TqzPackageDescriptionType GetPackageDescriptionType(const UnicodeString& DType);
  static UnicodeString GetPackageDescriptionTypeStr(TqzPackageDescriptionType DType);
  // The package "Hash": MD5 hex digest of the UTF-8 bytes (each UTF-16 code unit encoded on its
  // own) of the four header texts joined in this order.
  static AnsiString GetPackageHash(const UnicodeString& PackageName, const UnicodeString& PackageVersion,
                                   const UnicodeString& PackageId, const UnicodeString& PackageDate);
  // A date-time as "yyyy-mm-dd hh:nn:ss" with a fixed "-" and ":".
  static UnicodeString PackageDateText(TDateTime Value);

  // ---- Deletion with backups -----------------------------------------------------------------
  bool DeleteConfigTree(const UnicodeString& Key);
  bool DeleteNodeProperties(const UnicodeString& Key);

  // ---- Rename, search, in-store backups, locale settings ---------------------------------------
  bool RenameKeyById(const TIdType& KeyId, const UnicodeString& NewName);
  bool RenameKey(const UnicodeString& Key, const UnicodeString& NewName);
  // MaxHits 0 or less: no limit.
  bool Search(const UnicodeString& Value, int32_t MaxHits, TSearchResults& Results);
  // Copies the named values of Key into a new dated node below "/kesta/Classes/Backups", after
  // pruning the older non-persistent backups to MaxBackups (no pruning for a negative MaxBackups).
  bool CreateBackup(const UnicodeString& Key, const TStrings& Properties, const UnicodeString& Comment,
                    int32_t MaxBackups, bool Persistent);
  // The user's locale settings with the formats and separators kept in the store's locale node
  // (missing ones are written there from the locale first).
  platform::TFormatSettings GetN7FormatSettings();

  // ---- Package import and information -------------------------------------------------------
  // Imports an export or package file, or every ".xml" item of a ".zip" archive; true when every
  // file was imported.
  bool Import(const UnicodeString& RootKey, const UnicodeString& FileName, UnicodeString& InfoText,
              const TProgressCallBackProc& CallBack, bool Overwrite, bool UploadPackageData, bool OnlyNodeCallback,
              bool KeepUserContent, bool IgnoreReleaseWarning);
  Tn7PackageInformation GetPackageInformation(platform::XmlDocument& XMLDoc);
  Tn7PackageInformation GetPackageInformation(const UnicodeString& FileName);
  Tn7PackageInformation GetPackageDetails(const UnicodeString& FileName, bool IncludeProperties);
  bool GetPackageDetails(const UnicodeString& FileName, bool& IsPackage, UnicodeString& InfoText,
                         UnicodeString& InfoTextType, UnicodeString& PackageName, UnicodeString& PackageVersion,
                         UnicodeString& PackageId, std::vector<TqzPackageNode>& NodeList);
  static constexpr int kBatchHoldMs = 250;
  // Largest item of a zip archive that Import unpacks (bytes).
  uint64_t MaxPackageItemSize = uint64_t{256} << 20;
  // How long Import holds the creation lock before it commits its batch and gives the lock back
  // (milliseconds). 0 makes every write its own batch (tests use it to reach every boundary).
  int ImportBatchHoldMs = kBatchHoldMs;
  // Export, DeleteConfigTree and Import take trees of at most 256 levels, the root included. In a
  // file that is n7Document, Content (the root), a Node element for each level below the root and
  // a Property inside the deepest: the element depth every reader of a package allows, so that
  // whatever an export writes can be read back.
  static constexpr int kMaxPackageElementDepth = 256 + 2;

  // ---- Service registry ------------------------------------------------------------------------
  bool PublishPermissionObjects(const UnicodeString& SourcePath, const UnicodeString& PermissionObject,
                                bool SingleInstance, bool CheckActiveState);
  bool PublishInstanceToken(const TIdType& Token, int32_t InstanceId, int32_t InstancePort);
  bool PublishReadyState(int32_t InstanceId);
  bool ResetReadyStates(int32_t ClusterNode);
  int32_t CheckReadyStates(int32_t ClusterNode);
  bool RegisterServiceToChangeEvent(const UnicodeString& ChangeEvent, const UnicodeString& InstanceToken);
  UnicodeString GetServiceUrl(TqzEnterpriseService Service, int32_t ClusterNode, int32_t InstanceId);
  UnicodeString GetServiceToken(TqzEnterpriseService Service, int32_t ClusterNode, int32_t InstanceId);

  // ---- Diagnostics ----------------------------------------------------------------------------
  // Statements this object has sent: all of them, and those that wrote (INSERT, UPDATE, DELETE).
  struct TqzStatementCounts {
    uint64_t Statements = 0;
    uint64_t Writes = 0;
  };
  TqzStatementCounts StatementCounts() const { return {statements_.load(), writes_.load()}; }

  // ---- Test hook (process-wide) -----------------------------------------------------------------
  // Tests only: called between a check and the write that depends on it, so that a test can hold
  // the write there while another process tries to get in between: "lock" just before the store
  // waits for its creation lock; "rename" under the lock, before a rename's test for a sibling
  // and its write of the new name (one statement; on SQLite, where the new name's write took the
  // lock, after that write and before the test in the same transaction); "rekey" after a node was found again for re-keying, before its id is changed;
  // "delete" after a deletion's backup was written, before the rows to delete are looked up;
  // "backup" after each value copied into an in-store backup. Null otherwise. Set it before the threads that use the store start.
  static inline std::atomic<void (*)(TqzConfigManager& store, const char* step)> BetweenCheckAndWrite{nullptr};

  // ---- Time sources (process-wide; tests replace them, an empty function restores) ------------
  // The tick count in ms (default: TqzTools::GetTickCount).
  static void SetTickSource(std::function<uint32_t()> source);
  // The pauses of the open loop (5000 ms) and of a rebuild (1000 ms).
  static void SetPauseFunction(std::function<void(uint32_t)> pause);

 private:
  // ---- Statement helpers (every file of the class uses them) ---------------------------------
  using TqzParams = std::vector<std::pair<UnicodeString, Variant>>;

  // A query on the shared data set: takes DatabaseLock, opens the statement with its
  // parameters, and closes the data set when it goes. Raises "not connected" when offline.
  class TqzQuery {
   public:
    TqzQuery(TqzConfigManager& store, const UnicodeString& sql, const TqzParams& params);
    ~TqzQuery();
    TqzQuery(const TqzQuery&) = delete;
    TqzQuery& operator=(const TqzQuery&) = delete;
    TqzADODataSet& operator*() { return *data_; }
    TqzADODataSet* operator->() { return data_; }
    bool Found() const { return !data_->IsEmpty(); }
    // Post with the write counted. A new row below a node is inserted only while that node's row
    // exists (one statement that reads it); when it is gone ETargetGone is raised.
    // `value`: a new row's KEYVALUE, not set in the row but handed over (see InsertBelow).
    void Post(UnicodeString* value = nullptr);

   private:
    TqzConfigManager& store_;
    std::unique_lock<std::recursive_mutex> lock_;
    TqzADODataSet* data_;
  };

  // Raised when a row was to be written below a node, or a row was to be changed, that another
  // process has deleted meanwhile: nothing was written.
  class ETargetGone : public Exception {
   public:
    using Exception::Exception;
  };
  // The link the creation lock was taken on is gone (CheckLockSession): never retried.
  class ELockLost : public Exception {
   public:
    using Exception::Exception;
  };
  // Inserts the new row of the data set (Insert state) only while the node parentId exists.
  // `value`: the row's KEYVALUE handed over: released once the driver holds it (empty after the
  // insert; holding the text still when the node is gone, ETargetGone).
  void InsertBelow(TqzADODataSet& data, const UnicodeString& parentId, UnicodeString* value = nullptr);
  // Whether a row of this id exists.
  bool RowExists(const UnicodeString& id);
  // Drops the cache entries of the key's whole branch (its first part and everything below), so
  // that the next resolution reads every part from the table.
  void ForgetBranch(const UnicodeString& Key);

  // Runs a statement without result through the command object, under DatabaseLock; the rows it
  // changed.
  int64_t ExecCommand(const UnicodeString& sql, const TqzParams& params);
  // "SELECT * FROM <table> " + tail, the statement form most operations use.
  UnicodeString SelectFrom(const UnicodeString& tail) const;
  // The checked table name (letters, digits, "_", "$", "#", "."); raises otherwise.
  const UnicodeString& Table() const;
  // Runs body under the store-wide creation lock (see the header comment); the caller holds
  // DatabaseLock. `sqliteLockWrite`: on SQLite, where the lock is taken here, a write of the
  // caller's run as the statement that takes it (in place of one that writes nothing); it runs
  // first in the transaction, before `body`.
  void WithCreationLock(const std::function<void()>& body, const std::function<void()>& sqliteLockWrite = {});
  // Runs `body` in a transaction of its own on `conn` where `wanted` and none is open there:
  // committed when `body` returns, rolled back when it raises (the exception passes on). Inside a
  // transaction already open, or where not wanted, `body` just runs.
  static void InOwnTransaction(platform::DbConnection& conn, bool wanted, const std::function<void()>& body);
  // The creation lock taken and given back on its own, for a run of statements cut into batches
  // (an import). Acquire answers whether a lock was taken (false where the database has none, or
  // inside a caller's transaction); Release commits (SQLite) or rolls the batch back.
  bool AcquireCreationLock(const std::function<void()>& sqliteLockWrite = {});
  void ReleaseCreationLock(bool held, bool commit);
  // After a rollback of the creation lock's transaction (SQLite): the key cache and the class-node
  // ids are dropped, since they may name nodes the transaction made.
  void ForgetUncommitted();
  // Raises "not connected" when the store is offline after one connection check.
  void EnsureOnline();
  // Under the creation lock: raises when the link the lock was taken on is gone (the lock went
  // with it, and another process may hold it now), so nothing more is done as if it were held.
  void CheckLockSession();
  // MariaDB, under the creation lock: the condition that this session holds the lock, which every
  // write under the lock adds to its own (a driver that reconnected by itself, as an option file
  // can ask, runs the statement in a new session, where it then writes nothing); empty otherwise.
  UnicodeString LockGuard() const;
  // Under the guard: raises ELockLost unless this session holds the lock still (a guarded write
  // that changed no row, or a statement that failed, asks).
  void ConfirmLockHeld();
  // Runs a statement under the lock; a failure of a session that no longer holds it is reported
  // as the lost lock.
  template <class F>
  auto ReportingLostLock(F&& run) -> decltype(run()) {
    try {
      return run();
    } catch (const ELockLost&) {
      throw;
    } catch (...) {
      ConfirmLockHeld();
      throw;
    }
  }
  // Calls the test hook BetweenCheckAndWrite, when one is set, with this step.
  void Checkpoint(const char* step) {
    if (auto hook = BetweenCheckAndWrite.load()) hook(*this, step);
  }
  // A long run of writes (an import) under the creation lock, cut into batches: the lock (and
  // DatabaseLock) is given back once a batch has been held for ImportBatchHoldMs, so that other
  // writers wait about that long at most, and taken again. SQLite commits each batch.
  class TqzWriteBatches {
   public:
    explicit TqzWriteBatches(TqzConfigManager& store) : store_(store), lock_(store.DatabaseLock, std::defer_lock) {}
    ~TqzWriteBatches();  // an open batch is rolled back (SQLite) and the lock given back
    TqzWriteBatches(const TqzWriteBatches&) = delete;
    TqzWriteBatches& operator=(const TqzWriteBatches&) = delete;
    void Begin();
    void Commit();
    // Called between two writes: commits the batch and begins the next once it is due.
    void Due();
    // Counts the batches begun: what was read under an earlier one may have changed since.
    uint64_t Generation() const { return generation_; }

   private:
    TqzConfigManager& store_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool open_ = false;
    bool held_ = false;
    uint64_t generation_ = 0;
    std::chrono::steady_clock::time_point since_;
  };
  // The error convention around an operation's body.
  template <class R, class F>
  R Guarded(R failure, F&& body);
  void HandleError(const UnicodeString& text);

  // ---- Small helpers the definitions share ------------------------------------------------------
  // A row id as a statement parameter (its text, UTF-16).
  static Variant IdVariant(const TIdType& id);
  // The id held in an ID or PARENTID field's text (blanks trimmed).
  static TIdType IdOfText(const UnicodeString& text);
  // A stored flag: a Boolean as it is, anything else by its storage text (StrToBool's yes-words).
  static bool ValueIsTrue(const Variant& v);
  // The deepest level walks down or up the tree accept: deeper is an error (a PARENTID loop).
  static constexpr int kMaxTreeLevels = 256;
  static_assert(kMaxPackageElementDepth == kMaxTreeLevels + 2);

  // ---- Connection ------------------------------------------------------------------------------
  void OpenConnection(bool withLoop);
  UnicodeString ConnectionStatus();
  UnicodeString ProviderName() const;
  // The connection check; its text goes to Message when setMessage, and to *text when given.
  bool RunConnectionCheck(bool setMessage, UnicodeString* text = nullptr);
  void ProbeDialect();
  void InitClassNodeIds(bool Force);
  static uint32_t Ticks();
  static void Pause(uint32_t ms);
  TIdType NewId() const;

  // ---- Keys and cache --------------------------------------------------------------------------
  // The cache's comparison form of a prepared key: the ASCII letters the table's collation is
  // known to join folded, nothing else. Equal forms are equal in the table; different forms may be
  // equal there too unless FoldDecides holds for both.
  UnicodeString CacheFold(const UnicodeString& preparedKey) const;
  // Whether two texts for which this holds are equal in the table exactly when their CacheFold
  // forms are.
  bool FoldDecides(std::u16string_view text) const;
  // Whether the two texts have the same CacheFold form.
  bool SameFolded(std::u16string_view a, std::u16string_view b) const;
  // Whether the table may take the prepared key `entry` for one at or below `removed`.
  bool MayLieBelow(const UnicodeString& entry, const UnicodeString& removed) const;
  // The node id of an operation's key: a path, or (where allowed) a 32-digit node id.
  TIdType NodeIdOfKey(const UnicodeString& Key, bool Create, bool AllowId);
  static bool IsNodeIdText(const UnicodeString& Key);
  // `hold`: the hold of the creation lock the walk ran under (0: none).
  TIdType WalkPath(const UnicodeString& prepared, bool Create, bool& usePrefixCache, uint64_t& hold);
  // Whether the node `id` still lies at the path `prepared` (prepared form), read in one statement.
  bool NodeLiesAt(const TIdType& id, const UnicodeString& prepared);
  // SetCacheKeyId for a pair read under the creation lock's hold `hold` (0: none).
  bool StoreCacheKeyId(const UnicodeString& Key, const TIdType& KeyId, uint64_t hold);
  // The hold of the creation lock now (0: not held); under DatabaseLock.
  uint64_t CurrentHold() const { return creationDepth_ > 0 ? lockHolds_ : 0; }
  // The node row of that name below parent (the root when parent is empty); with Create a
  // missing one is made, with newId when given.
  TIdType FindOrCreateNode(const UnicodeString& name, const TIdType& parent, bool Create,
                           const TIdType& newId = TIdType());
  UnicodeString NodeLookupSql(const TIdType& parent) const;
  // Gives the node `name` below `parent`, found with the id `found`, the id `newId` (the rows below
  // it follow); the id it has afterwards.
  TIdType Rekey(const UnicodeString& name, const TIdType& parent, const TIdType& found, const TIdType& newId);
  void FreeCacheSlot(std::size_t slot);
  bool LookupCache(const UnicodeString& preparedKey, TIdType& KeyId, uint64_t* hold = nullptr);
  // GetCacheKeyId without the state check, with the hold the entry was read under.
  bool LookupCacheEntry(const UnicodeString& preparedKey, TIdType& KeyId, uint64_t& hold);

  // ---- Lists ---------------------------------------------------------------------------------
  // The child nodes of the node with this id (the root for an empty id: roots), appended in
  // KEYNAME order, each keyed below parentKey (prepared form) and entered into the key cache.
  void ListChildNodes(const TIdType& parentId, const UnicodeString& parentKey, bool roots, TConfigNodes& NodeList);
  // The values of the node with this id appended to Properties as GetNodeProperties describes
  // (the list already emptied by the caller unless it extends); raises on a failed statement.
  // With TextsLeftOut (values read) the rows of data type "BINARY" come without their text, and
  // (*TextsLeftOut)[i] tells whether entry i is such a row: a caller that handles large binaries
  // one at a time reads each with ReadValueText.
  void ReadNodeProperties(const TIdType& id, const UnicodeString& visKey, TProperties& Properties, bool WithValues,
                          bool Raw, const UnicodeString& PropertyPrefix, bool ExtendList, bool WithBinaries,
                          bool AllowDuplicates, std::vector<bool>* TextsLeftOut = nullptr);
  // The stored text (KEYVALUE) of the row with this id; false when there is no such row.
  bool ReadValueText(const TIdType& id, UnicodeString& Text);
  // The child test statement of the connection's dialect.
  bool ChildTest(const TIdType& parentId);
  // "%", "_" and "!" escaped by "!" for a LIKE pattern with ESCAPE '!'.
  static UnicodeString EscapeLike(const UnicodeString& text);
  class TqzExportWriter;
  // The header of a loaded file into Info; false (Message set) for a wrong root or a hash that
  // does not match.
  bool ReadPackageInformation(platform::XmlDocument& XMLDoc, Tn7PackageInformation& Info);
  // The same from the root element (its attributes and its first "Info" child).
  bool ReadPackageInformation(const platform::XmlNode& Root, Tn7PackageInformation& Info);
  // Reads a file's header and checks the whole document, streaming it; Nodes (when given)
  // receives its node list, with the value names when Properties is set.
  // Read hands the file's bytes to its argument in pieces. The result is ReadPackageInformation's;
  // HasValues tells whether any node holds a value; RootAttributes receives the root element's.
  bool ScanPackage(const std::function<void(const std::function<void(std::string_view)>&)>& Read,
                   Tn7PackageInformation& Info, std::vector<TqzPackageNode>* Nodes, bool Properties, bool& HasValues,
                   std::vector<platform::XmlAttribute>* RootAttributes = nullptr);
  // Local time as "yyyymmddhhnnsszzz" (backup names).
  static UnicodeString StampText(TDateTime Value);
  // The ids of every row below the node (children after their node), at most 256 levels deep.
  void CollectSubtreeIds(const TIdType& nodeId, std::vector<TIdType>& ids, int level);

  // ---- Values ----------------------------------------------------------------------------------
  // `text`: the value's storage text when the caller holds it (Value is then not read), so that a
  // long text is not copied. `taken`: that text handed over (then `text` is `taken`): a new row's
  // text is released once the connection holds it in the form it binds.
  // `keepUser`: a stored value that a user changed (CHANGEUSER set, layout V2) is left as it is;
  // the test and the write are one step (see WriteValueRow).
  bool WriteValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                  const UnicodeString& typeName, const UnicodeString& compareType, bool compare,
                  const std::function<void(TqzADODataSet&)>& extend, const UnicodeString* text = nullptr,
                  UnicodeString* taken = nullptr, bool keepUser = false);
  // SetConfigValue with a data type, change user and date, change tracking forced, of a value of a
  // string type given as its text (the import's long texts are written without a copy).
  bool SetConfigText(const UnicodeString& Key, const UnicodeString& VarName, const UnicodeString& Text,
                     const TDataTypeStr& DataType, const UnicodeString& User, TDateTime Date, bool KeepUser = false);
  // The same with the text handed over: a long text is not held twice while it is written.
  bool SetConfigText(const UnicodeString& Key, const UnicodeString& VarName, UnicodeString&& Text,
                     const TDataTypeStr& DataType, const UnicodeString& User, TDateTime Date, bool KeepUser = false);
  // The seven-argument SetConfigValue, leaving a value a user changed as it is when KeepUser.
  bool SetTypedValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                     const TDataTypeStr& DataType, const UnicodeString& User, TDateTime Date, bool ForceTrackChanges,
                     bool KeepUser);
  // One attempt of WriteValue below the resolved node; ETargetGone when the node or the row went.
  void WriteValueRow(const TIdType& node, const UnicodeString& name, const UnicodeString& text,
                     const UnicodeString& typeName, const UnicodeString& compareType, bool compare,
                     const std::function<void(TqzADODataSet&)>& extend, UnicodeString* taken,
                     bool keepUser);
  // Attempts of a write whose node another process deleted meanwhile.
  static constexpr int kMaxWriteAttempts = 3;
  static constexpr const char16_t* kCreationLockLost =
      u"the connection to the database was lost while it held the configuration store's creation lock; "
      u"the operation was stopped";
  static uint32_t TicksOfValue(const Variant& v);

  // ---- Fields ----------------------------------------------------------------------------------
  std::unique_ptr<platform::DbConnection> ADOConnection;
  std::unique_ptr<TqzADODataSet> ADODataSet;
  std::unique_ptr<platform::DbCommand> ADOCommand;
  UnicodeString ConnectionString;
  bool n7Mode = false;
  std::recursive_mutex DatabaseLock;
  std::recursive_mutex CacheLock;
  std::unique_ptr<THelperThread> HelperThread;
  TConfigCache ConfigCache;
  uint32_t LastDbChangeTicks = 0;
  uint32_t LastDbChangeTicksTest = 0;
  TDbChangeFlags DbChangeFlags;
  int32_t MaxDbRetry = 2;
  TqzDatabaseType DatabaseType = qzDBT_MSSQL;
  bool databaseTypeSet_ = false;  // the installation names DatabaseType (else the probed dialect)
  int32_t ADOConCheckCount = 0;

  int32_t conTimeout_ = 120;      // seconds: login time-out and bound of the open loop
  int32_t conCmdTimeout_ = 180;   // seconds: the connection's command time-out
  int32_t dataCmdTimeout_ = 120;  // seconds: the data set's command time-out
  int32_t checkInterval_ = 1800;  // helper-thread ticks between checks
  bool online_ = false;           // statements may run (false after a failed rebuild)
  bool layoutKnown_ = false;      // the layout probe has decided
  bool dialectKnown_ = false;
  bool mariaDb_ = false;          // MariaDB/MySQL: named locks
  bool sqlite_ = false;           // SQLite: write transactions
  int creationDepth_ = 0;         // WithCreationLock bodies running (the lock is held)
  uint64_t lockEpoch_ = 0;        // the link (DbConnection::Epoch) the creation lock was taken on
  uint64_t lockHolds_ = 0;        // the creation lock's holds so far (the last one's number)
  // The ASCII letters whose two cases KEYNAME's collation joins (bit 0: "a"/"A"), as the database
  // answered; the cache folds these and nothing else.
  std::atomic<uint32_t> foldLetters_{0};
  // Which texts the fold decides equality for as the table does: every text (SQLite), plain texts
  // only (MariaDB: collations also join accents, expansions, ignorable controls and trailing
  // blanks), or none (another database).
  enum class Decides : uint8_t { All, Plain, None };
  std::atomic<Decides> decides_{Decides::None};
  // Cache indexes: comparison key -> slot, id -> slots, free slots in order.
  std::unordered_map<UnicodeString, std::size_t> keyIndex_;
  std::unordered_multimap<AnsiString, std::size_t> idIndex_;
  std::vector<UnicodeString> slotFold_;
  std::set<std::size_t> freeSlots_;
  std::atomic<uint64_t> statements_{0};
  std::atomic<uint64_t> writes_{0};
};

template <class R, class F>
R TqzConfigManager::Guarded(R failure, F&& body) {
  try {
    R result = body();
    Message.clear();
    return result;
  } catch (const Exception& e) {
    HandleError(e.Message);
    return failure;
  }
}
