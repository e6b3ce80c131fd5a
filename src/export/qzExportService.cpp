/*
 * Runs the host's numbered commands against one TExportModule. Execute wraps each call: it refuses
 * every command while a load-time self test has failed, checks the length of text inputs, copies
 * output texts back whole, and turns any exception into -1 with a message. Dispatch then routes
 * the command. Command 100 (Init) creates the lists, connections and queries that the other
 * commands use, and 900 (Done) releases them. The Initialised and Finished flags make every
 * command other than 100 fail before the first 100 and after a 900.
 */
#include "qzExportService.h"

#include <unistd.h>

#include <cstdio>

#include "CodePage.h"
#include "Exceptions.h"
#include "NeverDestroyed.h"
#include "SysUtils.h"
#include "qzConversion.h"
#include "qzConfigDialogLink.h"
#include "qzExportConfig.h"
#include "qzMD5.h"
#include "qzMath.h"
#include "qzTools.h"
#include "qzToolsEvo2.h"
#include "qzKesta.h"
#include "qzkqfexport.h"

namespace {

// The commands that read a text from Param. Every other command leaves Param unread, so an
// output or unused buffer may hold anything (a host need not initialise it).
bool ReadsParam(int32_t command) {
  switch (command) {
    case QZWE_CMD_INIT:
    case QZWE_CMD_SETCONFIG:
    case QZWE_CMD_SETARCHIVE:
    case QZWE_CMD_SETTITLE:
    case QZWE_CMD_ADDINDEX:
    case QZWE_CMD_ADDFILE:
      return true;
    default:
      return false;
  }
}

// Length of a zero-terminated input within the buffer's capacity; -1 when no zero stands there.
int64_t InputLength(const char16_t* p) {
  if (!p) return 0;
  // The scan stops at the capacity, so it never reads past the host's buffer. For example, a zero
  // at index 5 gives 5, and no zero in the first 1048576 units gives -1.
  for (int64_t i = 0; i < QZWE_PARAM_CAPACITY; ++i) {
    if (p[i] == 0) return i;
  }
  return -1;
}

// Copies a message into the host's message buffer, cut to its capacity but never inside a
// surrogate pair.
void WriteMessage(char16_t* msg, const UnicodeString& text) {
  if (!msg) return;
  size_t n = std::min<size_t>(text.size(), QZWE_MSG_CAPACITY - 1);
  // Example: a text of 5000 units gives n = 4095. If unit 4094 is a high surrogate, n drops to
  // 4094, so the cut never leaves half a pair. msg[n] always falls within the 4096 units.
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), msg);
  msg[n] = 0;
}

// The math self test's message takes precedence; an empty result means both self tests passed.
UnicodeString SelftestFailure() {
  const UnicodeString& math = TqzMath::SelftestError();
  if (!math.empty()) return math;
  return TqzMD5::LoadSelfTestMessage();
}

}  // namespace

TExportModule::TExportModule() = default;
TExportModule::~TExportModule() = default;

// A host thread may still be inside qzWideExport while another thread calls exit(): the module
// is never destroyed, so that thread never meets freed state (its connections end with the process).
TExportModule& TExportModule::Global() {
  static platform::NeverDestroyed<TExportModule> module;
  return *module;
}

// Does nothing before Init or after Done, because the list is null then. Each path is converted to
// UTF-8 for unlink, and unlink's result is ignored.
void TExportModule::DeleteDocumentFiles() {
  if (!DocumentFileList) return;
  for (int i = 0; i < DocumentFileList->Count(); ++i) {
    const Utf8String path = platform::WideToUtf8(DocumentFileList->Get(i));
    ::unlink(path.c_str());
  }
}

