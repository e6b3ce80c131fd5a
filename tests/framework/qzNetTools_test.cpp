// The URL, IP address, escaping and URL-building tools, checked against python3's urllib and
// ipaddress modules and xmllint where an outside answer exists.
#include "qzNet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>

#include "CodePage.h"
#include "Exceptions.h"
#include "TestSupport.h"

namespace {

using platform::ToU16;

// Texts with every kind of character the escapers meet: ASCII punctuation, Latin-1, BMP letters,
// characters beyond the BMP (surrogate pairs), controls.
std::vector<UnicodeString> SampleTexts() {
  std::vector<UnicodeString> texts = {
      u"", u"a b*", u"ä", u"~/:-._", u"%", u"100%25", u"a+b=c&d", u"日本語", u"\U0001F600x",
      u"\r\n\t\x01", u"€uro"};
  UnicodeString all;
  for (char16_t c = 1; c < 256; ++c) all.push_back(c);
  texts.push_back(all);
  std::mt19937_64 rng(23);
  const char16_t pool[] = {u'a', u'Z', u'0', u' ', u'%', u'*', u'~', u'/', u':', u'?', u'#',
                           u'ß', u'€', u'\u4e2d', u'\u00ff', u'+', u'&'};
  for (int i = 0; i < 40; ++i) {
    UnicodeString t;
    const int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) {
      if (rng() % 8 == 0) {
        t += u"\U0001F680";
      } else {
        t.push_back(pool[rng() % std::size(pool)]);
      }
    }
    texts.push_back(t);
  }
  return texts;
}

TEST(NetEscapers, EncodersAgreeWithPythonQuote) {
  const auto texts = SampleTexts();
  std::string input;
  for (const auto& t : texts) input += qztest::LowerHex(platform::WideToUtf8(t)) + "\n";
  // EncodeUrlPart keeps only "-._" and letters and digits; EncodeUrlPartW adds "*";
  // PercentEncode keeps "-./:_~" and letters and digits.
  const std::string out = qztest::RunPython(
      "import sys, json\n"
      "from urllib.parse import quote\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    b = bytes.fromhex(line)\n"
      "    print(json.dumps([quote(b, safe='').replace('~', '%7E'),\n"
      "                      quote(b, safe='*').replace('~', '%7E'),\n"
      "                      quote(b, safe='/:')]))\n",
      {}, input);
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, texts.size());
    const auto expected = nlohmann::json::parse(line);
    const UnicodeString& t = texts[i];
    const std::string utf8 = platform::WideToUtf8(t);
    SCOPED_TRACE(utf8);
    EXPECT_EQ(TqzNet::EncodeUrlPart(utf8), expected[0].get<std::string>());
    EXPECT_EQ(TqzNet::EncodeUrlPartW(t), expected[1].get<std::string>());
    EXPECT_EQ(TqzNet::PercentEncode(t), expected[2].get<std::string>());
  }
  EXPECT_EQ(i, texts.size());
}

TEST(NetEscapers, EncodersKeepTheirCharacterSets) {
  // 65, 66 and 68 kept characters: count what each leaves unescaped among the 256 bytes.
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  auto kept = [](const std::string& escaped) {
    return static_cast<int>(escaped.size() - 3 * static_cast<size_t>(std::count(escaped.begin(), escaped.end(), '%')));
  };
  EXPECT_EQ(kept(TqzNet::EncodeUrlPart(bytes)), 65);
  UnicodeString ascii;
  for (char16_t c = 0; c < 128; ++c) ascii.push_back(c);
  EXPECT_EQ(kept(TqzNet::EncodeUrlPartW(ascii)), 66);
  EXPECT_EQ(kept(TqzNet::PercentEncode(ascii)), 68);
  EXPECT_EQ(TqzNet::EncodeUrlPart("a b*"), "a%20b%2A");
  EXPECT_EQ(TqzNet::EncodeUrlPartW(u"a b*"), "a%20b*");
  EXPECT_EQ(TqzNet::EncodeUrlPartW(u"ä"), "%C3%A4");
  EXPECT_EQ(TqzNet::EncodeUrlPartW(u"\U0001F600"), "%F0%9F%98%80");  // one four-byte sequence
}

