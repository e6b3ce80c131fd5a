// Text forms of the shared enumerations.
#include "qzTypes.h"

#include "CaseMap.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "FormatSettings.h"
#include "SysUtils.h"
#include "qzConversion.h"
#include "qzDateTime.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <iterator>
#include <utility>

namespace {

using platform::ToU16;

// Looks `key` up in a table of (text, value) pairs; `fallback` when absent.
template <typename E, std::size_t N>
E Lookup(const std::pair<const char16_t*, E> (&table)[N], const UnicodeString& key, E fallback) {
  // Scans the table in order and returns the value of the first entry whose text equals the key
  // exactly, so a caller must case-fold and trim the key to match the table's spelling first. A
  // key found nowhere, including the empty text, gives the fallback.
  for (const auto& [text, value] : table)
    if (key == text) return value;
  return fallback;
}

// Both helpers give a key with no outer blanks for Lookup and the loops below. TrimUpper suits the
// upper-case tables and LowerTrim the lower-case ones.
UnicodeString TrimUpper(const UnicodeString& s) { return platform::UpperW(platform::Trim(s)); }
UnicodeString LowerTrim(const UnicodeString& s) { return platform::Trim(platform::LowerW(s)); }

// Indexed by the ordinal of TqzLogInfoType: entry n is the text of the value n, and the last entry
// belongs to qzLog_Unknown. Both GetLogTypeText and GetLogTypeFromText depend on that order.
const char16_t* const kLogWords[] = {
    u"info",   u"error",   u"warning", u"success", u"debug",    u"trace",    u"process", u"startup",
    u"shutdown", u"critical", u"note",  u"user",    u"verify",   u"create",   u"modify",  u"delete",
    u"input",  u"blob",    u"meta",    u"subject", u"register", u"import",   u"export",  u"unknown"};
// Stops the build when the enumeration and this table differ in length, since GetLogTypeText
// indexes the table directly with the ordinal.
static_assert(std::size(kLogWords) == qzLog_Unknown + 1);

}  // namespace

UnicodeString TqzTypes::GetThreadPriorityStr(TThreadPriority Priority) {
  switch (Priority) {
    case tpIdle: return u"Idle";
    case tpLowest: return u"Lowest";
    case tpLower: return u"Lower";
    case tpNormal: return u"Normal";
    case tpHigher: return u"Higher";
    case tpHighest: return u"Highest";
    case tpTimeCritical: return u"Timecritical";
  }
  // Reached only for a value outside the listed enumerators, which then reads as the same text as
  // tpLower.
  return u"Lower";
}

// Maps the numbers 0 to 6 in order onto the priorities. The number 2 has no case of its own and
// reaches tpLower through the default, as does every number outside 0 to 6, such as 9 or -1.
TThreadPriority TqzTypes::GetThreadPriority(int32_t Priority) {
  switch (Priority) {
    case 0: return tpIdle;
    case 1: return tpLowest;
    case 3: return tpNormal;
    case 4: return tpHigher;
    case 5: return tpHighest;
    case 6: return tpTimeCritical;
    default: return tpLower;
  }
}

UnicodeString TqzTypes::GetSchemeFieldTypeStr(TqzSchemeFieldType FieldType) {
  switch (FieldType) {
    case qzSFT_Editbox: return u"Editbox";
    case qzSFT_Checkbox: return u"Checkbox";
    case qzSFT_Combobox: return u"Combobox";
    case qzSFT_Memobox: return u"Memobox";
    case qzSFT_Datebox: return u"Datebox";
    case qzSFT_Separator: return u"Separator";
  }
  // Reached only for a value outside the listed enumerators; it gets the same text as the edit
  // box.
  return u"Editbox";
}

TqzSchemeFieldType TqzTypes::GetSchemeFieldTypeFromStr(const UnicodeString& FieldType) {
  static const std::pair<const char16_t*, TqzSchemeFieldType> table[] = {
      {u"EDITBOX", qzSFT_Editbox},   {u"CHECKBOX", qzSFT_Checkbox}, {u"COMBOBOX", qzSFT_Combobox},
      {u"MEMOBOX", qzSFT_Memobox},   {u"DATEBOX", qzSFT_Datebox},   {u"SEPARATOR", qzSFT_Separator}};
  // Blank- and case-insensitive: " memobox " becomes "MEMOBOX" and matches. An unknown or empty
  // text gives the edit box, which is also the fallback of GetSchemeFieldTypeStr.
  return Lookup(table, TrimUpper(FieldType), qzSFT_Editbox);
}

UnicodeString TqzTypes::GetFieldDataTypeStr(TqzFieldDataType FieldDataType) {
  // Text and VarChar share "STRING", so a VarChar field written here reads back through
  // GetFieldDataTypeFromStr as qzFDT_Text.
  switch (FieldDataType) {
    case qzFDT_Text:
    case qzFDT_VarChar: return u"STRING";
    case qzFDT_Date: return u"DATE";
    case qzFDT_Numeric: return u"NUMERIC";
    case qzFDT_Float: return u"FLOAT";
    case qzFDT_Currency: return u"CURRENCY";
    case qzFDT_Boolean: return u"BOOLEAN";
  }
  return u"STRING";
}

TqzFieldDataType TqzTypes::GetFieldDataTypeFromStr(const UnicodeString& FieldDataType) {
  static const std::pair<const char16_t*, TqzFieldDataType> table[] = {
      {u"STRING", qzFDT_Text},   {u"DATE", qzFDT_Date},         {u"NUMERIC", qzFDT_Numeric},
      {u"FLOAT", qzFDT_Float},   {u"CURRENCY", qzFDT_Currency}, {u"BOOLEAN", qzFDT_Boolean}};
  // The text is upper-cased but not trimmed, so " DATE" matches nothing and yields qzFDT_Text.
  return Lookup(table, platform::UpperW(FieldDataType), qzFDT_Text);
}

// The codes are the ones named in kVarTypeNames below: 7 DATE, 5 DOUBLE, 6 CURRENCY and 11
// BOOLEAN. The default, 8 (UCS2STR), also covers numeric fields, which therefore travel as text.
uint16_t TqzTypes::GetVarTypeFromFieldDataType(TqzFieldDataType DataType) {
  switch (DataType) {
    case qzFDT_Date: return 7;
    case qzFDT_Float: return 5;
    case qzFDT_Currency: return 6;
    case qzFDT_Boolean: return 11;
    default: return 8;  // text, varchar, numeric and out of range: the COM text code
  }
}

UnicodeString TqzTypes::GetCPUPlatformStr(TqzCPUPlatform CPUPlatform) {
  switch (CPUPlatform) {
    case qzCPU_x86: return u"x86";
    case qzCPU_x64: return u"x64";
    default: return u"Unknown";
  }
}

