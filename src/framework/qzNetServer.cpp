/*
 * Converts between the platform HTTP server's request and response records and the framework's
 * request and response objects, and fills in answers. GetHTTPRequestObject builds a TqzHTTPRequest
 * from an incoming request: the verb, percent-decoded path segments, headers keyed by upper-case
 * name and query items keyed by lower-case name. The SetHTTPResponse overloads for text answers
 * and framework responses all end in the content overload, which sets type, character set, code,
 * reason text and body. That overload gzips the body on request, through a process-wide,
 * mutex-guarded pool of reusable deflate states. The file overload picks a path and lets the
 * server stream that file. RawHeader turns a request's header map into outgoing header text.
 */
#include "qzNetServer.h"

#include <zlib.h>

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "CodePage.h"
#include "Exceptions.h"
#include "SysUtils.h"
#include "qzAnsiStringList.h"
#include "qzBase64.h"
#include "qzDateTime.h"
#include "qzFiles.h"
#include "qzKesta.h"
#include "qzMD5.h"
#include "qzNet.h"
#include "qzStrings.h"
#include "qzToolsEvo2.h"
#include "NeverDestroyed.h"

namespace {

// Upper-cases byte by byte, touching only a to z, so 8-bit code-page letters are left alone and
// the result never depends on the locale; "get" becomes "GET".
AnsiString AsciiUpper(AnsiString text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return text;
}

// The header text of a UTF-16 value (content type, character set): through the ANSI code page.
std::string HeaderText(const UnicodeString& text) { return platform::WideToAnsi(text); }

// One row of the verb table. Rows with readBack false are used only when turning a command into
// text, never when reading text back. For example, qzHC_Option writes "OPTIONS", but reading
// "OPTIONS" gives qzHC_Options.
struct VerbEntry {
  TqzHTTPCommands command;
  const char* text;
  bool readBack;  // writing this text into CommandStr gives this value
};

// Both lookups keep the last matching row, so order matters. qzHC_Unknown and qzHC_None write
// "PUT", yet "PUT" reads back only as qzHC_Put.
const VerbEntry kVerbs[] = {
    {qzHC_Unknown, "PUT", false},       {qzHC_None, "PUT", false},
    {qzHC_Head, "HEAD", true},          {qzHC_Get, "GET", true},
    {qzHC_Post, "POST", true},          {qzHC_Delete, "DELETE", true},
    {qzHC_Put, "PUT", true},            {qzHC_Trace, "TRACE", true},
    {qzHC_Option, "OPTIONS", false},    {qzHC_Options, "OPTIONS", true},
    {qzHC_Patch, "PATCH", true},        {qzHC_Copy, "COPY", true},
    {qzHC_Lock, "LOCK", true},          {qzHC_Unlock, "UNLOCK", true},
    {qzHC_Mkcol, "MKCOL", true},        {qzHC_Move, "MOVE", true},
    {qzHC_Propfind, "PROPFIND", true},  {qzHC_Proppatch, "PROPPATCH", true},
    {qzHC_Link, "LINK", true},          {qzHC_Unlink, "UNLINK", true},
    {qzHC_Purge, "PURGE", true},        {qzHC_View, "VIEW", true},
};

// A deflate state with the gzip wrapper at one level, and its output buffer, kept between
// answers: setting one up (a quarter megabyte of tables and window, faulted in afresh and zeroed
// each time) costs more than compressing a 100 KB answer at level 1.
struct Deflater {
  // Zero-initialised, so the state pointer stays null until deflateInit2 succeeds and the
  // destructor's deflateEnd has nothing to free before then.
  z_stream zs{};
  // The zlib level this state was set up with. deflateReset keeps the level, so Take hands out
  // only states whose level matches.
  int level = 0;
  // Grows as answers need it and is kept along with the state; Give discards any state whose
  // buffer has passed 4 MiB.
  std::vector<char> out;
  ~Deflater() { deflateEnd(&zs); }
};

// Holds at most 32 idle states, shared by every thread and guarded by mutex_. A state is owned by
// one caller between Take and Give.
class DeflaterPool {
 public:
  // A reset state for `level`: a kept one, or a new one.
  std::unique_ptr<Deflater> Take(int level) {
    {
      std::lock_guard lock(mutex_);
      // Scans from the back, so the most recently returned state of that level is used first. If
      // that state fails to reset, the loop stops and a fresh state is built instead of searching
      // further.
      for (size_t i = free_.size(); i-- > 0;) {
        if (free_[i]->level != level) continue;
        auto deflater = std::move(free_[i]);
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
        if (deflateReset(&deflater->zs) == Z_OK) return deflater;
        break;  // a state that cannot be reset is dropped
      }
    }
    auto deflater = std::make_unique<Deflater>();
    deflater->level = level;
    // Window bits 15 + 16 select a 15-bit window with the gzip header and trailer instead of the
    // zlib wrapper; 8 is the memory level.
    if (deflateInit2(&deflater->zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      deflater->zs.state = nullptr;  // nothing to end
      throw EZlibError("deflate initialisation failed");
    }
    return deflater;
  }

  // Keeps a state for later; a pool that is full, or a buffer grown past 4 MiB, is let go.
  void Give(std::unique_ptr<Deflater> deflater) {
    // Checked before taking the lock. A dropped state is destroyed when the parameter goes out of
    // scope, which runs deflateEnd.
    if (deflater->out.size() > (4u << 20)) return;
    std::lock_guard lock(mutex_);
    // When 32 states are already idle, this one is freed on return instead.
    if (free_.size() < 32) free_.push_back(std::move(deflater));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Deflater>> free_;
};

// Built on first call; initialisation of a function-local static runs only once, even when several
// threads call at the same time.
DeflaterPool& Deflaters() {
  static platform::NeverDestroyed<DeflaterPool> pool;  // used by connections while exit() runs
  return *pool;
}

// gzip (deflate with a 15-bit window and the gzip wrapper) at a zlib level.
AnsiString Gzip(const AnsiString& data, int level) {
  // If anything below throws, the unique_ptr frees the state, so only a state that finished a
  // stream cleanly goes back to the pool.
  auto deflater = Deflaters().Take(level);
  z_stream& zs = deflater->zs;
  std::vector<char>& out = deflater->out;
  // The output buffer starts at deflateBound plus a 32-byte margin, so usually a single Z_FINISH
  // call writes the whole stream. A buffer kept from an earlier answer only grows, never shrinks.
  const size_t bound = deflateBound(&zs, static_cast<uLong>(data.size())) + 32;
  if (out.size() < bound) out.resize(bound);
  size_t consumed = 0;
  int rc = Z_OK;
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  // zlib counts in uInt, so output room is capped at UINT_MAX and input is handed over in pieces
  // of at most UINT_MAX / 2.
  zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
  while (rc != Z_STREAM_END) {
    // More input is given only once the previous piece has been fully consumed. Z_FINISH is passed
    // only after the last piece has been handed over (consumed equals the size).
    if (zs.avail_in == 0 && consumed < data.size()) {
      const size_t piece = std::min<size_t>(data.size() - consumed, UINT_MAX / 2);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
      zs.avail_in = static_cast<uInt>(piece);
      consumed += piece;
    }
    // The buffer doubles when full. next_out is recomputed from total_out, which deflateReset set
    // back to 0, because resize may move the data. For example, a full 64 KiB buffer becomes 128
    // KiB and writing resumes at offset 65536.
    if (zs.avail_out == 0) {
      const size_t used = zs.total_out;
      out.resize(out.size() * 2);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, UINT_MAX));
    }
    // Z_BUF_ERROR only means no progress was possible in this call; the next pass supplies room or
    // input. Any other result except Z_OK or Z_STREAM_END throws.
    rc = deflate(&zs, consumed < data.size() ? Z_NO_FLUSH : Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw EZlibError("deflate failed");
  }
  AnsiString result(out.data(), zs.total_out);
  zs.next_in = nullptr;  // the state keeps no pointer into this answer's texts
  zs.next_out = nullptr;
  Deflaters().Give(std::move(deflater));
  return result;
}

// Maps the option to a zlib level: 0 means stored, 1 fastest, 2 zlib's default, and every other
// value, including negatives, best compression. The pool keys states by this mapped level.
int ZlibLevel(int32_t CompressionLevel) {
  switch (CompressionLevel) {
    case 0: return Z_NO_COMPRESSION;
    case 1: return Z_BEST_SPEED;
    case 2: return Z_DEFAULT_COMPRESSION;
    default: return Z_BEST_COMPRESSION;
  }
}

// Takes the TDateTime day count minus 25569, times 86400 seconds, rounded half away from zero to
// whole milliseconds. For example, 25569.5 gives 43200 s, which is 43,200,000 ms after the system
// clock's epoch.
std::chrono::system_clock::time_point FromDateTime(TDateTime value) {
  const double seconds = (value - 25569.0) * 86400.0;
  return std::chrono::system_clock::time_point(
      std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0 + (seconds >= 0 ? 0.5 : -0.5))));
}

}  // namespace