int32_t TExportModule::Execute(int32_t Command, char16_t* Param, int32_t /*Reserved*/, char16_t* Msg) {
  // Checked before any command, even 100, so no state changes while a self test has failed.
  const UnicodeString selftest = SelftestFailure();
  if (!selftest.empty()) {
    WriteMessage(Msg, selftest);
    return -1;
  }
  try {
    UnicodeString input;
    if (ReadsParam(Command)) {
      const int64_t inputLength = InputLength(Param);
      // The refusal comes before Dispatch, so the command changes nothing.
      if (inputLength < 0) {
        WriteMessage(Msg, u"The text passed with command " + platform::IntToStr(Command) +
                              u" has no terminating zero within " + platform::IntToStr(QZWE_PARAM_CAPACITY) +
                              u" characters");
        return -1;
      }
      // A null Param gives length 0 from InputLength and leaves the input empty.
      if (Param) input.assign(Param, static_cast<size_t>(inputLength));
    }
    UnicodeString output, message;
    bool hasOutput = false;
    const int32_t result = Dispatch(Command, input, output, hasOutput, message);
    if (hasOutput) {
      // The +1 is for the terminating zero: an answer of 1048576 units would need 1048577 and is
      // refused. Param is then left untouched, but whatever Dispatch already changed (such as
      // ConfigurationString for 800) stays.
      if (!Param || output.size() + 1 > static_cast<size_t>(QZWE_PARAM_CAPACITY)) {
        WriteMessage(Msg, u"The answer to command " + platform::IntToStr(Command) + u" (" +
                              platform::IntToStr(static_cast<int64_t>(output.size())) +
                              u" characters) does not fit the host's buffer of " +
                              platform::IntToStr(QZWE_PARAM_CAPACITY) + u" characters");
        return -1;
      }
      std::copy(output.begin(), output.end(), Param);
      Param[output.size()] = 0;
    }
    // A message can accompany result 0, as 800 does when its dialog cannot be shown.
    if (!message.empty()) WriteMessage(Msg, message);
    return result;
  } catch (...) {
    // The exception is described before the inner try. The inner catch swallows failures of
    // writing or deleting, so no exception leaves Execute. Page files are deleted after an
    // exception from any command, not only 600.
    const ExceptionInfo info = DescribeException(std::current_exception());
    try {
      WriteMessage(Msg, u"Unexpected error occured (" + platform::ToU16(info.className) + u" - " + info.message + u")");
      DeleteDocumentFiles();
    } catch (...) {
    }
    return -1;
  }
}

int32_t TExportModule::Dispatch(int32_t Command, const UnicodeString& param, UnicodeString& output, bool& hasOutput,
                                UnicodeString& message) {
  // Command 100 is handled ahead of the Initialised check because it is the only command that may
  // run uninitialised.
  if (Command == QZWE_CMD_INIT) {
    Init(param);
    return 0;
  }
  if (!Initialised) {
    // Finished tells a module shut down by 900 apart from one that was never started.
    message = Finished ? u"The export service has been shut down (command 900); send command 100 first"
                       : u"The export service is not initialised; send command 100 first";
    return -1;
  }
  switch (Command) {
    case QZWE_CMD_GETVERSION:
      output = TqzTools::GetProgramVersion();
      hasOutput = true;
      return 0;
    case QZWE_CMD_SETCONFIG: {
      UnicodeString error;
      if (!TExportConfigText::Apply(*this, param, error)) {
        message = error;
        return -1;
      }
      return 0;
    }
    case QZWE_CMD_GETTEMPPATH:
      output = TqzKesta::GetTempPath(true, false);
      hasOutput = true;
      return 0;
    case QZWE_CMD_SETARCHIVE:
      ArchiveName = param;
      return 0;
    case QZWE_CMD_NEWDOCUMENT:
      // Barcode and Config.Client are not reset here, so a client set through 400 carries into the
      // next document unless 400 sets it again.
      DocumentFileList->Clear();
      IndexList->Clear();
      Title.clear();
      RecordKey.clear();
      return 0;
    case QZWE_CMD_SETTITLE:
      Title = param;
      return 0;
    case QZWE_CMD_ADDINDEX:
      AddIndex(param);
      return 0;
    case QZWE_CMD_ADDFILE:
      DocumentFileList->Add(param);
      return 0;
    case QZWE_CMD_QUERYSUPPORT:
      output = TqzConversion::BoolToStr(true);
      hasOutput = true;
      return 0;
    case QZWE_CMD_EXPORT: {
      bool hasMessage = false;
      UnicodeString runMessage;
      const int32_t result = RunExport(*this, runMessage, hasMessage);
      // hasMessage tells a run that wrote no message from one that wrote an empty one; Msg is
      // written only in the first case.
      if (hasMessage) message = runMessage;
      return result;
    }
    case QZWE_CMD_GETEXPORTRECORD:
      output = LastRecordKey;
      hasOutput = true;
      return 0;
    case QZWE_CMD_GETEXPORTSTATE:
      switch (LastExportPhase) {
        case TExportPhase::None: output = u"none"; break;
        case TExportPhase::Unsent: output = u"unsent"; break;
        // An empty LastAnswer gives plain "sent"; otherwise the answer follows a tab.
        case TExportPhase::Sent: output = LastAnswer.empty() ? u"sent" : u"sent\t" + LastAnswer; break;
        case TExportPhase::Refused: output = u"refused"; break;
        case TExportPhase::Stored: output = u"stored\t" + LastDocId; break;
      }
      hasOutput = true;
      return 0;
    case QZWE_CMD_CONFIGURE: {
      // Ok: the dialog's text becomes ConfigurationString (what 850 returns) without being
      // applied; the host brings it into force with 110. Cancel, or a dialog that cannot be
      // shown (the reason goes to Msg): the text in force comes back unchanged.
      UnicodeString text, reason;
      // Only ConfigurationString changes; Config keeps the settings in force until 110 applies the
      // text.
      if (ShowConfigDialog(*this, text, reason)) ConfigurationString = platform::WideToUtf8(text);
      else if (!reason.empty()) message = reason;
      output = TExportConfigText::Get(*this);
      hasOutput = true;
      return 0;
    }
    case QZWE_CMD_GETCONFIG:
      output = TExportConfigText::Get(*this);
      hasOutput = true;
      return 0;
    case QZWE_CMD_DONE:
      Done();
      return 0;
    // Unknown commands answer 0 and write nothing.
    default:
      return 0;
  }
}