// Only the two sized platforms have a CPU. Common, None and any other value give qzCPU_Unknown.
TqzCPUPlatform TqzTypes::GetCPUPlatformFromOSPlatform(TqzOSPlatform OSPlatform) {
  switch (OSPlatform) {
    case qzOSP_Win32: return qzCPU_x86;
    case qzOSP_Win64: return qzCPU_x64;
    default: return qzCPU_Unknown;
  }
}

UnicodeString TqzTypes::GetOSPlatformStr(TqzOSPlatform OSPlatform) {
  switch (OSPlatform) {
    case qzOSP_Common: return u"Common";
    case qzOSP_Win32: return u"Win32";
    case qzOSP_Win64: return u"Win64";
    // None writes the empty text, and GetOSPlatformFromStr does not map the empty text back to
    // None. It returns the caller's Default instead.
    case qzOSP_None: return u"";
    default: return u"Unknown";
  }
}

TqzOSPlatform TqzTypes::GetOSPlatformFromStr(const UnicodeString& OSPlatform, TqzOSPlatform Default) {
  static const std::pair<const char16_t*, TqzOSPlatform> table[] = {
      {u"COMMON", qzOSP_Common}, {u"WIN32", qzOSP_Win32}, {u"WIN64", qzOSP_Win64}};
  // Trimmed and upper-cased, so " win64 " reads as qzOSP_Win64. "UNKNOWN", the empty text and any
  // other text give Default.
  return Lookup(table, TrimUpper(OSPlatform), Default);
}

UnicodeString TqzTypes::GetEnterpriseServiceStr(TqzEnterpriseService Service) {
  const int n = static_cast<int>(Service);
  // The range check keeps the ordinal within the known services. Anything outside it writes the
  // empty text rather than a module name.
  if (n < 0 || n > qzESVC_Module18) return u"";
  char buf[32];
  // The name is built from the ordinal plus one, padded to two digits. Ordinal 0 gives
  // "qzmodule01srv.exe" and ordinal 9 gives "qzmodule10srv.exe".
  std::snprintf(buf, sizeof buf, "qzmodule%02dsrv.exe", n + 1);
  return ToU16(buf);
}

UnicodeString TqzTypes::GetDatabaseTypeStr(TqzDatabaseType DbType) {
  switch (DbType) {
    case qzDBT_MSSQL: return u"MSSQL";
    case qzDBT_MSSQL2000: return u"MSSQL2000";
    case qzDBT_MSSQL2005: return u"MSSQL2005";
    case qzDBT_MSSQL2008: return u"MSSQL2008";
    case qzDBT_MSSQL2012: return u"MSSQL2012";
    case qzDBT_MSSQL2014: return u"MSSQL2014";
    case qzDBT_MySQL: return u"MySQL";
    case qzDBT_Oracle: return u"Oracle";
    case qzDBT_DB2: return u"DB2";
    case qzDBT_Informix: return u"Informix";
    default: return u"Unknown";  // Unknown, N7 and MSSQL2016 have no text of their own
  }
}

TqzDatabaseType TqzTypes::GetDatabaseType(const UnicodeString& DbType) {
  static const std::pair<const char16_t*, TqzDatabaseType> table[] = {
      {u"MSSQL", qzDBT_MSSQL}, {u"MYSQL", qzDBT_MySQL}, {u"ORACLE", qzDBT_Oracle},
      {u"DB2", qzDBT_DB2},     {u"INFORMIX", qzDBT_Informix}};
  // Only the five base names are in the table. The texts GetDatabaseTypeStr writes for the
  // versioned enumerators find no entry and yield qzDBT_Unknown.
  return Lookup(table, TrimUpper(DbType), qzDBT_Unknown);
}

UnicodeString TqzTypes::GetWindowsVersionTypeStr(TqzWindowsVersion WinVer) {
  switch (WinVer) {
    case qzWV_Win2000: return u"Windows 2000";
    case qzWV_WinXP: return u"Windows XP";
    case qzWV_WinVista: return u"Windows Vista";
    case qzWV_Win7: return u"Windows 7";
    case qzWV_Win8: return u"Windows 8";
    case qzWV_Win8_1: return u"Windows 8.1";
    case qzWV_Win10: return u"Windows 10";
    case qzWV_WinServer2003: return u"Windows Server 2003";
    case qzWV_WinServer2003R2: return u"Windows Server 2003 R2";
    case qzWV_WinServer2008: return u"Windows Server 2008";
    case qzWV_WinServer2008R2: return u"Windows Server 2008 R2";
    case qzWV_WinServer2012: return u"Windows Server 2012";
    case qzWV_WinServer2012R2: return u"Windows Server 2012 R2";
    case qzWV_WinServer2016: return u"Windows Server 2016";
    default: return u"Unknown";
  }
}

UnicodeString TqzTypes::GetEncryptionTypeStr(TqzCryptingMethod Encryption) {
  switch (Encryption) {
    case qzCM_3DES: return u"3DES";
    case qzCM_AES256: return u"AES256";
    // qzCM_None and any value without a case write the empty text. GetEncryptionType maps the
    // empty text back to qzCM_None.
    default: return u"";
  }
}

TqzCryptingMethod TqzTypes::GetEncryptionType(const UnicodeString& CryptStr) {
  static const std::pair<const char16_t*, TqzCryptingMethod> table[] = {{u"3DES", qzCM_3DES},
                                                                       {u"AES256", qzCM_AES256}};
  // Upper-cased but not trimmed. "aes256" matches, while " AES256" gives qzCM_None.
  return Lookup(table, platform::UpperW(CryptStr), qzCM_None);
}

TqzPDFConformance TqzTypes::GetPDFConformanceType(const UnicodeString& ConformanceStr) {
  static const std::pair<const char16_t*, TqzPDFConformance> table[] = {
      {u"PDF_COMMON", qzPDF_Common}, {u"PDF_A_1A", qzPDF_A_1a}, {u"PDF_A_1B", qzPDF_A_1b},
      {u"PDF_A_2A", qzPDF_A_2a},     {u"PDF_A_2B", qzPDF_A_2b}, {u"PDF_A_2U", qzPDF_A_2u},
      {u"PDF_A_3A", qzPDF_A_3a},     {u"PDF_A_3B", qzPDF_A_3b}, {u"PDF_A_3U", qzPDF_A_3u},
      {u"PDF_UA_1", qzPDF_UA_1},     {u"PDF_1_0", qzPDF_1_0},   {u"PDF_1_1", qzPDF_1_1},
      {u"PDF_1_2", qzPDF_1_2},       {u"PDF_1_3", qzPDF_1_3},   {u"PDF_1_4", qzPDF_1_4},
      {u"PDF_1_5", qzPDF_1_5},       {u"PDF_1_6", qzPDF_1_6},   {u"PDF_1_7", qzPDF_1_7},
      {u"PDF_2_0", qzPDF_2_0}};
  // Upper-cased but not trimmed, so the underscores and digits must match exactly. "pdf_a_1b"
  // gives qzPDF_A_1b, and "PDF/A-1b" gives qzPDF_Unknown.
  return Lookup(table, platform::UpperW(ConformanceStr), qzPDF_Unknown);
}