// ---- TqzHTTPHeaderMap, TqzHTTPResponse ----

TqzHTTPResponse::TqzHTTPResponse() = default;

// The stream needs both steps: str("") empties its buffer and clear() resets its error flags, so
// it can be written again.
void TqzHTTPResponse::Clear() {
  FHeader.Clear();
  Code = 0;
  ContentType.clear();
  FContentEncoding.clear();
  ContentText.clear();
  FContentStream.str(std::string());
  FContentStream.clear();
}

// Keys are upper-case names, so the lookup ignores case. A missing header yields a default entry,
// whose Value is empty.
AnsiString TqzHTTPHeaderMap::GetHeader(const UnicodeString& Item) const {
  return FHeader.GetValue(UpperCaseStr(Item), TqzHTTPHeader{}).Value;
}

// A second call with the same name in any case replaces both the value and the stored spelling of
// the name.
void TqzHTTPHeaderMap::SetHeader(const UnicodeString& Item, const AnsiString& Value) {
  FHeader.AddOrSetValue(UpperCaseStr(Item), TqzHTTPHeader{platform::WideToAnsi(Item), Value});
}

// Lists names in their stored spelling, in the map's iteration order.
void TqzHTTPHeaderMap::GetHeaderList(TStringList& List) const {
  List.Clear();
  for (const auto& [key, entry] : FHeader) List.Add(platform::AnsiToWide(entry.Name));
}