TEST(NetEscapers, DecodersReadEachEscapeOnceAgainstPythonUnquote) {
  const std::vector<std::string> escaped = {
      "%41%2f", "%2520", "%1.", "%", "abc%", "%4", "%zz%41", "%C3%A4%20x", "%c3%a4", "%%41",
      "a+b", "%00x", "%E2%82%AC%2", "%F0%9F%98%80", "%u00E4", "%41%u", "plain", ""};
  std::string input;
  for (const auto& e : escaped) input += qztest::LowerHex(e) + "\n";
  const std::string out = qztest::RunPython(
      "import sys, json\n"
      "from urllib.parse import unquote, unquote_to_bytes\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    s = bytes.fromhex(line).decode('latin-1')\n"
      "    print(json.dumps([unquote_to_bytes(s).hex(), unquote(s, errors='replace')]))\n",
      {}, input);
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, escaped.size());
    const auto expected = nlohmann::json::parse(line);
    SCOPED_TRACE(escaped[i]);
    EXPECT_EQ(qztest::LowerHex(TqzNet::DecodeUrlPart(escaped[i])), expected[0].get<std::string>());
    if (escaped[i].find("%u") == std::string::npos) {
      EXPECT_EQ(platform::WideToUtf8(TqzNet::PercentDecode(escaped[i])), expected[1].get<std::string>());
    }
  }
  EXPECT_EQ(i, escaped.size());
}

TEST(NetEscapers, PercentDecodeReadsUnicodeEscapes) {
  const std::vector<std::pair<std::string, UnicodeString>> cases = {
      {"%u00E4%20x", u"ä x"},
      {"%u00e4", u"ä"},
      {"%uD83D%uDE00", u"\U0001F600"},  // a surrogate pair gives the one character
      {"%uD83Dx", u"\uFFFDx"},          // a lone surrogate cannot be written
      {"%u12", u"%u12"},
      {"%u12G4", u"%u12G4"},
      {"%1.", u"%1."},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(TqzNet::PercentDecode(in), expected) << in;
  // Round trips through the encoders.
  for (const auto& t : SampleTexts()) {
    EXPECT_EQ(TqzNet::PercentDecode(TqzNet::PercentEncode(t)), t);
    EXPECT_EQ(platform::Utf8ToWide(TqzNet::DecodeUrlPart(TqzNet::EncodeUrlPartW(t))), t);
  }
}

// ---- IP addresses ------------------------------------------------------------------------------

TEST(NetAddresses, AddressTextsGiveTypeAndParts) {
  struct Case {
    const char16_t* text;
    TqzIPType type;
    std::vector<int32_t> parts;
  };
  const Case cases[] = {
      {u"10.1.*.7", qzIPv4, {10, 1, -1, 7, -1, -1, -1, -1}},
      {u"fe80::1", qzIPv6, {65152, 0, 1, -1, -1, -1, -1, -1}},
      {u" 192.168.0.1\t", qzIPv4, {192, 168, 0, 1, -1, -1, -1, -1}},
      {u"localhost", qzIPUnknown, {-1, -1, -1, -1, -1, -1, -1, -1}},
      {u"1.x.3", qzIPv4, {1, -1, 3, -1, -1, -1, -1, -1}},
      {u"1:2:3:4:5:6:7:8:9", qzIPv6, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    const TqzIPAddress ip = TqzNet::GetIPFromStr(c.text);
    EXPECT_EQ(ip.IPType, c.type) << platform::WideToUtf8(c.text);
    EXPECT_EQ(ip.OctetArray, c.parts) << platform::WideToUtf8(c.text);
  }
  EXPECT_EQ(TqzNet::GetIPFromStr(u" 10.0.0.1 ").Address, u"10.0.0.1");
}

TEST(NetAddresses, RangeListsAreSplitAtCommaSemicolonAndLineBreaks) {
  TqzIPRanges ranges;
  EXPECT_TRUE(TqzNet::GetIPListFromStr(u"10.*;192.168.1.1\r\n::1", ranges));
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].Address, u"10.*");
  EXPECT_EQ(ranges[2].IPType, qzIPv6);
  EXPECT_TRUE(TqzNet::GetIPListFromStr(u"  ", ranges));
  EXPECT_TRUE(ranges.empty());
  EXPECT_TRUE(TqzNet::GetIPListFromStr(u"1.2.3.4,,5.6.7.8", ranges));
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[1].IPType, qzIPUnknown);
}