UnicodeString TqzTypes::GetLogTypeText(TqzLogInfoType Typ) {
  const int n = static_cast<int>(Typ);
  // The range check comes before the table index, so a cast value beyond the enumeration, such as
  // 30, reads as "unknown" instead of indexing past the table.
  if (n < 0 || n > qzLog_Unknown) return u"unknown";
  return kLogWords[n];
}

TqzLogInfoType TqzTypes::GetLogTypeFromText(const UnicodeString& Typ) {
  // " Error " becomes "error", the word at index 1, and the result is the enumerator with ordinal
  // 1.
  const UnicodeString key = LowerTrim(Typ);
  // Ending before the last index changes nothing in the result, because the fallback below returns
  // qzLog_Unknown for "unknown" too.
  for (int i = 0; i < qzLog_Unknown; ++i)  // "unknown" itself is not looked up
    if (key == kLogWords[i]) return static_cast<TqzLogInfoType>(i);
  return qzLog_Unknown;
}

UnicodeString TqzTypes::GetOCREngineTypeText(TqzOCREngine Typ) {
  switch (Typ) {
    case qzOCR_FineReader: return u"FineReader";
    case qzOCR_Transym: return u"Transym";
    case qzOCR_Tesseract: return u"Tesseract";
    case qzOCR_MSO: return u"MSO";
    case qzOCR_Nicomsoft: return u"Nicomsoft";
    default: return u"Unknown";
  }
}

TqzOCREngine TqzTypes::GetOCREngineTypeFromText(const UnicodeString& Typ) {
  static const std::pair<const char16_t*, TqzOCREngine> table[] = {
      {u"finereader", qzOCR_FineReader}, {u"transym", qzOCR_Transym}, {u"tesseract", qzOCR_Tesseract},
      {u"mso", qzOCR_MSO},               {u"nicomsoft", qzOCR_Nicomsoft}};
  // The table holds the lower-case forms of the texts GetOCREngineTypeText writes. Its mixed-case
  // output therefore reads back through LowerTrim to the same enumerator.
  return Lookup(table, LowerTrim(Typ), qzOCR_Unknown);
}

UnicodeString TqzTypes::GetRecoEngineTypeText(TqzRecognitionEngine Typ) {
  switch (Typ) {
    case qzRE_Amyuni: return u"Amyuni";
    case qzRE_Orpalis: return u"Orpalis";
    case qzRE_FineReader: return u"FineReader";
    case qzRE_Transym: return u"Transym";
    case qzRE_Tesseract: return u"Tesseract";
    case qzRE_Nicomsoft: return u"Nicomsoft";
    case qzRE_FreeOCR: return u"FreeOCR";
    default: return u"Unknown";
  }
}

TqzRecognitionEngine TqzTypes::GetRecoEngineTypeFromText(const UnicodeString& Typ) {
  static const std::pair<const char16_t*, TqzRecognitionEngine> table[] = {
      {u"amyuni", qzRE_Amyuni},       {u"orpalis", qzRE_Orpalis},     {u"finereader", qzRE_FineReader},
      {u"transym", qzRE_Transym},     {u"tesseract", qzRE_Tesseract}, {u"nicomsoft", qzRE_Nicomsoft},
      {u"freeocr", qzRE_FreeOCR}};
  // This table shares several names with the OCR table but maps them onto TqzRecognitionEngine.
  // The same text therefore gives a different enumeration depending on which reader is called.
  return Lookup(table, LowerTrim(Typ), qzRE_Unknown);
}

// =============================================================================================
// Variant type names and kinds

namespace {

// One row of the name tables below: a variant type code and its upper-case name. Several names may
// share a code, but in kVarTypeNames each code appears once.
struct VarTypeEntry {
  uint16_t code;
  const char16_t* name;
};

// Names written by GetVarTypeStr, in code order.
const VarTypeEntry kVarTypeNames[] = {
    {0, u"EMPTY"},      {1, u"NULL"},      {2, u"SMALLINT"}, {3, u"INT"},       {4, u"SINGLE"},
    {5, u"DOUBLE"},     {6, u"CURRENCY"},  {7, u"DATE"},     {8, u"UCS2STR"},   {9, u"DISPATCH"},
    {10, u"ERROR"},     {11, u"BOOLEAN"},  {12, u"VARIANT"}, {16, u"SHORTINT"}, {17, u"BYTE"},
    {18, u"WORD"},      {19, u"LONGWORD"}, {20, u"INT64"},   {72, u"STRARG"},   {74, u"USTRARG"},
    {256, u"STRING"},   {257, u"ANY"},     {258, u"UCS4STR"}, {4095, u"TYPEMASK"}, {8192, u"ARRAY"},
    {16384, u"BYREF"}};

// Further names read by GetVarTypeFromStr.
const VarTypeEntry kVarTypeAliases[] = {
    {5, u"FLOAT"}, {5, u"REAL"}, {7, u"TIME"}, {11, u"BOOL"}, {13, u"UNKNOWN"}};

// By the names in kVarTypeNames these are SMALLINT, INT, SHORTINT, BYTE, WORD, LONGWORD and INT64.
// Code 21 is not included here, unlike in IsNumericVariant below.
bool IsIntegerCode(uint16_t t) { return t == 2 || t == 3 || (t >= 16 && t <= 20); }
// SINGLE, DOUBLE and CURRENCY. Currency therefore counts as a float for the storage text and for
// BSON.
bool IsFloatCode(uint16_t t) { return t == 4 || t == 5 || t == 6; }

// The lenient float reading of a text: the first ',' becomes '.', then the longest leading
// decimal number (blanks, sign, digits, '.' and digits, exponent); no number gives 0.
double LenientFloat(const UnicodeString& text) {
  UnicodeString t = text;
  const size_t comma = t.find(u',');
  // Only the first comma is turned into a point. "1,234,5" reads as 1.234, because the second
  // comma ends the number.
  if (comma != UnicodeString::npos) t[comma] = u'.';
  size_t i = 0;
  while (i < t.size() && t[i] == u' ') ++i;
  std::string num;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) num.push_back(static_cast<char>(t[i++]));
  // Appends the run of ASCII digits at the shared position i to out and returns how many there
  // were. Every part of the number below advances i through it.
  auto digits = [&](std::string& out) {
    size_t n = 0;
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') {
      out.push_back(static_cast<char>(t[i++]));
      ++n;
    }
    return n;
  };
  size_t intDigits = digits(num);
  size_t fracDigits = 0;
  if (i < t.size() && t[i] == u'.') {
    std::string frac = ".";
    // A point with no digits on either side is not part of the number. i goes back to the point,
    // and the test that follows sees no digits.
    const size_t save = i++;
    fracDigits = digits(frac);
    if (fracDigits > 0 || intDigits > 0) num += frac;
    else i = save;
  }
  // Covers texts without digits, including a lone sign or point: "-", " +x" and "." all give 0.
  if (intDigits == 0 && fracDigits == 0) return 0;
  // The exponent is taken only when digits follow it. "2e+" restores i and reads as 2, while "
  // 1,5e3x" reads as "1.5e3", which is 1500.
  if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
    std::string ex = "e";
    const size_t save = i++;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) ex.push_back(static_cast<char>(t[i++]));
    if (digits(ex) > 0) num += ex;
    else i = save;
  }
  // num holds only the characters checked above, so strtod consumes all of it.
  return std::strtod(num.c_str(), nullptr);
}