void TExportModule::Init(const UnicodeString& text) {
  // A second 100 without 900 first releases what the first one created.
  if (Initialised) Done();
  DocumentFileList = std::make_unique<TStringList>();
  IndexList = std::make_unique<TStringList>();
  BarcodePrefixList = std::make_unique<TStringList>();
  // MainQuery and SupplementQuery share the KQF connection, while the link and addon queries each
  // have their own.
  KqfConnection = std::make_unique<platform::DbConnection>();
  MainQuery = std::make_unique<TqzADODataSet>(KqfConnection.get());
  SupplementQuery = std::make_unique<TqzADODataSet>(KqfConnection.get());
  LinkConnection = std::make_unique<platform::DbConnection>();
  LinkQuery = std::make_unique<TqzADODataSet>(LinkConnection.get());
  AddonConnection = std::make_unique<platform::DbConnection>();
  AddonQuery = std::make_unique<TqzADODataSet>(AddonConnection.get());
  Ebcdic = std::make_unique<TEbcdic>();
  Ebcdic->SetConversation(cvEbcdicASCII);
  // Both tables restart with one empty row.
  AssignTable.assign(1, TAssignRow{});
  AddonSelectTable.assign(1, TAddonSelectRow{});
  UserName = UpperCaseStr(TqzTools::GetUserName());
  InitText = text;
  ArchiveName.clear();
  Config.Client.clear();
  Config.DocType.clear();
  Config.DocTypeList.clear();
  ConfigurationString.clear();
  Config.BcPrefix.clear();
  RecordKey.clear();
  LastExportPhase = TExportPhase::None;
  LastAnswer.clear();
  LastRecordKey.clear();
  LastDocId.clear();
  // Init resets only the Config fields named here; the others, such as DocServer, keep what an
  // earlier 110 set.
  Config.KqfKeyField = u"ZDMKEY";
  Initialised = true;
  Finished = false;
}

void TExportModule::Done() {
  DocumentFileList.reset();
  IndexList.reset();
  BarcodePrefixList.reset();
  // Queries before their connections.
  if (MainQuery) MainQuery->Close();
  MainQuery.reset();
  if (SupplementQuery) SupplementQuery->Close();
  SupplementQuery.reset();
  if (KqfConnection) KqfConnection->Close();
  KqfConnection.reset();
  if (LinkQuery) LinkQuery->Close();
  LinkQuery.reset();
  if (LinkConnection) LinkConnection->Close();
  LinkConnection.reset();
  if (AddonQuery) AddonQuery->Close();
  AddonQuery.reset();
  if (AddonConnection) AddonConnection->Close();
  AddonConnection.reset();
  Ebcdic.reset();
  // With Finished set, Dispatch's refusal names command 900.
  Initialised = false;
  Finished = true;
}

// The entry is split at its first '='. Example: "client=100" sets Config.Client to "100" and is
// not added to IndexList. The name is upper-cased only for the comparison; other entries, and any
// entry without '=' (even "KQFKEY"), go to IndexList unchanged.
void TExportModule::AddIndex(const UnicodeString& entry) {
  const auto eq = entry.find(u'=');
  const UnicodeString name = UpperCaseStr(eq == UnicodeString::npos ? entry : entry.substr(0, eq));
  const UnicodeString value = eq == UnicodeString::npos ? UnicodeString() : entry.substr(eq + 1);
  if (eq != UnicodeString::npos && name == u"KQFKEY") {
    RecordKey = value;
  } else if (eq != UnicodeString::npos && (name == u"CLIENT" || name == u"MANDT")) {
    Config.Client = value;
  } else {
    IndexList->Add(entry);
  }
}