TEST(NetAddresses, RangeMembershipAgreesWithPythonIpaddress) {
  // Wildcard ranges that are networks, tested against random addresses near them.
  const std::vector<std::pair<std::u16string, std::string>> ranges = {
      {u"192.168.*.*", "192.168.0.0/16"}, {u"192.168", "192.168.0.0/16"},
      {u"10.*", "10.0.0.0/8"},            {u"172.16.5.*", "172.16.5.0/24"},
      {u"127.0.0.1", "127.0.0.1/32"}};
  std::mt19937_64 rng(7);
  std::vector<std::string> addresses;
  const char* prefixes[] = {"192.168", "192.169", "10", "11", "172.16.5", "172.16.6", "127.0.0"};
  for (int i = 0; i < 200; ++i) {
    std::string a = prefixes[rng() % std::size(prefixes)];
    while (std::count(a.begin(), a.end(), '.') < 3) a += "." + std::to_string(rng() % 256);
    addresses.push_back(a);
  }
  addresses.push_back("127.0.0.1");
  std::string input;
  for (const auto& a : addresses) input += a + "\n";
  std::string nets;
  for (const auto& r : ranges) nets += r.second + ",";
  const std::string out = qztest::RunPython(
      "import sys, ipaddress\n"
      "nets = [ipaddress.ip_network(n) for n in sys.argv[1].split(',') if n]\n"
      "for a in sys.stdin.read().split():\n"
      "    print(''.join('1' if ipaddress.ip_address(a) in n else '0' for n in nets))\n",
      {nets}, input);
  std::istringstream lines(out);
  std::string line;
  for (const auto& a : addresses) {
    ASSERT_TRUE(std::getline(lines, line));
    for (size_t r = 0; r < ranges.size(); ++r) {
      TqzIPRanges list;
      TqzNet::GetIPListFromStr(ranges[r].first, list);
      EXPECT_EQ(TqzNet::IsIPInRange(ToU16(a), list), line[r] == '1')
          << a << " in " << platform::WideToUtf8(ranges[r].first);
    }
  }
}

TEST(NetAddresses, MalformedEntriesAndAddressesNeverMatch) {
  struct Case {
    const char16_t* address;
    const char16_t* list;
    bool in;
  };
  const Case cases[] = {
      {u"192.168.3.4", u"192.168.3.5", false},
      {u"192.168.3.4", u"::1", false},          // an IPv4 address is never in an IPv6 range
      {u"::1", u"::1", true},
      {u"192.168.3.4", u"192.x.*.*", false},    // a part that is no number is no wildcard
      {u"192.168.3.4", u"abc.def", false},
      {u"192.168.3.4", u"192.168.3.400", false},
      {u"192.168.3.4", u"junk.1, 192.168.*.*", true},  // the malformed entry is skipped
      {u"host", u"*.*.*.*", false},            // an address of unknown type is in no range
      {u"1.2.3.x", u"*.*.*.*", false},
      {u"1.2.*.4", u"1.2.3.4", false},
      {u"1.2.3", u"1.2.*.*", false},           // an incomplete address
      {u"1.2.3.4", u"*.*.*.*", true},
      {u"fe80::1", u"fe80:*", true},
  };
  for (const Case& c : cases) {
    TqzIPRanges list;
    TqzNet::GetIPListFromStr(c.list, list);
    EXPECT_EQ(TqzNet::IsIPInRange(c.address, list), c.in)
        << platform::WideToUtf8(c.address) << " in " << platform::WideToUtf8(c.list);
  }
}