// A float rounded to the nearest integer, halves to even, within [lo, hi].
int64_t RoundEven(double d, double lo, double hi, uint16_t type, const char16_t* target) {
  // With the default rounding mode, nearbyint sends halves to the even neighbour: 2.5 gives 2 and
  // 3.5 gives 4. The negated range test also raises for NaN, which fails every comparison.
  const double r = std::nearbyint(d);
  if (!(r >= lo && r <= hi))
    throw EVariantError(u"Could not convert variant of type (" + ::VarTypeName(type) + u") into type (" + target + u")");
  return static_cast<int64_t>(r);
}

constexpr double kInt64Lo = -9223372036854775808.0;
// 2^63 itself is a double but does not fit int64_t. The upper bound is therefore the next double
// down, 2^63 - 1024, so the cast after the range check cannot overflow. The lower bound, -2^63, is
// exact.
constexpr double kInt64Hi = 9223372036854774784.0;  // largest double below 2^63

// wide selects the int64_t bounds and the "Int64" name for errors; otherwise the bounds are those
// of int32_t. Each kind below either returns a number within those bounds or raises EVariantError.
int64_t LenientInt(const Variant& V, bool wide) {
  const uint16_t t = V.VarType();
  const double lo = wide ? kInt64Lo : static_cast<double>(INT32_MIN);
  const double hi = wide ? kInt64Hi : static_cast<double>(INT32_MAX);
  const char16_t* target = wide ? u"Int64" : u"Integer";
  switch (t) {
    // Kinds that carry no number read as 0 rather than raising.
    case varNull: case varDispatch: case varUnknown: return 0;
    case varSmallint: case varInteger: case varError: case varByte: return V.AsInt64();
    // Dates are rounded like floats. A day-and-a-half value such as 45000.5 gives the even 45000,
    // while 45000.75 gives 45001.
    case varSingle: case varDouble: case varDate: return RoundEven(V.AsDouble(), lo, hi, t, target);
    case varCurrency: {
      // Rounded on the exact scaled amount (halves to even, as Variant::AsInt64 does), never
      // through a double, which holds an amount exactly only up to about 9 * 10^11.
      const int64_t whole = V.AsInt64();
      if (!wide && (whole < INT32_MIN || whole > INT32_MAX))
        throw EVariantError(u"Could not convert variant of type (" + ::VarTypeName(t) + u") into type (" + target + u")");
      return whole;
    }
    // Texts go through the lenient float reading and the same rounding. "2,5" gives 2, "7 apples"
    // gives 7, and "abc" gives 0.
    case varOleStr: case varString: case varUString: return RoundEven(LenientFloat(V.AsString()), lo, hi, t, target);
    case varBoolean: return V.AsBool() ? 1 : 0;
    case varInt64:
      if (wide) return V.AsInt64();
      return V.AsInteger();
    case varUInt64:
      // Values beyond the signed range have no 64-bit signed form.
      if (V.AsInt64() < 0)
        throw EVariantError(u"Could not convert variant of type (UInt64) into type (" + UnicodeString(target) + u")");
      return wide ? V.AsInt64() : V.AsInteger();
    default:
      // The other integer kinds (and empty) by the platform's rules; 64-bit callers keep the
      // full range.
      return wide ? V.AsInt64() : V.AsInteger();
  }
}

// "yyyy-mm-dd", "hh:nn:ss" or both, with ':' between the time fields always. A value outside the
// years 1 to 9999 raises (and so is written as the empty text) rather than as a wrong date.
UnicodeString DateStorageText(TDateTime value, bool json) {
  // The value is split into a whole day count and the milliseconds into that day. The date is
  // formatted from the day count, the time from the milliseconds.
  int64_t days = 0;
  int32_t ms = 0;
  qzDateTimeDetail::SplitCalendarDateTime(value, days, ms);
  // Left-pads with zeros to the width w; a longer number stays as it is. For example, 7 becomes
  // "07" and 12345 stays "12345".
  auto pad = [](int64_t v, int w) {
    UnicodeString s = platform::IntToStr(v);
    while (static_cast<int>(s.size()) < w) s.insert(s.begin(), u'0');
    return s;
  };
  int y = 0, m = 0, d = 0;
  platform::DecodeDate(static_cast<double>(days), y, m, d);
  const UnicodeString date = pad(y, 4) + u'-' + pad(m, 2) + u'-' + pad(d, 2);
  // For ms = 45296789, the hour is 12, the minute is 754 % 60 = 34 and the second is 45296 % 60 =
  // 56, which gives "12:34:56".
  const UnicodeString time = pad(ms / 3600000, 2) + u':' + pad((ms / 60000) % 60, 2) + u':' + pad((ms / 1000) % 60, 2);
  // Midnight is written as the date alone, and this test comes first. A value at day 0 and
  // midnight therefore writes the date of day 0, not an empty time.
  if (ms == 0) return date;
  // Day 0 is the base day of the date-time scale, so a value on it is written as a time of day
  // alone.
  if (days == 0) return time;
  // The JSON form keeps the milliseconds and marks the value with 'T' and 'Z'; the plain form
  // drops them. With ms = 45296789, the JSON form ends in "T12:34:56.789Z" and the plain form in "
  // 12:34:56".
  if (json) return date + u'T' + time + u'.' + pad(ms % 1000, 3) + u'Z';
  return date + u' ' + time;
}

UnicodeString StorageText(const Variant& Value, bool json) {
  // Any exception from a conversion below, such as a date outside the years 1 to 9999, makes the
  // result the empty text.
  try {
    const uint16_t t = Value.VarType();
    if (t == varEmpty || t == varNull) return {};
    if (IsIntegerCode(t)) return platform::IntToStr(Value.AsInt64());
    // Floats and currency are formatted by TqzConversion::FloatToStr as an Ansi text and then
    // widened.
    if (IsFloatCode(t)) return platform::AnsiToWide(TqzConversion::FloatToStr(Value));
    if (t == varDate) return DateStorageText(Value.AsDateTime(), json);
    if (t == varBoolean) return Value.AsBool() ? u"True" : u"False";
    // All remaining kinds, strings included, go through VarToStr, which gives the empty text only
    // for empty or null.
    return TqzTypes::VarToStr(Value);
  } catch (...) {
    return {};
  }
}