void TqzHTTPHeaderMap::GetHeaderList(std::unique_ptr<TStringList>& List) const {
  if (!List) List = std::make_unique<TStringList>();
  GetHeaderList(*List);
}

// ---- TqzHTTPRequest ----

TqzHTTPRequest::TqzHTTPRequest() = default;

// Text that matches no readBack row leaves FCommand at qzHC_Unknown while keeping the upper-cased
// text. For example, "propfind" gives "PROPFIND" and qzHC_Propfind.
void TqzHTTPRequest::SetCommandStr(const AnsiString& Value) {
  FCommandStr = AsciiUpper(Value);
  FCommand = qzHC_Unknown;
  for (const auto& verb : kVerbs)
    if (verb.readBack && FCommandStr == verb.text) FCommand = verb.command;
}

// A command with no row in the table writes "PUT".
void TqzHTTPRequest::SetCommand(TqzHTTPCommands Value) {
  FCommand = Value;
  FCommandStr = "PUT";
  for (const auto& verb : kVerbs)
    if (verb.command == Value) FCommandStr = verb.text;
}

// Writes its headers into FHeader, so the call changes the map and a repeat call overwrites the
// same entries. The result also includes every header set earlier, one "Name: Value" line each
// ending in CRLF, with no blank closing line. Content-Length counts the bytes of ContentText, and
// Content-MD5 is the Base64 of what GetMD5FromString returns for that body.
AnsiString TqzHTTPRequest::RawHeader() {
  SetHeader(u"Date", platform::HttpDate(FromDateTime(TqzDateTime::GMTNow())));
  SetHeader(u"Accept-Encoding", "gzip");
  SetHeader(u"User-Agent", "KESTA 5.2");
  // user:password is joined in UTF-16, converted through the ANSI code page, then Base64-encoded.
  if (FAuthentication.AuthType == qzHAT_Basic)
    SetHeader(u"Authorization",
              "Basic " + TqzBase64::StrToBase64(platform::WideToAnsi(
                             FAuthentication.UserName + u":" + FAuthentication.Password)));
  // With no content type set, POST gets multipart/form-data and every other verb gets
  // application/octet-stream.
  if (!ContentType.empty())
    SetHeader(u"Content-Type", HeaderText(ContentType));
  else
    SetHeader(u"Content-Type", FCommand == qzHC_Post ? "multipart/form-data" : "application/octet-stream");
  SetHeader(u"Content-Length", std::to_string(ContentText.size()));
  SetHeader(u"Content-MD5", TqzBase64::StrToBase64(TqzMD5::GetMD5FromString(ContentText)));
  AnsiString out;
  for (const auto& [key, entry] : FHeader) out += entry.Name + ": " + entry.Value + "\r\n";
  return out;
}

void TqzHTTPRequest::Clear() {
  FHeader.Clear();
  ContentType.clear();
  ContentEncoding.clear();
  ContentText.clear();
  FContentStream.str(std::string());
  FContentStream.clear();
}


void TqzHTTPRequest::GetQueryList(TStringList& List) const {
  List.Clear();
  // Keys come out lower-cased, as SetURIQueryItem stored them.
  for (const auto& [key, value] : FURIQuery) List.Add(key);
}

void TqzHTTPRequest::GetQueryList(std::unique_ptr<TStringList>& List) const {
  if (!List) List = std::make_unique<TStringList>();
  GetQueryList(*List);
}