TEST(NetAddresses, LocalHostNamesAndLocalAddresses) {
  for (const char16_t* yes : {u"127.0.0.1", u"::1", u"0:0:0:0:0:0:0:1",
                              u"0000:0000:0000:0000:0000:0000:0000:0001", u"LocalHost"})
    EXPECT_TRUE(TqzNet::IsLocalHost(yes)) << platform::WideToUtf8(yes);
  for (const char16_t* no : {u"127.0.0.2", u"", u"localhost.", u"::2"})
    EXPECT_FALSE(TqzNet::IsLocalHost(no)) << platform::WideToUtf8(no);

  TStringList list;
  if (TqzNet::GetLocalIP(&list)) {
    for (int i = 0; i < list.Count(); ++i) {
      in_addr a{};
      EXPECT_EQ(inet_pton(AF_INET, platform::WideToUtf8(list[i]).c_str(), &a), 1);
    }
  }
  EXPECT_FALSE(TqzNet::GetSingleLocalIP().empty());
  EXPECT_EQ(TqzNet::GetLocalIP(nullptr), TqzNet::GetLocalIP(&list));
}

TEST(NetAddresses, PortIsFreeSeesAListeningSocket) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  EXPECT_FALSE(TqzNet::PortIsFree(port));
  close(fd);
  EXPECT_TRUE(TqzNet::PortIsFree(port));
  for (int bad : {0, -1, 65536, 70000}) EXPECT_FALSE(TqzNet::PortIsFree(bad)) << bad;
}

// ---- URLs ----------------------------------------------------------------------------------------