// The day number of the Unix epoch on the TDateTime scale; UnixMs and BsonValueToVariantByRef
// shift day counts by it.
constexpr double kUnixEpoch = 25569.0;
constexpr int64_t kMsPerDay = 86400000;

// Milliseconds since 1970-01-01 of a date-time taken as UTC (straight time line). Raises for a
// value outside the years 1 to 9999, which then travels as the BSON null.
int64_t UnixMs(TDateTime v) {
  int64_t days = 0;
  int32_t ms = 0;
  qzDateTimeDetail::SplitCalendarDateTime(v, days, ms);
  // A value one day and one second after the epoch day gives 1 * 86400000 + 1000 = 86401000.
  return (days - static_cast<int64_t>(kUnixEpoch)) * kMsPerDay + ms;
}

}  // namespace

uint16_t TqzTypes::GetVarType(const Variant& Value) { return Value.VarType(); }

// A code not in the table, such as 14, writes "UNKNOWN". That text reads back through
// GetVarTypeFromStr as code 13, which has the alias "UNKNOWN".
UnicodeString TqzTypes::GetVarTypeStr(uint16_t VarType) {
  for (const auto& n : kVarTypeNames)
    if (n.code == VarType) return n.name;
  return u"UNKNOWN";
}

// Names are tried before aliases, so each code reads back from the name GetVarTypeStr writes. "
// float " reads as 5 through its alias, and an unknown text gives Default.
uint16_t TqzTypes::GetVarTypeFromStr(const UnicodeString& VarType, uint16_t Default) {
  const UnicodeString key = TrimUpper(VarType);
  for (const auto& n : kVarTypeNames)
    if (key == n.name) return n.code;
  for (const auto& n : kVarTypeAliases)
    if (key == n.name) return n.code;
  return Default;
}

bool TqzTypes::IsStringVariant(const Variant& myVar) {
  const uint16_t t = myVar.VarType();
  // By kVarTypeNames, these are UCS2STR, STRARG, USTRARG, STRING and UCS4STR.
  return t == 8 || t == 72 || t == 74 || t == 256 || t == 258;
}
bool TqzTypes::IsNumericVariant(const Variant& myVar) {
  const uint16_t t = myVar.VarType();
  // The integer codes of IsIntegerCode plus 21. Floats, currency and dates do not count as numeric
  // here.
  return t == 2 || t == 3 || (t >= 16 && t <= 21);
}
bool TqzTypes::IsMathVariant(const Variant& myVar) {
  const uint16_t t = myVar.VarType();
  // Adds the codes from SINGLE through DATE to the integer codes. IsMathVarType below stops at 6,
  // so a date counts here but not there.
  return (t >= 2 && t <= 7) || (t >= 16 && t <= 21);
}
bool TqzTypes::IsFloatVariant(const Variant& myVar) { return IsFloatCode(myVar.VarType()); }
bool TqzTypes::IsBooleanVariant(const Variant& myVar) { return myVar.VarType() == varBoolean; }
bool TqzTypes::IsDateVariant(const Variant& myVar) { return myVar.VarType() == varDate; }
bool TqzTypes::IsArrayVariant(const Variant& V) { return V.IsArray(); }
bool TqzTypes::IsMathVarType(uint16_t VarType) {
  return (VarType >= 2 && VarType <= 6) || (VarType >= 16 && VarType <= 21);
}
bool TqzTypes::VarIsType(const Variant& V, const std::vector<int32_t>& AVarTypes) {
  // Variants here hold their values directly (no by-reference Variants to follow).
  for (int32_t t : AVarTypes)
    if (t == V.VarType()) return true;
  return false;
}
bool TqzTypes::VarIsInitial(const Variant& myVar) { return myVar.IsEmptyOrNull(); }

UnicodeString TqzTypes::VarToStr(const Variant& V) { return V.IsEmptyOrNull() ? UnicodeString() : V.AsString(); }

// The 32-bit reading is range-checked in LenientInt, so the cast cannot wrap. A value such as 3e9
// raises EVariantError instead.
int32_t TqzTypes::VarToInteger(const Variant& V) { return static_cast<int32_t>(LenientInt(V, false)); }
int64_t TqzTypes::VarToInt64(const Variant& V) { return LenientInt(V, true); }

// Texts read leniently ("1,5" gives 1.5, "x" gives 0), and booleans read as 1 or 0. All other
// kinds go to the Variant's own AsDouble.
double TqzTypes::VarToFloat(const Variant& V) {
  switch (V.VarType()) {
    case varNull: case varDispatch: case varUnknown: return 0;
    case varOleStr: case varString: case varUString: return LenientFloat(V.AsString());
    case varBoolean: return V.AsBool() ? 1.0 : 0.0;
    default: return V.AsDouble();
  }
}

// Because the value is rounded to an integer first, 0.4 and 0.5 give false, while 0.6 and "2,5"
// give true.
bool TqzTypes::VarToBoolean(const Variant& V) { return VarToInteger(V) != 0; }

TDateTime TqzTypes::VarToDateTime(const Variant& V) {
  if (IsStringVariant(V)) {
    // A text by the locale's date and time formats, else as a number (which raises when it is none).
    const auto fs = platform::GetFormatSettings();
    // The long time format with its ':' replaced by the locale's own time separator, so a text
    // written with that separator parses.
    UnicodeString longTime = fs.LongTimeFormat;
    for (auto& c : longTime)
      if (c == u':') c = fs.TimeSeparator;
    // A sentinel far outside any date. StrToDateTimeExt returns it when the text fits neither
    // format, and the text then falls through to AsDateTime.
    constexpr double kNone = -1.0e300;
    const TDateTime d = TqzDateTime::StrToDateTimeExt(V.AsString(), std::vector<UnicodeString>{TqzDateTime::ShortDateFormat()},
                                                      std::vector<UnicodeString>{longTime}, kNone);
    if (d != kNone) return d;
  }
  return V.AsDateTime();
}

// ObjectToVar stores the pointer's bits as an int64_t, and this reads them back through
// VarToInt64. A pointer therefore survives the round trip through a Variant.
intptr_t TqzTypes::VarToIntObject(const Variant& V) { return static_cast<intptr_t>(VarToInt64(V)); }
void* TqzTypes::VarToObject(const Variant& V) { return reinterpret_cast<void*>(VarToIntObject(V)); }
Variant TqzTypes::ObjectToVar(const void* Obj) {
  return Variant(static_cast<int64_t>(reinterpret_cast<intptr_t>(Obj)));
}