UnicodeString TqzHTTPRequest::GetURIQueryItem(const UnicodeString& Item) const {
  // A missing item yields an empty string.
  return TqzTypes::VarToStr(FURIQuery.GetValue(LowerCaseStr(Item), Variant(u"")));
}

void TqzHTTPRequest::SetURIQueryItem(const UnicodeString& Item, const UnicodeString& Value) {
  FURIQuery.AddOrSetValue(LowerCaseStr(Item), Variant(Value));
}

void TqzHTTPRequest::LoadFromFile(const UnicodeString& AFile) {
  AnsiString data;
  // If loading fails, ContentText keeps its old value, but ContentType is still taken from the
  // file name, with text/plain as the fallback.
  if (TqzFiles::LoadFileToString(AFile, data)) ContentText = std::move(data);
  ContentType = TqzFiles::GetMIMEType(AFile, u"text/plain");
}

// ---- TqzIndyServer ----

AnsiString TqzIndyServer::HttpStatusText(int32_t HTTPCode) {
  // The text goes into ReasonText exactly as written, including the trailing spaces on two
  // entries. Any code not listed gives "Unknown".
  switch (HTTPCode) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-authoritative Information ";
    case 204: return "No Content";
    case 205: return "Reset Content ";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method not allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Long";
    case 414: return "Request-URI Too Long. 256 Chars max";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway timeout";
    case 505: return "HTTP version not supported";
    default: return "Unknown";
  }
}

// Every other text-answer overload ends here, and it always returns true; errors from Gzip
// propagate as exceptions. Without compression, ContentEncoding is cleared so that an earlier
// setting on the same record is not sent.
bool TqzIndyServer::SetHTTPResponse(platform::HttpResponseInfo& AResponseInfo, int32_t HTTPCode,
                                    const AnsiString& Content, const UnicodeString& ContentType,
                                    const UnicodeString& Charset, bool Compress,
                                    int32_t CompressionLevel) {
  AResponseInfo.ContentType = HeaderText(ContentType);
  AResponseInfo.CharSet = HeaderText(Charset);
  AResponseInfo.Code = HTTPCode;
  AResponseInfo.ReasonText = HttpStatusText(HTTPCode);
  if (Compress) {
    AResponseInfo.Body = Gzip(Content, ZlibLevel(CompressionLevel));
    AResponseInfo.ContentEncoding = "gzip";
  } else {
    AResponseInfo.Body = Content;
    AResponseInfo.ContentEncoding.clear();
  }
  return true;
}

bool TqzIndyServer::SetHTTPResponse(platform::HttpResponseInfo& AResponseInfo, int32_t HTTPCode,
                                    const AnsiString& Content,
                                    const std::vector<AnsiString>& CustomHeaders,
                                    const UnicodeString& ContentType, const UnicodeString& Charset) {
  // Each line is split at its first ':' by AddCustomHeaderLine. The body is sent uncompressed.
  for (const auto& line : CustomHeaders) AResponseInfo.AddCustomHeaderLine(line, ':');
  return SetHTTPResponse(AResponseInfo, HTTPCode, Content, ContentType, Charset, false, 0);
}

bool TqzIndyServer::SetHTTPResponse(const platform::HttpRequestInfo& ARequestInfo,
                                    platform::HttpResponseInfo& AResponseInfo,
                                    platform::HttpContext& AContext, const UnicodeString& FileName,
                                    int32_t Expires) {
  (void)AContext;  // the server streams the file on the connection after the handler returns
  std::string path;
  // A given FileName is used as it stands, with every '?' dropped and backslashes turned into '/'.
  // Each UTF-16 unit is converted to UTF-8 on its own.
  if (!FileName.empty()) {
    for (char16_t c : FileName)
      if (c != u'?') path += platform::WideToUtf8(UnicodeString(1, c == u'\\' ? u'/' : c));
  } else {
    // Otherwise the first 5 characters of the document are skipped, so "/pub/css/a.css" becomes
    // "css/a.css", and a shorter document gives an empty path. It is then resolved under the
    // public root path; when that yields nothing, the answer is a plain-text 404.
    std::string relative = ARequestInfo.Document.size() > 5 ? ARequestInfo.Document.substr(5) : "";
    std::erase(relative, '?');
    const auto resolved =
        platform::ResolveFileInside(platform::WideToUtf8(TqzKesta::GetPubRootPath()), relative);
    if (!resolved) {
      SetHTTPResponse(AResponseInfo, 404, "Not Found", u"text/plain", u"", false, 0);
      return true;
    }
    path = *resolved;
  }
  // The MIME lookup needs UTF-16, so the path is read as UTF-8 when it is valid UTF-8, and through
  // the ANSI code page otherwise.
  const UnicodeString widePath =
      platform::IsValidUtf8(path) ? platform::Utf8ToWide(path) : platform::AnsiToWide(path);
  AResponseInfo.ContentType = HeaderText(TqzFiles::GetMIMEType(widePath, u"text/plain"));
  AResponseInfo.CharSet.clear();
  AResponseInfo.ContentEncoding.clear();
  // Expires counts whole days from now: 0 means now and 3 means 72 hours ahead.
  AResponseInfo.Expires = std::chrono::system_clock::now() + std::chrono::hours(24) * Expires;
  AResponseInfo.Code = 200;
  AResponseInfo.ReasonText = HttpStatusText(200);
  AResponseInfo.ServeFile(path);
  return true;
}

