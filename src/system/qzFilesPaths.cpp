// TqzFiles: path texts, system folders and free names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "CodePage.h"
#include "Exceptions.h"
#include "FileIo.h"
#include "SysUtils.h"
#include "qzFiles.h"
#include "qzFilesInternal.h"
#include "qzStrings.h"
#include "qzToolsEvo2.h"
#include "qzToolsIdentity.h"
#include "Clock.h"

using namespace qzfiles;

namespace {

// The longest file name the file system takes, in bytes of UTF-8.
constexpr size_t MaxNameBytes = 255;

// Counts the bytes of the UTF-8 form, which is how names are measured against MaxNameBytes.
size_t Utf8Length(std::u16string_view s) { return platform::WideToUtf8(s).size(); }

// The longest leading part of s whose UTF-8 form has at most maxBytes bytes; characters (and
// surrogate pairs) are never split.
UnicodeString CutToUtf8Bytes(std::u16string_view s, size_t maxBytes) {
  // Bytes are counted per UTF-16 unit: below 0x80 one byte, below 0x800 two, a high surrogate
  // followed by a low one four for the pair, and any other unit three, a lone surrogate included.
  // For example, "aé€" with maxBytes 5 keeps "a" (1) and "é" (3 in all), then stops at "€" (6 > 5)
  // and returns "aé".
  size_t bytes = 0, i = 0;
  while (i < s.size()) {
    const char16_t c = s[i];
    size_t units = 1, need = 3;
    if (c < 0x80) need = 1;
    else if (c < 0x800) need = 2;
    else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      units = 2;
      need = 4;
    }
    // The first character that does not fit ends the scan, so the result is always a prefix of s
    // and never skips ahead.
    if (bytes + need > maxBytes) break;
    bytes += need;
    i += units;
  }
  return UnicodeString(s.substr(0, i));
}

// The characters a file name cannot hold: codes 0..31, " * / : < > ? \ | and 127.
TqzCharSet FileNameCharSet() {
  // Built once by ConvertToFileName and held in a static set.
  TqzCharSet set;
  for (int c = 0; c < 32; ++c) set.set(c);
  for (unsigned char c : std::string_view("\"*/:<>?\\|\x7f")) set.set(c);
  return set;
}