// A value that is not an array raises. A variant array gives one VarToStr text per element, where
// empty and null become empty texts. Any other array is read as bytes, so the bytes 7 and 255 give
// "7" and "255".
TWideStringArray TqzTypes::VarArrayAsStringArray(const Variant& V) {
  if (!V.IsArray()) throw Exception(u"invalid array dimension");
  TWideStringArray out;
  if (V.VarType() == (varArray | varVariant)) {
    for (const Variant& item : V.AsArray()) out.push_back(VarToStr(item));
  } else {
    // A byte array: one decimal text per byte.
    for (unsigned char b : V.AsBytes()) out.push_back(platform::IntToStr(b));
  }
  return out;
}

UnicodeString TqzTypes::VarToStrExt(const Variant& Value) { return StorageText(Value, false); }
UnicodeString TqzTypes::VarToJSONStrExt(const Variant& Value) { return StorageText(Value, true); }

Variant TqzTypes::StrToVarExt(const UnicodeString& Value, uint16_t VarType) {
  try {
    switch (VarType) {
      // For the empty and null codes, the empty text becomes null and any other text stays a
      // string Variant.
      case 0: case 1:
        return Value.empty() ? Variant::Null() : Variant(Value);
      case 2: case 3: case 16: case 17: case 18: case 19: case 20:
        return Variant(static_cast<int64_t>(TqzConversion::StrToInt(Value, -1)));
      case 4: case 5: case 6:
        return Variant(TqzConversion::StrToReal(Value, false, 0));
      case 7:
        return Variant::FromDate(qzDateTimeDetail::ReadTypedDateText(Value));
      case 11:
        return Variant(TqzConversion::StrToBool(Value));
      default:
        return Variant(Value);
    }
  } catch (...) {
    return Variant::Null();
  }
}

Variant TqzTypes::StrToVarExt(const UnicodeString& Value, const UnicodeString& VarType) {
  try {
    UnicodeString name = VarType;
    // The "CDT_" prefix is stripped once, only at the start. "CDT_DATE" gives code 7. An unknown
    // name such as "CDT_FOO" gets code 13, which has no case in the switch and so yields a string
    // Variant.
    if (name.rfind(u"CDT_", 0) == 0) name.erase(0, 4);
    return StrToVarExt(Value, GetVarTypeFromStr(name, 13));
  } catch (...) {
    return Variant::Null();
  }
}

// =============================================================================================
// BSON

TBsonValue::TBsonValue() { value_.value_type = BSON_TYPE_EOD; }
// bson_value_copy makes a deep copy, so this object owns its own copy of any text or binary data.
TBsonValue::TBsonValue(const bson_value_t& value) { bson_value_copy(&value, &value_); }
TBsonValue::TBsonValue(const TBsonValue& other) {
  // An absent source stays absent without calling bson_value_copy.
  if (other.IsAbsent()) value_.value_type = BSON_TYPE_EOD;
  else bson_value_copy(&other.value_, &value_);
}
// The payload pointers move as they are. Marking the source EOD leaves it owning nothing, so its
// destructor does not free what this object now holds.
TBsonValue::TBsonValue(TBsonValue&& other) noexcept : value_(other.value_) {
  other.value_ = bson_value_t{};
  other.value_.value_type = BSON_TYPE_EOD;
}
// Copy-and-swap: the parameter is a copy or a moved value. The old value leaves with it and is
// destroyed when the parameter goes out of scope.
TBsonValue& TBsonValue::operator=(TBsonValue other) noexcept {
  std::swap(value_, other.value_);
  return *this;
}
TBsonValue::~TBsonValue() {
  // Destroys only when IsAbsent is false. The default constructor and a move leave the value with
  // type EOD.
  if (!IsAbsent()) bson_value_destroy(&value_);
}
TBsonValue TBsonValue::Null() {
  bson_value_t v{};
  v.value_type = BSON_TYPE_NULL;
  return TBsonValue(v);
}

TBsonValue TqzTypes::VarToBsonValueByRef(const Variant& AValue, bool AISO8601DateStrings) {
  try {
    const uint16_t t = AValue.VarType();
    bson_value_t v{};
    // Declared at function scope so that the buffer v points into is still alive when TBsonValue's
    // constructor copies it.
    std::string text;
    // Empty and null both become the BSON null.
    if (t == varEmpty || t == varNull) return TBsonValue::Null();
    // Every integer kind, even a small one, is stored as a 64-bit integer.
    if (IsIntegerCode(t)) {
      v.value_type = BSON_TYPE_INT64;
      v.value.v_int64 = VarToInt64(AValue);
      return TBsonValue(v);
    }
    if (IsFloatCode(t)) {
      v.value_type = BSON_TYPE_DOUBLE;
      v.value.v_double = VarToFloat(AValue);
      return TBsonValue(v);
    }
    if (t == varDate) {
      if (!AISO8601DateStrings) {
        v.value_type = BSON_TYPE_DATE_TIME;
        // UnixMs raises for years outside 1 to 9999, and the catch below then turns the value into
        // the BSON null.
        v.value.v_datetime = UnixMs(AValue.AsDateTime());
        return TBsonValue(v);
      }
      text = platform::WideToUtf8(TqzDateTime::DateTimeToISO8601Str(AValue.AsDateTime()));
    } else if (t == varBoolean) {
      v.value_type = BSON_TYPE_BOOL;
      v.value.v_bool = VarToBoolean(AValue);
      return TBsonValue(v);
    } else {
      text = platform::WideToUtf8(VarToStr(AValue));
    }
    v.value_type = BSON_TYPE_UTF8;
    v.value.v_utf8.str = text.data();
    v.value.v_utf8.len = static_cast<uint32_t>(text.size());
    return TBsonValue(v);  // copies the text
  } catch (...) {
    return TBsonValue::Null();
  }
}

