/*
 * Builds requests, runs exchanges and looks up answer values by handing framing, transport,
 * parsing and failover to TqzComProtocol. Most calls catch standard exceptions and turn them into
 * a false result; ParseComAnswer lets them through. Each exchange reads the caps fresh through
 * Limits(), so changing MaxAnswerSize or MaxDecompressedSize affects the next call. Parsed items
 * are moved from the protocol's item vector into the TComResExt list that the lookup functions
 * scan by name. AskServer also records AnswerStart, and for streamed requests RequestSent, as side
 * effects of each exchange.
 */
#include "qzVeroruvUdizive.h"

#include <exception>
#include <filesystem>
#include <type_traits>

#include "CaseMap.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "qzBase64.h"
#include "qzKesta.h"

namespace {

// Copies each item's name, original name and value into a new TComPart with B64Encoded false. It
// replaces the whole of `to` rather than appending, and leaves the strings in `from` moved-from.
void MoveItems(std::vector<TqzComItem>& from, TComResExt& to) {
  TComResExt parts;
  parts.reserve(from.size());
  for (TqzComItem& item : from) {
    TComPart part;
    part.Param = std::move(item.Param);
    part.OrgParam = std::move(item.OrgParam);
    part.Value = std::move(item.Value);
    part.B64Encoded = false;
    parts.push_back(std::move(part));
  }
  // Assigning only after the loop means a push_back that throws leaves `to` as it was.
  to = std::move(parts);
}

}  // namespace

TqzVeroruvUdizive::TqzVeroruvUdizive() { InitTempPath(UnicodeString()); }

TqzVeroruvUdizive::TqzVeroruvUdizive(const UnicodeString& tempPath) { InitTempPath(tempPath); }

TqzVeroruvUdizive::~TqzVeroruvUdizive() = default;

// An empty tempPath selects the installation folder. Otherwise a slash is added when the path has
// no trailing separator, so "C:\tmp" becomes "C:\tmp/", and the folder is created. Errors land in
// Message.
void TqzVeroruvUdizive::InitTempPath(const UnicodeString& tempPath) {
  try {
    if (tempPath.empty()) {
      // The installation's temporary folder (created when missing), without the per-instance
      // subfolder.
      TempPath = TqzKesta::GetTempPath(true, false);
      return;
    }
    UnicodeString path = tempPath;
    // back() is reached only for a non-empty path because the empty case returned above.
    if (path.back() != u'/' && path.back() != u'\\') path += u'/';
    TempPath = path;
    // TempPath is already assigned here, so it stays set even when creating the folder throws.
    std::filesystem::create_directories(std::filesystem::path(platform::WideToUtf8(path)));
  } catch (const std::exception& e) {
    Message = platform::Utf8ToWide(e.what());
  }
}

TqzComLimits TqzVeroruvUdizive::Limits() const {
  TqzComLimits limits;
  limits.MaxAnswerSize = MaxAnswerSize;
  limits.MaxDecompressedSize = MaxDecompressedSize;
  return limits;
}

// ---- building requests ----------------------------------------------------------------------