bool TqzIndyServer::SetHTTPResponse(platform::HttpResponseInfo& AResponseInfo,
                                    const TqzHTTPResponse& AResponse) {
  // The names sent are the upper-case map keys, not the stored spelling; for example, a header set
  // as "X-Id" goes out as "X-ID".
  for (const auto& [key, entry] : AResponse.Headers())
    AResponseInfo.AddCustomHeader(platform::WideToAnsi(key), entry.Value);
  return SetHTTPResponse(AResponseInfo, AResponse.Code, AResponse.ContentText, AResponse.ContentType,
                         platform::AnsiToWide(AResponse.CharSet), false, 0);
}

AnsiString TqzIndyServer::GetPostStreamString(const platform::HttpRequestInfo& ARequestInfo) {
  // A request without a body yields an empty string.
  return ARequestInfo.HasBody ? ARequestInfo.Body : AnsiString();
}

UnicodeString TqzIndyServer::GetRequestURI(const platform::HttpRequestInfo& ARequestInfo) {
  return platform::AnsiToWide(ARequestInfo.Path);
}

// Path segments are found by trimming one leading and one trailing '/', splitting on '/' and
// percent-decoding each piece. For example, "/api/v1/caf%C3%A9/" gives "api", "v1" and "café",
// while "/" gives none. For a header name repeated across lines, the last value wins, and a query
// item repeated in the query string keeps the last value the parser returns for it.
std::unique_ptr<TqzHTTPRequest> TqzIndyServer::GetHTTPRequestObject(
    const platform::HttpRequestInfo& ARequestInfo) {
  auto request = std::make_unique<TqzHTTPRequest>();
  request->SetCommandStr(ARequestInfo.Verb);
  request->URIPath = ARequestInfo.Path;
  request->URIQueryUnparsed = ARequestInfo.UnparsedParams;
  // A placeholder only; the encoding that ParseUrlParams detects replaces it further down.
  request->URIQueryEncoding = qzENC_None;
  request->ContentType = platform::AnsiToWide(ARequestInfo.ContentType);
  request->ContentEncoding = platform::AnsiToWide(ARequestInfo.ContentEncoding);
  request->FHost = platform::AnsiToWide(ARequestInfo.Host);
  request->FIP = platform::AnsiToWide(ARequestInfo.RemoteAddress);
  request->ContentText.clear();
  request->URI = request->URIQueryUnparsed.empty()
                     ? request->URIPath
                     : request->URIPath + "?" + request->URIQueryUnparsed;
  request->FURIPathSegments.Clear();
  if (request->URIPath.size() > 1) {
    AnsiString path = request->URIPath;
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (!path.empty() && path.back() == '/') path.pop_back();
    TAnsiStringList pieces;
    TqzStrings::SplitString(path, "/", pieces);
    for (int i = 0; i < pieces.Count(); ++i) request->FURIPathSegments.Add(TqzNet::PercentDecode(pieces[i]));
  }
  if (ARequestInfo.HasBody) request->ContentText = ARequestInfo.Body;
  // Each line is split at its first ':' and both sides are trimmed. Empty lines, lines without a
  // colon and lines with an empty name are skipped.
  for (const auto& line : ARequestInfo.RawHeaders) {
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    const AnsiString name = colon == AnsiString::npos ? AnsiString() : platform::Trim(line.substr(0, colon));
    if (name.empty()) continue;
    request->SetHeader(platform::AnsiToWide(name), platform::Trim(line.substr(colon + 1)));
  }
  TqzEncoding encoding = qzENC_None;
  const TqzUrlParams params = TqzNet::ParseUrlParams(request->URIQueryUnparsed, encoding);
  request->URIQueryEncoding = encoding;
  for (const auto& param : params) request->SetURIQueryItem(param.Param, param.Value);
  return request;
}