Variant TqzTypes::BsonValueToVariantByRef(const TBsonValue& AValue, uint16_t AVarType) {
  try {
    const bson_value_t& v = AValue.Value();
    switch (v.value_type) {
      case BSON_TYPE_DOUBLE: return Variant(v.value.v_double);
      case BSON_TYPE_UTF8: {
        const UnicodeString text = platform::Utf8ToWide(std::string_view(v.value.v_utf8.str, v.value.v_utf8.len));
        // With varDate requested, a text is read as ISO 8601. This reads back the strings
        // VarToBsonValueByRef writes when AISO8601DateStrings is set.
        if (AVarType == varDate) return Variant::FromDate(TqzDateTime::ISO8601ToDateTime(text, false));
        return Variant(text);
      }
      case BSON_TYPE_BINARY:
        return Variant::FromBytes(std::string(reinterpret_cast<const char*>(v.value.v_binary.data), v.value.v_binary.data_len));
      case BSON_TYPE_OID: {
        // An object id as text has 24 hex characters; the 25th element holds the terminating zero.
        char hex[25] = {};
        bson_oid_to_string(&v.value.v_oid, hex);
        return Variant(platform::ToU16(hex));
      }
      case BSON_TYPE_BOOL: return Variant(static_cast<bool>(v.value.v_bool));
      case BSON_TYPE_DATE_TIME: {
        const int64_t ms = v.value.v_datetime;
        // Years 1 to 9999 only.
        const int64_t lo = (-693593 - static_cast<int64_t>(kUnixEpoch)) * kMsPerDay;
        const int64_t hi = (2958466 - static_cast<int64_t>(kUnixEpoch)) * kMsPerDay - 1;
        if (ms < lo || ms > hi) return Variant::Null();
        int64_t days = ms / kMsPerDay;
        int64_t rem = ms % kMsPerDay;
        // C++ division truncates toward zero. For ms = -1 this gives days 0 and rem -1, which are
        // moved to days -1 and rem 86399999: the last millisecond of the day before the epoch day.
        if (rem < 0) {
          rem += kMsPerDay;
          --days;
        }
        return Variant::FromDate(platform::CombineDateTime(days + static_cast<int64_t>(kUnixEpoch), static_cast<int32_t>(rem)));
      }
      case BSON_TYPE_INT32: return Variant(static_cast<int32_t>(v.value.v_int32));
      // Only the timestamp field of the BSON timestamp is kept. Its increment is dropped.
      case BSON_TYPE_TIMESTAMP: return Variant(static_cast<int32_t>(v.value.v_timestamp.timestamp));
      case BSON_TYPE_INT64: return Variant(static_cast<int64_t>(v.value.v_int64));
      default: return Variant::Null();  // absent, null, documents, arrays and the rest
    }
  } catch (...) {
    return Variant::Null();
  }
}

// Takes the value by copy and hands it to the by-reference form.
Variant TqzTypes::BsonValueToVariant(TBsonValue AValue, uint16_t AVarType) { return BsonValueToVariantByRef(AValue, AVarType); }

// =============================================================================================
// Sets

AnsiString TqzTypes::SetToString(const TqzSetInfo& Info, const void* SetParam, bool Brackets) {
  uint32_t bits = 0;
  // Only sets of 1, 2 or 4 bytes are read; any other size, or a null pointer, gives the empty set.
  // Byte i supplies bits 8i to 8i+7, so a 1-byte set holding 5 has bits 0 and 2.
  if (SetParam && (Info.Size == 1 || Info.Size == 2 || Info.Size == 4)) {
    uint8_t raw[4] = {};
    std::memcpy(raw, SetParam, Info.Size);
    for (std::size_t i = 0; i < Info.Size; ++i) bits |= static_cast<uint32_t>(raw[i]) << (8 * i);
  }
  AnsiString out;
  for (int bit = 0; bit < 32; ++bit) {
    if (!(bits & (1u << bit))) continue;
    if (!out.empty()) out += ',';
    if (static_cast<std::size_t>(bit) < Info.Names.size()) out += Info.Names[bit];
  }
  // With names {a, b, c} and bits 0 and 2 set, the result is "a,c", or "[a,c]" with Brackets.
  return Brackets ? "[" + out + "]" : out;
}

bool TqzTypes::StringToSet(const TqzSetInfo& Info, void* SetParam, const AnsiString& Value) {
  auto write = [&](uint32_t bits) {
    if (!SetParam) return;
    if (Info.Size == 1 || Info.Size == 2 || Info.Size == 4) {
      uint8_t raw[4];
      for (int i = 0; i < 4; ++i) raw[i] = static_cast<uint8_t>(bits >> (8 * i));
      std::memcpy(SetParam, raw, Info.Size);
    } else {
      std::memset(SetParam, 0, Info.Size);
    }
  };
  // The set is cleared before parsing, so an unknown name or an early return leaves the empty set.
  write(0);
  // The result reports only whether the size is supported. It is the same whether or not every
  // name was recognised.
  const bool result = Info.Size == 1 || Info.Size == 2 || Info.Size == 4;
  if (Value.empty()) return result;
  size_t i = 0;
  while (i < Value.size() && (Value[i] == ' ' || Value[i] == '[')) ++i;
  // Reads one name up to a blank, ',' or ']', then skips all such separators. It returns the empty
  // text at the end of the input, which ends the loop.
  auto readName = [&]() {
    const size_t start = i;
    while (i < Value.size() && Value[i] != ' ' && Value[i] != ',' && Value[i] != ']') ++i;
    AnsiString name = Value.substr(start, i - start);
    while (i < Value.size() && (Value[i] == ' ' || Value[i] == ',' || Value[i] == ']')) ++i;
    return name;
  };
  uint32_t bits = 0;
  for (AnsiString name = readName(); !name.empty(); name = readName()) {
    int ordinal = -1;
    for (std::size_t n = 0; n < Info.Names.size(); ++n)
      if (platform::UpperAscii(Info.Names[n]) == platform::UpperAscii(name)) {
        ordinal = static_cast<int>(n);
        break;
      }
    if (ordinal < 0) return result;  // an unknown name leaves the empty set
    // Ordinals of 32 and above have no place in the 32-bit mask and are skipped.
    if (ordinal < 32) bits |= 1u << ordinal;
  }
  write(bits);
  return result;
}

// =============================================================================================
// Rectangles