bool TqzVeroruvUdizive::AddComParam(const AnsiString& Param, const AnsiString& Value, TComRes& comlist) {
  try {
    AnsiString item;
    // Builds the "Param=Value" item, e.g. "Archive" and "box7" give "Archive=box7".
    item.reserve(Param.size() + 1 + Value.size());
    item.append(Param).append("=").append(Value);
    comlist.push_back(std::move(item));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TqzVeroruvUdizive::AddObjectComParam(const AnsiString& filename, TComRes& comlist) {
  try {
    return TqzComProtocol::AddObjectFile(filename, comlist);
  } catch (const std::exception&) {
    return false;
  }
}

bool TqzVeroruvUdizive::AddObjectContentComParam(const AnsiString& filename, const AnsiString& content,
                                                 TComRes& comlist) {
  try {
    comlist.push_back(TqzComProtocol::ObjectItem(filename, content));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

AnsiString TqzVeroruvUdizive::BuiltComString(const AnsiString& comtyp, bool encode, bool compress, TComRes& comlist) {
  return TqzComProtocol::BuildRequest(comtyp, encode, compress, comlist);
}

// ---- answers --------------------------------------------------------------------------------

bool TqzVeroruvUdizive::ParseComAnswer(const AnsiString& request, AnsiString& typ, TComResExt& comlist) const {
  std::vector<TqzComItem> items;
  // Items are parsed into a local vector, so comlist is replaced only when parsing succeeds. A
  // raised error passes to the caller because nothing catches it here.
  if (!TqzComProtocol::ParseAnswer(request, true, typ, items, Limits())) return false;
  MoveItems(items, comlist);
  return true;
}

bool TqzVeroruvUdizive::AskServer(const AnsiString& quest, AnsiString& comtyp, TComResExt& comres) {
  return AskOnce(std::string_view(quest), comtyp, comres);
}

bool TqzVeroruvUdizive::AskServer(const TqzComRequest& quest, AnsiString& comtyp, TComResExt& comres) {
  // Reset before the exchange so a failure before any write reads as false. The string overload
  // leaves it untouched.
  RequestSent = false;
  return AskOnce(quest, comtyp, comres);
}

template <class Quest>
bool TqzVeroruvUdizive::AskOnce(const Quest& quest, AnsiString& comtyp, TComResExt& comres) {
  bool result = false;
  // Cleared first and set after the try block, so AnswerStart shows what arrived even when the
  // exchange fails.
  AnswerStart.clear();
  AnsiString answer;
  try {
    TqzComReceive got;
    // Only the streamed request passes &RequestSent, letting Exchange report whether every byte
    // went out.
    if constexpr (std::is_same_v<Quest, TqzComRequest>) {
      got = TqzComProtocol::Exchange(Server, Port, ConWait, ResWait, quest, answer, Limits(), &RequestSent);
    } else {
      got = TqzComProtocol::Exchange(Server, Port, ConWait, ResWait, quest, answer, Limits());
    }
    // Throwing sends an empty answer to the catch, which keeps comres. NoEnd or a failed parse
    // instead reaches the clear below.
    if (got == TqzComReceive::Empty) throw ESocketError("empty answer");
    if (got == TqzComReceive::Received) result = ParseComAnswer(answer, comtyp, comres);
    if (!result) comres.clear();
  } catch (const std::exception&) {
    // A raised error leaves comres as it was.
    result = false;
  }
  // substr takes at most 80 bytes; a shorter answer is kept whole.
  AnswerStart = answer.substr(0, 80);
  return result;
}

bool TqzVeroruvUdizive::AskServer(TqzServerList& ServerList, const AnsiString& quest, AnsiString& comtyp,
                                  TComResExt& comres, int32_t& ServerId) {
  bool result = false;
  // Stays -1 unless RunFailover picks an entry.
  ServerId = -1;
  try {
    const TqzComLimits limits = Limits();
    // Maps one server's outcome for RunFailover: an empty answer or a raised error gives Error,
    // NoEnd or an unparsable answer gives Failed, and a parsed answer gives Parsed.
    auto attempt = [&](size_t i) {
      try {
        AnsiString answer;
        const TqzServer& s = ServerList.Server[i];
        TqzComReceive got = TqzComProtocol::Exchange(s.Host, s.Port, ConWait, ResWait, quest, answer, limits);
        if (got == TqzComReceive::Empty) return TqzComProtocol::Attempt::Error;  // an empty answer is an error
        if (got == TqzComReceive::NoEnd) return TqzComProtocol::Attempt::Failed;
        return ParseComAnswer(answer, comtyp, comres) ? TqzComProtocol::Attempt::Parsed
                                                      : TqzComProtocol::Attempt::Failed;
      } catch (const std::exception&) {
        return TqzComProtocol::Attempt::Error;
      }
    };
    // Treats a server as alive only when its answer to AliveRequest arrives and parses. The probe
    // writes only to locals, so comres is untouched.
    auto probe = [&](size_t i) {
      try {
        AnsiString answer, typ;
        std::vector<TqzComItem> items;
        const TqzServer& s = ServerList.Server[i];
        return TqzComProtocol::Exchange(s.Host, s.Port, ConWait, ResWait, TqzComProtocol::AliveRequest, answer,
                                        limits) == TqzComReceive::Received &&
               TqzComProtocol::ParseAnswer(answer, true, typ, items, limits);
      } catch (const std::exception&) {
        return false;
      }
    };
    result = TqzComProtocol::RunFailover(ServerList, ServerId, attempt, probe);
  } catch (const std::exception&) {
    result = false;
  }
  // Unlike AskOnce, every failure here clears comres, raised errors included.
  if (!result) comres.clear();
  return result;
}

bool TqzVeroruvUdizive::RequestServerFile(const AnsiString& quest, const UnicodeString& exppath) {
  try {
    // MaxFileSize caps the reply, and exppath is passed on as UTF-8.
    return TqzComProtocol::RequestFile(Server, Port, quest, platform::WideToUtf8(exppath), MaxFileSize);
  } catch (const std::exception&) {
    return false;
  }
}

// ---- lookups --------------------------------------------------------------------------------

AnsiString TqzVeroruvUdizive::GetComParam(const TComResExt& Comlist, const AnsiString& Param) {
  return GetComParamExt(Comlist, Param, AnsiString());
}

AnsiString TqzVeroruvUdizive::GetComParamExt(const TComResExt& Comlist, const AnsiString& Param,
                                             const AnsiString& Default) {
  // Only Param is upper-cased; the stored name is compared as it is. A value is Base64-decoded
  // only when B64Encoded is set, which MoveItems never does.
  const AnsiString key = platform::UpperAnsi(Param);
  for (const TComPart& part : Comlist) {
    if (part.Param == key) return part.B64Encoded ? TqzBase64::Base64ToStr(part.Value) : part.Value;
  }
  return Default;
}

bool TqzVeroruvUdizive::ComParamExists(const TComResExt& Comlist, const AnsiString& Param) {
  const AnsiString key = platform::UpperAnsi(Param);
  for (const TComPart& part : Comlist)
    if (platform::UpperAnsi(part.Param) == key) return true;
  return false;
}

bool TqzVeroruvUdizive::ComListParamExists(const TComRes& Comlist, const AnsiString& Param) {
  const AnsiString key = platform::UpperAnsi(Param);
  for (const AnsiString& item : Comlist) {
    size_t eq = item.find('=');
    // An item without "=" counts as an empty name, so an empty Param matches it. "Archive=box7"
    // yields "ARCHIVE" after UpperAnsi.
    std::string_view name = eq == AnsiString::npos ? std::string_view() : std::string_view(item).substr(0, eq);
    if (platform::UpperAnsi(name) == key) return true;
  }
  return false;
}

// Returns the first index whose Param is empty, or -1 for an empty list or when none is free.
int32_t TqzVeroruvUdizive::GetFreeComParam(const TComResExt& Comlist) {
  for (size_t i = 0; i < Comlist.size(); ++i)
    if (Comlist[i].Param.empty()) return static_cast<int32_t>(i);
  return -1;
}