// Each search resumes just after the text put in, so a replacement is never scanned again. One
// pass over three spaces with "  " → " " leaves "  ", which is why DetermineNewFilename repeats
// it.
UnicodeString ReplaceAll(UnicodeString text, std::u16string_view from, std::u16string_view to) {
  for (size_t pos = text.find(from); pos != UnicodeString::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// The local time as yyyymmddhhnnsszzz.
UnicodeString TimeStampDigits() {
  // Resolution is one millisecond, so two calls within the same millisecond give the same 17
  // digits.
  int y, mo, d, h, mi, s, ms;
  const TDateTime now = platform::Now();
  platform::DecodeDate(now, y, mo, d);
  platform::DecodeTime(now, h, mi, s, ms);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", y, mo, d, h, mi, s, ms);
  return platform::ToU16(buf);
}

}  // namespace

// An empty or all-blank path stays empty instead of becoming "/". A path already ending with
// either separator is left as it is.
UnicodeString TqzFiles::CheckPathExt(const UnicodeString& Path) {
  UnicodeString p = platform::Trim(Path);
  if (!p.empty() && !IsSeparator(p.back())) p.push_back(u'/');
  return p;
}

// Only one trailing separator goes, so "/" becomes empty and "a//" becomes "a/".
UnicodeString TqzFiles::ErasePathExt(const UnicodeString& Path) {
  UnicodeString p = platform::Trim(Path);
  if (!p.empty() && IsSeparator(p.back())) p.pop_back();
  return p;
}

// For example, " PDF" becomes ".pdf" when lowercasing and ".PDF" otherwise. A blank extension
// gives an empty text, with no lone dot.
UnicodeString TqzFiles::CheckFileExtension(const UnicodeString& Extension, bool ToLowercase) {
  UnicodeString ext = platform::Trim(Extension);
  if (ext.empty()) return ext;
  if (ext[0] != u'.') ext.insert(ext.begin(), u'.');
  return ToLowercase ? LowerCaseStr(ext) : ext;
}

// Cuts at the last "." of the name part only, so "a.tar.gz" gives "a.tar" and ".bashrc" gives an
// empty text.
UnicodeString TqzFiles::ExtractPureFileName(const UnicodeString& Path) {
  const UnicodeString name = NamePart(Path);
  const size_t dot = name.rfind(u'.');
  return dot == UnicodeString::npos ? name : name.substr(0, dot);
}

UnicodeString TqzFiles::GetFileExtention(const UnicodeString& FilePath) {
  const size_t dot = FilePath.rfind(u'.');
  return dot == UnicodeString::npos ? FilePath : FilePath.substr(dot);
}

bool TqzFiles::EqualsFileName(const UnicodeString& PathWithoutMask, const UnicodeString& PathPossibleWithMask) {
  UnicodeString mask = platform::Trim(NamePart(PathPossibleWithMask));
  // Without this, "*.*" would need a dot and miss a name such as "README".
  if (mask == u"*.*") mask = u"*";  // every name, as in the directory searches
  return TqzStrings::EqualsExW(platform::Trim(NamePart(PathWithoutMask)), mask, false, true, u"*", u"?");
}

// A cleaned name within 255 UTF-8 bytes is returned as it is. Otherwise the extension is kept
// whole and the stem is cut to the bytes left. For example, 300 "a" plus ".txt" leaves 251 "a" and
// ".txt", exactly 255 bytes.
UnicodeString TqzFiles::ConvertToFileName(const UnicodeString& Str) {
  static const TqzCharSet invalid = FileNameCharSet();
  const UnicodeString clean = TqzStrings::ApplyTqzCharset(Str, invalid, true);
  if (Utf8Length(clean) <= MaxNameBytes) return clean;
  const UnicodeString ext = NameExtension(clean);
  UnicodeString name = ExtractPureFileName(clean);
  if (name.empty()) name = u"_";
  const size_t extBytes = Utf8Length(ext);
  UnicodeString cut = CutToUtf8Bytes(name, extBytes < MaxNameBytes ? MaxNameBytes - extBytes : 0);
  // When the extension alone takes every byte, the first character of the stem (at most 4 bytes)
  // is kept. The final cut then shortens the extension's end instead.
  if (cut.empty()) cut = CutToUtf8Bytes(name, 4);  // at least one character of the name
  return CutToUtf8Bytes(cut + ext, MaxNameBytes);
}

// Leading folders are kept while they fit in limit, which leaves room for the name, "..." and one
// separator. For example, "/home/user/docs/file.txt" with Maxlen 20 gives limit 8, keeps "/home/"
// and returns "/home/.../file.txt". A name longer than Maxlen still yields a result longer than
// Maxlen.
UnicodeString TqzFiles::ShortPath(const UnicodeString& Path, int32_t Maxlen) {
  if (static_cast<int64_t>(Path.size()) <= Maxlen) return Path;
  const UnicodeString name = NamePart(Path);
  const size_t nameStart = NameStart(Path);
  // The separator before the name is reused, so a "\" path keeps "\". A bare name gets "/".
  const char16_t sep = nameStart > 0 ? Path[nameStart - 1] : u'/';
  const int64_t limit = static_cast<int64_t>(Maxlen) - static_cast<int64_t>(name.size()) - 4;
  UnicodeString head;
  std::u16string_view rest(Path);
  for (;;) {
    size_t sepPos = 0;
    while (sepPos < rest.size() && !IsSeparator(rest[sepPos])) ++sepPos;
    // Only the name is left in rest, so the folders taken so far are all that fit.
    if (sepPos >= rest.size()) break;  // no folder left to take
    const int64_t pos = static_cast<int64_t>(sepPos) + 1;  // 1-based position of the separator
    if (pos + static_cast<int64_t>(head.size()) >= limit) break;
    head.append(rest.substr(0, sepPos + 1));
    rest.remove_prefix(sepPos + 1);
  }
  return head + u"..." + sep + name;
}

// The path comes back unchanged. It throws only when no entry has that name; links are not
// followed, so a dangling link passes.
UnicodeString TqzFiles::GetShortDOSPath(const UnicodeString& SLongName) {
  if (!NameTaken(NativePath(SLongName)))
    throw Exception(u"unable to determine short path name from " + SLongName);
  return SLongName;
}

UnicodeString TqzFiles::BuildPathStr(const UnicodeString& InPath, bool CheckPathSuffix, const UnicodeString& UserName,
                                     const UnicodeString& HostName) {
  const UnicodeString path = TqzStrings::CheckDefaultPlaceHolders(InPath, UserName, HostName);
  return CheckPathSuffix ? CheckPathExt(path) : path;
}

// An unset, empty or all-blank TMPDIR falls back to /tmp. The result always ends with a separator.
UnicodeString TqzFiles::GetTempPath() {
  const char* tmp = std::getenv("TMPDIR");
  UnicodeString folder = tmp ? platform::Trim(platform::Utf8ToWide(tmp)) : UnicodeString();
  if (folder.empty()) folder = u"/tmp";
  return CheckPathExt(folder);
}

UnicodeString TqzFiles::GetUserTempPath() {
  return TqzToolsIdentity::GetSpecialFolderPath(CSIDL_LOCAL_APPDATA) + u"Temp/";
}

UnicodeString TqzFiles::GetWinPath(bool UserSpecific) {
  (void)UserSpecific;  // there is no private Windows folder per user here
  return CheckPathExt(TqzToolsIdentity::GetSpecialFolderPath(CSIDL_WINDOWS));
}

UnicodeString TqzFiles::GetSpecialFolder(int32_t Folder) {
  UnicodeString path = TqzToolsIdentity::GetSpecialFolderPath(Folder);
  // Without the separator the folder path would vanish for the root folder.
  if (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  return path;
}

namespace {

// `base` (a path up to a numbered name's number) and `suffix` (separator, number, extension)
// joined, the name part of `base` cut (at a character's end) so that the name stays within the
// 255 bytes a name may have: a long name still gets free numbered names.
UnicodeString NumberedName(const UnicodeString& base, const UnicodeString& suffix) {
  // Characters are dropped from the end of base's name part one by one, a surrogate pair as one,
  // with their UTF-8 bytes subtracted, until name and suffix fit in 255 bytes. At least one unit
  // of the name stays, and the suffix is never cut.
  const size_t nameStart = NameStart(base);
  size_t end = base.size();
  size_t bytes = platform::WideToUtf8(base.substr(nameStart) + suffix).size();
  while (bytes > 255 && end > nameStart + 1) {
    size_t cut = end - 1;
    // A low surrogate at cut preceded by a high one steps back once more, so the pair leaves
    // together.
    if (cut > nameStart && (base[cut] & 0xFC00) == 0xDC00 && (base[cut - 1] & 0xFC00) == 0xD800) --cut;
    bytes -= platform::WideToUtf8(base.substr(cut, end - cut)).size();
    end = cut;
  }
  return base.substr(0, end) + suffix;
}

}  // namespace

// Try 1 is Destination itself unless AlwaysAddId is set. Each later try is the part before the
// extension plus Separator, number and extension. For example, "/d/report.pdf" with "_" and
// leading zeros gives "/d/report_000002.pdf". A MaxRetry of 0 still tries once. Any exception
// gives an empty text.
UnicodeString TqzFiles::GetFreeFileName(const UnicodeString& Destination, uint32_t MaxRetry,
                                        const UnicodeString& Separator, bool AlwaysAddId, bool WithLeadingZero) {
  try {
    const UnicodeString ext = NameExtension(Destination);
    const UnicodeString base = Destination.substr(0, Destination.size() - ext.size());
    UnicodeString candidate;
    for (uint32_t n = 1;; ++n) {
      if (n == 1 && !AlwaysAddId) {
        candidate = Destination;
      } else {
        UnicodeString number = platform::IntToStr(n);
        // Pads to six digits; a number of six or more digits is used as it is.
        if (WithLeadingZero && number.size() < 6) number.insert(0, 6 - number.size(), u'0');
        candidate = NumberedName(base, Separator + number + ext);
      }
      if (!NameTaken(NativePath(candidate))) return candidate;
      if (n >= MaxRetry) break;
    }
    // Every numbered name is taken: a time stamp, fresh for each attempt.
    UnicodeString last;
    // A repeated stamp costs a 1 ms sleep and counts as an attempt, so the 5000 attempts last a
    // few seconds at most before an empty text is returned.
    for (int attempt = 0; attempt < 5000; ++attempt) {
      const UnicodeString stamp = TimeStampDigits();
      if (stamp == last) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      last = stamp;
      candidate = NumberedName(base, Separator + stamp + ext);
      if (!NameTaken(NativePath(candidate))) return candidate;
    }
    return u"";
  } catch (...) {
    return u"";
  }
}

// Only Destination's folder is used; the result is a free name built from the listed files' names
// and NewExtension.
UnicodeString TqzFiles::DetermineNewFilename(const UnicodeString& Destination, TStrings& FileList,
                                             const UnicodeString& ValidExtensions, const UnicodeString& NewExtension,
                                             int32_t MaxFilenameLength, int32_t MaxFinalLength) {
  const UnicodeString folder = FolderPart(Destination);
  const UnicodeString newExt = CheckFileExtension(NewExtension, true);
  // " pdf, .TIF" -> the items PDF and TIF; "*" takes every file. Items are compared whole, so an
  // extension that is only part of an item ("F" of "PDF") or none at all is not taken.
  UnicodeString valid;
  // Spaces and dots are dropped anywhere and the text is uppercased. So " pdf, .TIF" becomes
  // "PDF,TIF" and then the items PDF and TIF.
  for (char16_t c : UpperCaseStr(ValidExtensions))
    if (c != u' ' && c != u'.') valid.push_back(c);
  const bool all = valid == u"*";
  std::vector<UnicodeString> items;
  // Empty items from ",," or a trailing comma are skipped. An empty list gives no items, so only
  // "*" takes a file without an extension.
  for (size_t start = 0; start <= valid.size();) {
    size_t comma = valid.find(u',', start);
    if (comma == UnicodeString::npos) comma = valid.size();
    if (comma > start) items.push_back(valid.substr(start, comma - start));
    start = comma + 1;
  }
  std::vector<UnicodeString> names;
  for (int i = 0; i < FileList.Count(); ++i) {
    const UnicodeString file = FileList.Get(i);
    const UnicodeString ext = NameExtension(file);
    const UnicodeString extUpper = ext.empty() ? UnicodeString() : UpperCaseStr(ext.substr(1));
    const bool taken = all || (!extUpper.empty() && std::find(items.begin(), items.end(), extUpper) != items.end());
    if (!taken) continue;
    UnicodeString name = ExtractPureFileName(file);
    while (name.find(u"  ") != UnicodeString::npos) name = ReplaceAll(name, u"  ", u" ");
    names.push_back(name);
  }
  if (names.empty()) return GetFreeFileName(folder + u"Document" + newExt);
  UnicodeString joined;
  if (names.size() == 1) {
    joined = names[0];
  } else {
    for (UnicodeString& name : names) {
      // A negative MaxFilenameLength or MaxFinalLength means no cut. A single name is never cut
      // per name, only by the final length.
      if (MaxFilenameLength >= 0 && name.size() > static_cast<size_t>(MaxFilenameLength))
        name = name.substr(0, static_cast<size_t>(MaxFilenameLength)) + u"...";
      if (!joined.empty()) joined += u", ";
      joined += name;
    }
  }
  if (MaxFinalLength >= 0 && joined.size() > static_cast<size_t>(MaxFinalLength))
    joined = joined.substr(0, static_cast<size_t>(MaxFinalLength)) + u"...";
  // A cut that ends in "." followed by the added "..." gives "....", which becomes "...".
  joined = ReplaceAll(joined, u"....", u"...");
  return GetFreeFileName(folder + joined + newExt);
}

// The name is "~", 4 random hex digits, "000." and Ext as given, such as "~1A2F000.tmp". O_EXCL
// creates it as an empty file, so the returned name is already held on the disk. Only EEXIST
// retries, up to 4096 times; any other error throws at once.
UnicodeString TqzFiles::CreateUniqueFilename(const UnicodeString& TempDirectory, const UnicodeString& Ext) {
  const UnicodeString folder = CheckPathExt(TempDirectory);
  std::random_device rd;
  int err = EEXIST;
  for (int attempt = 0; attempt < 4096 && err == EEXIST; ++attempt) {
    const UnicodeString candidate = folder + u"~" + platform::IntToHex(rd() & 0xFFFF, 4) + u"000." + Ext;
    const int fd = ::open(NativePath(candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    err = errno;
  }
  errno = err;
  throw Exception(TqzToolsIdentity::GetLastErrorMessage());
}