TEST(NetUrls, PartsOfUrls) {
  struct Case {
    const char16_t* url;
    const char16_t* host;
    uint16_t port;
    const char16_t* path;
  };
  const Case cases[] = {
      {u"http://h:8080/x", u"h", 8080, u"/x"},
      {u"http://h/x?a=1&b=2", u"h", 0, u"/x?a=1&b=2"},
      {u"https://h", u"h", 0, u"/"},
      {u"http://[::1]:8080/p", u"::1", 8080, u"/p"},
      {u"http://[::1]/p", u"::1", 0, u"/p"},
      {u"http://user:pass@host:81/p", u"host", 81, u"/p"},
      {u"http://user@host/p", u"host", 0, u"/p"},
      {u"http://h:70000/", u"h", 0, u"/"},    // outside 1-65535: no port, never wrapped
      {u"http://h:65535/", u"h", 65535, u"/"},
      {u"http://h:0/", u"h", 0, u"/"},
      {u"http://h:80x/", u"h", 0, u"/"},
      {u"http://h:/", u"h", 0, u"/"},
      {u"host:81/p", u"host", 81, u"/p"},     // no "//": the host starts at the beginning
      {u"http://h:81?q=1", u"h", 81, u"/?q=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.url));
    EXPECT_EQ(TqzNet::GetServerFromUrl(c.url), c.host);
    EXPECT_EQ(TqzNet::GetPortFromUrl(c.url), c.port);
    EXPECT_EQ(TqzNet::GetPathFromUrl(c.url), c.path);
  }
  EXPECT_TRUE(TqzNet::IsHTTPSUrl(u"HTTPS://h"));
  EXPECT_FALSE(TqzNet::IsHTTPSUrl(u"http://h"));
  for (int code : {200, 299}) EXPECT_TRUE(TqzNet::CheckHTTPResponseCode(code));
  for (int code : {199, 300, -200, 0}) EXPECT_FALSE(TqzNet::CheckHTTPResponseCode(code));
}

TEST(NetUrls, BuildingUrls) {
  EXPECT_EQ(TqzNet::CheckRootUrlSuffix(u""), u"");
  EXPECT_EQ(TqzNet::CheckRootUrlSuffix(u"http://h/"), u"http://h/");
  EXPECT_EQ(TqzNet::CheckRootUrlSuffix(u"http://h"), u"http://h/");
  EXPECT_EQ(TqzNet::BuildUrl(u"http://h", u"api", {}, qzENC_None), "http://h/api");
  EXPECT_EQ(TqzNet::BuildUrl(u"http://h/", u"/api"), "http://h/api");
  EXPECT_EQ(TqzNet::BuildUrl(u"http://h", u"api", {u"a=1 2", u"b=ä"}, qzENC_None),
            "http://h/api?a=1%202&b=%C3%A4");
  EXPECT_EQ(TqzNet::BuildUrl(true, u"h", 443, u"", {u"a=1"}, qzENC_None), "https://h:443");
  EXPECT_EQ(TqzNet::BuildUrl(false, u"h", 0, u"x", {u"a=1"}, qzENC_None), "http://h/x?a=1");
  EXPECT_EQ(TqzNet::BuildUrl(false, u"h", 8080, u"/x", {}, qzENC_None), "http://h:8080/x");
  EXPECT_EQ(TqzNet::BuildUrl(true, u"h", 443, AnsiString("/v")), "https://h:443//v");
  EXPECT_FALSE(TqzNet::BuildUrl(false, u"", 0, AnsiString("v")).starts_with("http:///"));
  EXPECT_THROW(TqzNet::BuildUrl(u"http://h", u"x", {u"a=1"}, qzENC_KQF), Exception);
}

TEST(NetUrls, QueryParametersReadBack) {
  for (TqzEncoding enc : {qzENC_None, qzENC_Base64, qzENC_Strong, qzENC_Mega, qzENC_Service,
                          qzENC_Internal}) {
    const AnsiString url = TqzNet::BuildUrl(u"http://h", u"x", {u"Name=Grüße €", u"id=7"}, enc);
    const size_t q = url.find('?');
    ASSERT_NE(q, AnsiString::npos);
    TqzEncoding found = qzENC_KQF;
    const TqzUrlParams params = TqzNet::ParseUrlParams(url.substr(q + 1), found);
    EXPECT_EQ(found, enc);
    EXPECT_EQ(TqzNet::GetUrlParamValue(u"name", params, u"-", false), u"Grüße €") << int(enc);
    EXPECT_EQ(TqzNet::GetUrlParamValue(u"ID", params, u"-", false), u"7");
    EXPECT_TRUE(TqzNet::UrlParamExists(u"Id", params));
    EXPECT_FALSE(TqzNet::UrlParamExists(u"other", params));
    EXPECT_EQ(TqzNet::GetUrlParamValue(u"other", params, u"-", false), u"-");
    EXPECT_EQ(TqzNet::GetRawUrlParamValue(u"other", params, "d"), "d");
  }
  TqzEncoding enc = qzENC_None;
  const TqzUrlParams params = TqzNet::ParseUrlParams("encoding=base64&v=YWJj", enc);
  EXPECT_EQ(enc, qzENC_Base64);
  EXPECT_EQ(TqzNet::GetRawUrlParamValue(u"v", params, ""), "YWJj");
  EXPECT_EQ(TqzNet::GetUrlParamValue(u"v", params, u"", true), u"YWJj");
  EXPECT_EQ(TqzNet::GetUrlParamValue(u"v", params, u"", false), u"abc");
}

// ---- XML, headers, styles ------------------------------------------------------------------------

TEST(NetXml, EscapedTextReadsBackThroughXmllint) {
  UnicodeString text = u"a<b & 'c'\t\"d\" > ]]> &amp; \x01\r\n€";
  UnicodeString escaped = text;
  ASSERT_TRUE(TqzNet::PrepareXMLString(escaped, false));
  qztest::TempDir dir("qznet");
  const std::string file = dir.Path() + "/x.xml";
  qztest::WriteFile(file, "<r a=\"" + platform::WideToUtf8(escaped) + "\">" +
                              platform::WideToUtf8(escaped) + "</r>");
  const auto body = qztest::RunProcess({"xmllint", "--xpath", "string(/r)", file});
  ASSERT_EQ(body.ExitCode, 0) << body.Err;
  const auto attr = qztest::RunProcess({"xmllint", "--xpath", "string(/r/@a)", file});
  ASSERT_EQ(attr.ExitCode, 0) << attr.Err;
  // Controls other than CR and LF became blanks; the element text keeps CR LF as LF (XML line-end
  // handling).
  EXPECT_EQ(body.Out, "a<b & 'c' \"d\" > ]]> &amp;  \n€\n");  // xmllint ends with a line break
  EXPECT_EQ(attr.Out.substr(0, 27), "a<b & 'c' \"d\" > ]]> &amp;  ");

  UnicodeString sample = u"a<b & 'c'\t";
  ASSERT_TRUE(TqzNet::PrepareXMLString(sample, false));
  EXPECT_EQ(sample, u"a&lt;b &amp; &apos;c&apos; ");
  UnicodeString cdata = u"a<b & 'c'\t";
  ASSERT_TRUE(TqzNet::PrepareXMLString(cdata, true));
  EXPECT_EQ(cdata, u"a<b & 'c' ");
}

TEST(NetHeaders, RawHeaderValues) {
  const AnsiString header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Last:  tail  ";
  EXPECT_EQ(TqzNet::GetHttpRawHeaderValue("content-type", header), "text/html");
  EXPECT_EQ(TqzNet::GetHttpRawHeaderValue("Type", header), "text/html");
  EXPECT_EQ(TqzNet::GetHttpRawHeaderValue("x-last", header), "tail");
  EXPECT_EQ(TqzNet::GetHttpRawHeaderValue("missing", header), "");
  EXPECT_EQ(TqzNet::GetHttpRawHeaderValue("", header), "");
}

TqzStyleDefinition MakeStyles(const std::vector<std::pair<const char16_t*, const char*>>& values) {
  TqzStyleDefinition styles;
  for (const auto& [name, value] : values) styles.AddOrSetValue(name, Variant::FromAnsi(value));
  return styles;
}

AnsiString ApplyOrError(const TqzStyleDefinition& styles, const AnsiString& text) {
  try {
    return TqzNet::ApplyStyle(styles, text);
  } catch (const Exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(NetStyles, VariablesAreReplacedAndCyclesStop) {
  const TqzStyleDefinition styles = MakeStyles({
      {u"COLOR", "red"},
      {u"BORDER", "1px solid [@COLOR(black)]"},
      {u"LOOP", "x[@LOOP()][@LOOP()]"},
      {u"A", "a[@B()]"},
      {u"B", "b[@A()]"},
      {u"P", "p[@Q()]"},
      {u"Q", "q[@R()]"},
      {u"R", "r[@P()][@COLOR()]"},
      {u"D", "d[@X()][@X()]"},
      {u"X", "x[@Y()]"},
      {u"Y", "y"},
      {u"EMPTY", ""},
      {u"FIRST", "[@COLOR()]!"},
  });
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a{color:[@color(blue)]}", "a{color:red}"},
      {"a{size:[@SIZE(12px)]}", "a{size:12px}"},
      {"b{border:[@BORDER()]}", "b{border:1px solid red}"},
      {"no [@ end", "no [@ end"},
      {"[@NONE]", ""},
      {"[@EMPTY(x)]|", "|"},
      // A reference met again while its own value is expanded stays as written.
      {"[@LOOP()]", "x[@LOOP()][@LOOP()]"},
      {"[@A()]-[@B()]-[@A()]", "ab[@A()]-ba[@B()]-ab[@A()]"},
      {"[@P()]/[@Q()]", "pqr[@P()]red/qrp[@Q()]red"},
      // The same style twice in one value is no cycle.
      {"[@D()]", "dxyxy"},
      // The first character of a value is taken as it stands.
      {"[@FIRST()]", "[@COLOR()]!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TqzNet::ApplyStyle(styles, c.text), c.expected);
  }
}

// Random style sets with cycles, shared sub-styles and stray marks, against a plain recursive
// expansion written in python (no reuse of earlier expansions).
TEST(NetStyles, RandomStyleSetsMatchAPlainExpansion) {
  const std::string out = qztest::RunPython(R"(
import json, random
rnd = random.Random(7)
names = ['A', 'B', 'C', 'D', 'E']
pieces = ['x', 'yz', '[@A()]', '[@b(d)]', '[@C()]', '[@d(1)]', '[@E()]', '[@F(def)]', '[', ']', '(', ')', '@', '[@']
def expand(text, styles, active):
    out = []; pos = 0
    while pos < len(text):
        ref = text.find('[@', pos)
        if ref < 0: break
        close = text.find(']', ref + 2)
        if close < 0: break
        out.append(text[pos:ref])
        inner = text[ref + 2:close]
        paren = inner.find('(')
        name = (inner if paren < 0 else inner[:paren]).upper()
        pos = close + 1
        if name not in styles:
            d = '' if paren < 0 else inner[paren + 1:]
            if d.endswith(')'): d = d[:-1]
            out.append(d)
        elif name in active:
            out.append('['); pos = ref + 1
        elif styles[name]:
            v = styles[name]
            out.append(v[0]); out.append(expand(v[1:], styles, active | {name}))
    out.append(text[pos:])
    return ''.join(out)
cases = []
for _ in range(400):
    styles = {n: ''.join(rnd.choice(pieces) for _ in range(rnd.randint(0, 4)))
              for n in names if rnd.random() < 0.8}
    text = ''.join(rnd.choice(pieces) for _ in range(rnd.randint(0, 8)))
    cases.append({'styles': styles, 'text': text, 'expected': expand(text, styles, frozenset())})
print(json.dumps(cases))
)");
  const auto cases = nlohmann::json::parse(out);
  ASSERT_EQ(cases.size(), 400u);
  for (const auto& c : cases) {
    TqzStyleDefinition styles;
    for (const auto& [name, value] : c["styles"].items())
      styles.AddOrSetValue(platform::Utf8ToWide(name), Variant::FromAnsi(value.get<std::string>()));
    const std::string text = c["text"].get<std::string>();
    SCOPED_TRACE(c["styles"].dump() + " " + text);
    EXPECT_EQ(TqzNet::ApplyStyle(styles, text), c["expected"].get<std::string>());
  }
}

TEST(NetStyles, ExpansionStopsAtItsCap) {
  // Each style doubles the next one: 2^40 bytes if nothing stopped it.
  std::vector<std::pair<std::u16string, std::string>> chain;
  TqzStyleDefinition styles;
  for (int i = 0; i < 40; ++i)
    styles.AddOrSetValue(u"S" + platform::ToU16(std::to_string(i)),
                         Variant::FromAnsi("s[@S" + std::to_string(i + 1) + "()][@S" + std::to_string(i + 1) + "()]"));
  EXPECT_EQ(ApplyOrError(styles, "[@S0()]"), "error: style expansion exceeds its size limit");
  // Below the cap the same chain expands completely: 2^21 - 1 letters.
  const AnsiString shorter = ApplyOrError(styles, "[@S19()]");
  EXPECT_EQ(shorter.size(), (size_t{1} << 21) - 1);
  EXPECT_EQ(shorter.find_first_not_of('s'), AnsiString::npos);
  // A value with many references to itself is no longer expanded to the cap.
  const TqzStyleDefinition fan = MakeStyles({{u"F", "f[@F()][@F()][@F()][@F()][@F()][@F()][@F()][@F()][@F()][@F()]"}});
  EXPECT_EQ(ApplyOrError(fan, "[@F()][@F()]"), "f[@F()][@F()][@F()][@F()][@F()][@F()][@F()][@F()][@F()][@F()]"
                                               "f[@F()][@F()][@F()][@F()][@F()][@F()][@F()][@F()][@F()][@F()]");
}

TEST(NetEncodingMap, MapsEachOfTheSevenByPositionAndRefusesOthers) {
  const TqzEncoding encodings[] = {qzENC_None, qzENC_Base64,  qzENC_Strong,  qzENC_Mega,
                                   qzENC_KQF,  qzENC_Service, qzENC_Internal};
  const TqzCipherEncoding ciphers[] = {qzCIPHENC_None, qzCIPHENC_Base64,  qzCIPHENC_Strong,
                                       qzCIPHENC_Mega, qzCIPHENC_KQF,     qzCIPHENC_Service,
                                       qzCIPHENC_Internal};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(EncodingToCipherEncoding(encodings[i]), ciphers[i]);
    EXPECT_EQ(CipherEncodingToEncoding(ciphers[i]), encodings[i]);
  }
  EXPECT_THROW(EncodingToCipherEncoding(static_cast<TqzEncoding>(7)), Exception);
  EXPECT_THROW(CipherEncodingToEncoding(static_cast<TqzCipherEncoding>(-1)), Exception);
  try {
    EncodingToCipherEncoding(static_cast<TqzEncoding>(9));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "invalid encoding");
  }
}

}  // namespace