namespace {

// The parts of a comma list: "," is appended and the text is cut at each ",".
std::vector<UnicodeString> CommaParts(const UnicodeString& text) {
  std::vector<UnicodeString> parts;
  // The appended comma makes the last part come out too. "1,2" gives "1" and "2", "1,2," gives
  // "1", "2" and an empty part, and "" gives one empty part.
  const UnicodeString t = text + u',';
  size_t start = 0;
  for (size_t p = t.find(u','); p != UnicodeString::npos; p = t.find(u',', start)) {
    parts.push_back(t.substr(start, p - start));
    start = p + 1;
  }
  return parts;
}

// A part past the end reads as the empty text, so a short list leaves the later fields to the
// empty-text reading.
UnicodeString Part(const std::vector<UnicodeString>& parts, size_t i) { return i < parts.size() ? parts[i] : UnicodeString(); }

bool TryInt32(const UnicodeString& text, int32_t& out) {
  int64_t v = 0;
  // Parsing runs in 64 bits and then checks the range, so "3000000000" is rejected rather than
  // wrapped.
  if (!TqzConversion::TryParseInteger(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Rectangle arithmetic runs in 64 bits; a result outside the 32-bit fields is a conversion
// error rather than a wrapped value.
int32_t RectValue(int64_t value, const char* what) {
  if (value < INT32_MIN || value > INT32_MAX) {
    throw EConvertError(u"The rectangle's " + platform::ToU16(what) + u" (" + platform::IntToStr(value) +
                        u") does not fit a 32-bit integer");
  }
  return static_cast<int32_t>(value);
}

// A positive size counts the start cell, so start 10 with size 5 ends at 14. Zero or a negative
// size is added as it is, so size 0 ends at 10 and size -3 at 7. The sum runs in 64 bits, and
// RectValue raises if it leaves the int32_t range.
int32_t InclusiveEnd(int32_t start, int32_t size) {
  const int64_t end = size > 0 ? int64_t{start} + size - 1 : int64_t{start} + size;
  return RectValue(end, size > 0 ? "right or bottom edge" : "edge");
}
// The same formula as the integer form, with no range check.
double InclusiveEnd(double start, double size) { return size > 0 ? start + size - 1 : start + size; }
int32_t RoundInt(double v) {
  const double r = std::nearbyint(v);
  // A value that is out of range, or NaN, becomes 0 here instead of raising.
  if (!(r >= INT32_MIN && r <= INT32_MAX)) return 0;
  return static_cast<int32_t>(r);
}

}  // namespace

TRelRect TqzTypes::FloatRect(double Left, double Top, double Right, double Bottom) {
  // Width and height here are plain differences: (10, 0, 14, 0) has width 4. AdvRect counts edges
  // inclusively and gives width 5 for the same edges.
  return TRelRect{Left, Top, Right, Bottom, Right - Left, Bottom - Top};
}

TRelRect TqzTypes::StrToFloatRect(const UnicodeString& Rect) {
  const auto p = CommaParts(Rect);
  auto num = [&](size_t i) { return TqzConversion::StrToReal(Part(p, i), false, 0); };
  return FloatRect(num(0), num(1), num(2), num(3));
}

TRelRect TqzTypes::StrToFloatRectLTWH(const UnicodeString& Rect) {
  const auto p = CommaParts(Rect);
  auto num = [&](size_t i) { return TqzConversion::StrToReal(Part(p, i), false, 0); };
  TRelRect r;
  r.Left = num(0);
  r.Top = num(1);
  r.Width = num(2);
  r.Height = num(3);
  // "10,20,5,3" gives Right 14 and Bottom 22.
  r.Right = InclusiveEnd(r.Left, r.Width);
  r.Bottom = InclusiveEnd(r.Top, r.Height);
  return r;
}

// Only the origin and size are used: they are rounded, and the edges are recomputed from them.
// Left 10.4 with Width 4.6 becomes Left 10, Width 5 and Right 14, whatever Rect.Right held.
TAdvRect TqzTypes::FloatRectToAdvRect(const TRelRect& Rect) {
  TAdvRect r;
  r.Left = RoundInt(Rect.Left);
  r.Top = RoundInt(Rect.Top);
  r.Width = RoundInt(Rect.Width);
  r.Height = RoundInt(Rect.Height);
  r.Right = InclusiveEnd(r.Left, r.Width);
  r.Bottom = InclusiveEnd(r.Top, r.Height);
  return r;
}

TRect TqzTypes::FloatRectToTRect(const TRelRect& Rect) {
  const TAdvRect a = FloatRectToAdvRect(Rect);
  return TRect{a.Left, a.Top, a.Right, a.Bottom};
}

TRelRect TqzTypes::TRectToFloatRect(const TRect& Rect) {
  TRelRect r;
  r.Left = Rect.Left;
  r.Top = Rect.Top;
  // The width is the plain difference. Right is then recomputed inclusively, so TRect {0, 0, 10,
  // 10} gives Width 10 and Right 9.
  r.Width = static_cast<double>(Rect.Right) - Rect.Left;
  r.Height = static_cast<double>(Rect.Bottom) - Rect.Top;
  r.Right = InclusiveEnd(r.Left, r.Width);
  r.Bottom = InclusiveEnd(r.Top, r.Height);
  return r;
}

TAdvRect TqzTypes::AdvRect(int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) {
  // The edges are inclusive: Left 0 with Right 9 gives width 10. The 64-bit sum lets an extreme
  // pair raise instead of wrapping.
  return TAdvRect{Left, Top, Right, Bottom, RectValue(int64_t{Right} - Left + 1, "width"),
                  RectValue(int64_t{Bottom} - Top + 1, "height")};
}

AnsiString TqzTypes::AdvRectToStr(const TAdvRect& Rect) {
  return std::to_string(Rect.Left) + "," + std::to_string(Rect.Top) + "," + std::to_string(Rect.Right) + "," +
         std::to_string(Rect.Bottom);
}

AnsiString TqzTypes::RectToStr(const TRect& Rect) {
  return std::to_string(Rect.Left) + "," + std::to_string(Rect.Top) + "," + std::to_string(Rect.Right) + "," +
         std::to_string(Rect.Bottom);
}

TAdvRect TqzTypes::StrToAdvRect(const UnicodeString& Rect) {
  // A part TryInt32 rejects or that is missing becomes 0. The width here is Right - Left without
  // the inclusive +1, so "0,0,9,9" gives width 9.
  const auto p = CommaParts(Rect);
  int32_t v[4] = {};
  for (size_t i = 0; i < 4; ++i)
    if (!TryInt32(Part(p, i), v[i])) v[i] = 0;
  return TAdvRect{v[0], v[1], v[2], v[3], RectValue(int64_t{v[2]} - v[0], "width"),
                  RectValue(int64_t{v[3]} - v[1], "height")};
}

TRect TqzTypes::StrToRect(const UnicodeString& Size) {
  const auto p = CommaParts(Size);
  int32_t v[4] = {};
  for (size_t i = 0; i < p.size(); ++i) {
    int32_t x = 0;
    // A part TryInt32 rejects becomes -1, while a missing part stays 0. Parts beyond the fourth
    // are parsed but not kept.
    if (!TryInt32(p[i], x)) x = -1;
    if (i < 4) v[i] = x;
  }
  return TRect{v[0], v[1], v[2], v[3]};
}

bool TqzTypes::IsRectEmpty(const TRect& Rect) {
  // Empty means all four edges are zero, not zero area: {5, 5, 5, 5} is not empty.
  return Rect.Left == 0 && Rect.Top == 0 && Rect.Right == 0 && Rect.Bottom == 0;
}
bool TqzTypes::IsRectEmpty(const TRelRect& Rect) {
  // The float and advanced forms also need a zero width and height.
  return Rect.Left == 0 && Rect.Top == 0 && Rect.Right == 0 && Rect.Bottom == 0 && Rect.Width == 0 && Rect.Height == 0;
}
bool TqzTypes::IsRectEmpty(const TAdvRect& Rect) {
  return Rect.Left == 0 && Rect.Top == 0 && Rect.Right == 0 && Rect.Bottom == 0 && Rect.Width == 0 && Rect.Height == 0;
}

// The locale's short date format converted to an Ansi text.
AnsiString ShortDateFormatA() { return platform::WideToAnsi(platform::GetFormatSettings().ShortDateFormat); }
