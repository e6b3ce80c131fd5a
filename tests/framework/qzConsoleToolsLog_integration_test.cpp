// The service log against real receivers: a private rsyslogd (imudp on a loopback port, one file
// action), a private snmptrapd, and net-snmp's snmptrap as the reference for the trap's bytes;
// syslog losses against receivers behind a rate-limited link in private network namespaces, a
// closed port, a blackhole route and a receiver that has stopped reading, each checked as
// received + SysLogDroppedCount = lines logged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CodePage.h"
#include "DbFixtures.h"
#include "FormatSettings.h"
#include "LogReceivers.h"
#include "MountNamespace.h"
#include "NetNamespace.h"
#include "SnmpTrap.h"
#include "Syslog.h"
#include "SysUtils.h"
#include "TestSupport.h"
#include "UdpSocket.h"
#include "qzConsoleTools.h"

namespace {

using qztest::Rsyslog;
using qztest::ScopedEnv;
using qztest::SnmpTrapd;
using qztest::TempDir;
using qztest::UdpReceiver;
using qztest::WaitFor;

class LogReceivers : public ::testing::Test {
 protected:
  LogReceivers() {
    ::mkdir((dir_.Path() + "/reg").c_str(), 0755);
    platform::SetFormatSettings(platform::InvariantFormatSettings());
    TqzConsoleTools::SetCommandLine({platform::Utf8ToWide(dir_.Path() + "/bin/svc.exe")});
  }
  ~LogReceivers() override { TqzConsoleTools::ResetCommandLine(); }

  // A log object that writes neither files nor the console.
  static std::unique_ptr<TqzConsoleTools> Tools(const char16_t* techName) {
    auto tools = std::make_unique<TqzConsoleTools>();
    tools->AsService = true;
    tools->LogToFile = false;
    tools->ServerTechName = techName;
    return tools;
  }

  TempDir dir_{"qzlogrecv"};
  ScopedEnv registry_{"KESTA_REGISTRY_DIR", dir_.Path() + "/reg"};
  ScopedEnv root_{"KESTASYS", dir_.Path() + "/inst"};
};

TEST_F(LogReceivers, SyslogReachesRsyslog) {
  Rsyslog rsyslog;
  {
    auto t = Tools(u"scan svc");
    TqzConsoleTools& tools = *t;
    tools.LogLevel = 5;
    tools.SysLogActive = true;
    tools.SysLogServer = u"127.0.0.1";
    tools.SysLogPort = rsyslog.Port();
    tools.SysLogLevel = 5;  // everything but trace entries
    struct Case {
      TqzLogInfoType type;
      const char16_t* message;
    } cases[] = {{qzLog_Error, u"disk full"},           {qzLog_Critical, u"Access violation at 0"},
                 {qzLog_Warning, u"low on paper"},      {qzLog_Note, u"note this"},
                 {qzLog_Info, u"gr\u00fc\u00dfe \u20ac"}, {qzLog_Debug, u"debug detail"},
                 {qzLog_Trace, u"trace never sent"}};
    for (const auto& c : cases) tools.Log(c.type, c.message);
    ASSERT_TRUE(tools.WaitForWriter(10000));  // options are read when the writer sends
    tools.SysLogFacility = sfLocalUseSeven;
    tools.Log(qzLog_Error, u"on local7");
    ASSERT_TRUE(tools.WaitForWriter(10000));
  }
  const std::string host = platform::SyslogClient::LocalHostName();
  const std::vector<std::string> expected = {
      "131|SCAN_SVC:|SCAN_SVC|" + host + "| disk full",          // local0 (16) * 8 + error (3)
      "130|SCAN_SVC:|SCAN_SVC|" + host + "| Access violation at 0",  // critical (2)
      "132|SCAN_SVC:|SCAN_SVC|" + host + "| low on paper",       // warning (4)
      "133|SCAN_SVC:|SCAN_SVC|" + host + "| note this",          // notice (5)
      "134|SCAN_SVC:|SCAN_SVC|" + host + "| gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC",  // informational, UTF-8
      "135|SCAN_SVC:|SCAN_SVC|" + host + "| debug detail",       // debug (7)
      "187|SCAN_SVC:|SCAN_SVC|" + host + "| on local7",          // local7 (23) * 8 + 3
  };
  EXPECT_TRUE(WaitFor([&] { return rsyslog.Lines("SCAN_SVC").size() >= expected.size(); }, 10000));
  EXPECT_EQ(rsyslog.Lines("SCAN_SVC"), expected);
}

TEST_F(LogReceivers, SyslogLevelAndLongMessages) {
  Rsyslog rsyslog;
  {
    auto t = Tools(u"svc");
    TqzConsoleTools& tools = *t;
    tools.SysLogActive = true;
    tools.SysLogServer = u"localhost";
    tools.SysLogPort = rsyslog.Port();
    // The default syslog level 2 sends errors, criticals, warnings and notes only.
    tools.Log(qzLog_Info, u"not sent");
    tools.Log(qzLog_Warning, u"sent");
    // A message beyond the datagram limit is cut at a character boundary below 1024 bytes.
    tools.Log(qzLog_Error, UnicodeString(2000, u'\u00e4'));
    ASSERT_TRUE(tools.WaitForWriter(10000));
  }
  ASSERT_TRUE(WaitFor([&] { return rsyslog.Lines("SVC").size() >= 2; }, 10000));
  const auto lines = rsyslog.Lines("SVC");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 4), "132|");
  const std::string msg = lines[1].substr(lines[1].rfind('|') + 2);
  EXPECT_TRUE(platform::IsValidUtf8(msg));
  EXPECT_GT(msg.size(), 900u);
  EXPECT_LE(msg.size(), 1024u);
  EXPECT_EQ(msg.find_first_not_of("\xC3\xA4"), std::string::npos);
}

// 50,000 lines logged as fast as one thread can: the writer paces the datagrams, so a private
// rsyslogd with its default receive buffer gets (nearly) every one, in order.
TEST_F(LogReceivers, SyslogBurstReachesRsyslogInOrder) {
  constexpr int kLines = 50000;
  Rsyslog rsyslog;
  std::size_t queued = 0;
  {
    auto t = Tools(u"burst");
    TqzConsoleTools& tools = *t;
    tools.SysLogActive = true;
    tools.SysLogServer = u"127.0.0.1";
    tools.SysLogPort = rsyslog.Port();
    tools.SysLogLevel = 5;
    for (int i = 0; i < kLines; ++i) tools.Log(qzLog_Info, u"line " + platform::IntToStr(i));
    // The last line tells when rsyslogd has written everything that came before it.
    tools.Log(qzLog_Info, u"end of burst");
    ASSERT_TRUE(tools.WaitForWriter(600000));
    EXPECT_EQ(tools.SysLogDroppedCount.load(), 0u);
    EXPECT_EQ(tools.DroppedCount.load(), 0u);
    queued = tools.LogCount.load();
  }
  ASSERT_EQ(queued, static_cast<std::size_t>(kLines) + 1);
  ASSERT_TRUE(WaitFor([&] { return rsyslog.Output().find("| end of burst") != std::string::npos; }, 120000))
      << "the last line never arrived";
  const auto lines = rsyslog.Lines("BURST");
  int last = -1;
  std::size_t received = 0;
  for (const std::string& line : lines) {
    const std::size_t at = line.rfind("| line ");
    if (at == std::string::npos) continue;
    const int n = std::stoi(line.substr(at + 7));
    ASSERT_GT(n, last) << "out of order: " << line;
    last = n;
    ++received;
  }
  EXPECT_GE(received * 100, static_cast<std::size_t>(kLines) * 99) << received << " of " << kLines << " received";
}

TEST_F(LogReceivers, TrapReachesSnmptrapd) {
  SnmpTrapd trapd;
  {
    auto t = Tools(u"scansvc");
    TqzConsoleTools& tools = *t;
    tools.LogLevel = 5;
    tools.ServerName = u"Scan Service";
    tools.SNMPActive = true;
    tools.SNMPServer = u"127.0.0.1";
    tools.SNMPPort = trapd.Port();
    tools.Log(qzLog_Info, u"no trap for info");
    tools.Log(qzLog_Error, u"disk full");
    tools.Log(qzLog_Warning, u"low on paper");
    tools.Log(qzLog_Critical, u"gone");
    ASSERT_TRUE(tools.WaitForWriter(10000));
    // Not configured: an empty server or port 0 sends nothing.
    tools.SNMPPort = 0;
    tools.Log(qzLog_Error, u"nowhere");
    ASSERT_TRUE(tools.WaitForWriter(10000));
  }
  ASSERT_TRUE(WaitFor([&] { return trapd.Traps().size() >= 3; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto traps = trapd.Traps();
  ASSERT_EQ(traps.size(), 3u);
  const char* types[] = {"error", "warning", "critical"};
  const char* messages[] = {"disk full", "low on paper", "gone"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(traps[i]);
    const std::string& t = traps[i];
    EXPECT_EQ(t.substr(0, t.find('|')), ".1.3.6.1.4.1.32473");
    EXPECT_NE(t.find("|6|"), std::string::npos);  // enterprise-specific
    const std::string binds = t.substr(t.find('|', t.find('|', t.find('|', t.find('|') + 1) + 1) + 1) + 1);
    const std::string prefix = ".1.3.6.1.4.1.32473.";
    EXPECT_NE(binds.find(prefix + "0 = STRING: \"Scan Service\"~"), std::string::npos);
    EXPECT_NE(binds.find(prefix + "1 = STRING: \"scansvc\"~"), std::string::npos);
    EXPECT_NE(binds.find(prefix + "2 = STRING: \"20"), std::string::npos);
    EXPECT_NE(binds.find(prefix + "3 = STRING: \""), std::string::npos);
    EXPECT_NE(binds.find(prefix + "4 = STRING: \"" + std::string(types[i]) + "\"~"), std::string::npos);
    EXPECT_NE(binds.find(prefix + "5 = STRING: \"" + std::string(messages[i]) + "\""), std::string::npos);
    // The six variables in order.
    std::size_t last = 0;
    for (int v = 0; v < 6; ++v) {
      const std::size_t at = binds.find(prefix + std::to_string(v) + " = ");
      ASSERT_NE(at, std::string::npos);
      EXPECT_GE(at, last);
      last = at;
    }
  }
}

// A batch goes out as the same datagrams, in the same order, as one Send per message: headers
// shared by consecutive messages change with the severity and the second, and each message is
// cut at a character boundary below the datagram limit.
TEST(SyslogBatch, SameDatagramsAsOneSendEach) {
  auto at = [](int second, int ms) {
    return platform::EncodeDate(2026, 12, 1) + platform::EncodeTime(9, 5, second, ms);
  };
  const std::string longText(600, 'x');
  std::string utf8;
  for (int i = 0; i < 40; ++i) utf8 += "\xC3\xA4";  // 80 bytes of two-byte characters
  const std::vector<platform::SyslogClient::Message> messages = {
      {6, at(3, 0), "first"},        {6, at(3, 999), "same second"}, {3, at(3, 999), "another severity"},
      {3, at(4, 0), "next second"},  {7, at(4, 1), ""},              {6, at(4, 2), utf8},
      {2, at(59, 500), longText},     {6, at(59, 500), "last"},
  };
  for (const std::size_t limit : {std::size_t(1024), std::size_t(64)}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    UdpReceiver receiver;
    platform::SyslogClient client;
    client.Host = "127.0.0.1";
    client.Port = receiver.Port();
    client.MaxDatagramSize = limit;
    client.SendBatch(16, "scan svc", messages);
    const std::string host = platform::SyslogClient::LocalHostName();
    for (const auto& m : messages) {
      const std::string expected =
          platform::SyslogClient::FormatMessage(16, m.severity, m.localTime, host, "scan svc", m.utf8Message, limit);
      EXPECT_EQ(receiver.Receive(), expected);
    }
    EXPECT_EQ(receiver.Receive(200), "");
  }
}

// The tag keeps ASCII letters, digits, "_", "-" and "."; any other character becomes one "_",
// however many UTF-8 bytes it has; at most 32 characters; an empty tag is "LOG".
TEST(SyslogTag, OneUnderscorePerCharacter) {
  struct Case {
    const char* tag;
    const char* expected;
  } cases[] = {
      {"SCAN_SVC-1.2", "SCAN_SVC-1.2"},
      {"scan svc", "scan_svc"},
      {"SC\xC3\x84N", "SC_N"},                       // two-byte character
      {"\xE2\x82\xAC-SVC", "_-SVC"},                 // three bytes
      {"A\xF0\x9F\x98\x80" "B", "A_B"},                // four bytes
      {"", "LOG"},
      {"0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
      {"\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84"
       "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84"
       "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84X",
       "________________________________"},  // 33 characters: the first 32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string datagram = platform::SyslogClient::FormatMessage(16, 6, platform::EncodeDate(2026, 12, 1), "host",
                                                                       c.tag, "m", 1024);
    EXPECT_EQ(datagram, std::string("<134>Dec  1 00:00:00 host ") + c.expected + ": m");
  }
}

// The encoder's bytes against net-snmp's snmptrap for the same trap (agent address and up time
// given explicitly to both, so every byte must agree).
TEST(SnmpTrapBer, SameBytesAsNetSnmp) {
  struct Case {
    std::string agent;
    uint32_t ticks;
    std::vector<platform::SnmpVarBind> binds;
  } cases[] = {
      {"127.0.0.1", 0, {}},
      {"10.1.2.3", 127, {{"1.3.6.1.4.1.32473.0", "Scan Service"}}},
      {"192.168.200.250", 128, {{"1.3.6.1.4.1.32473.5", std::string(200, 'x')}}},
      {"127.0.0.1", 4294967295u,
       {{"1.3.6.1.4.1.32473.0", "a"}, {"1.3.6.1.4.1.32473.1", ""}, {"1.3.6.1.4.1.32473.2", "2026-12-11 05:00:00"},
        {"1.3.6.1.4.1.32473.3", "86400"}, {"1.3.6.1.4.1.32473.4", "error"},
        {"1.3.6.1.4.1.32473.5", "gr\xC3\xBC\xC3\x9F" "e " + std::string(300, 'y')}}},
      {"127.0.0.1", 2147483648u, {{"1.3.6.1.4.1.32473.4294967295", "z"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + std::to_string(c.ticks));
    UdpReceiver receiver;
    std::vector<std::string> argv = {"snmptrap", "-v", "1", "-c", "public", "-M", "/dev/null", "-m", "",
                                     "127.0.0.1:" + std::to_string(receiver.Port()), "1.3.6.1.4.1.32473", c.agent,
                                     "6", "1", std::to_string(c.ticks)};
    for (const auto& b : c.binds) {
      argv.push_back(b.Oid);
      argv.push_back("s");
      argv.push_back(b.Value);
    }
    const auto r = qztest::RunProcess(argv, "", {"SNMP_PERSISTENT_DIR=/tmp/qz-snmptrap-" + std::to_string(::getpid())});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const std::string reference = receiver.Receive();
    ASSERT_FALSE(reference.empty());
    in_addr addr{};
    ASSERT_EQ(::inet_pton(AF_INET, c.agent.c_str(), &addr), 1);
    const std::string agent(reinterpret_cast<const char*>(&addr), 4);
    EXPECT_EQ(qztest::Hex(platform::SnmpTrapSender::EncodeTrapV1("public", "1.3.6.1.4.1.32473", agent, 6, 1, c.ticks,
                                                                 c.binds)),
              qztest::Hex(reference));
  }
  EXPECT_THROW(platform::SnmpTrapSender::EncodeOid("1.3.x"), Exception);
  EXPECT_THROW(platform::SnmpTrapSender::EncodeOid("3.1"), Exception);
  EXPECT_THROW(platform::SnmpTrapSender::EncodeOid("1"), Exception);
  EXPECT_THROW(platform::SnmpTrapSender::EncodeOid("1.3..6"), Exception);
}

// The queue of the local receiver as the socket diagnostics give it, against the kernel's socket
// table (/proc/net/udp, /proc/net/udp6: rx_queue and drops of the receiver's port) and the
// receiver's own SO_RCVBUF, over IPv4 and IPv6; -1 for a port nobody listens on.
TEST(UdpSocketReceiverQueue, SameAsTheKernelsSocketTable) {
  struct Case {
    int family;
    const char* address;
    const char* table;
  } cases[] = {{AF_INET, "127.0.0.1", "/proc/net/udp"}, {AF_INET6, "::1", "/proc/net/udp6"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const int fd = ::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage a{};
    socklen_t length = c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    a.ss_family = static_cast<sa_family_t>(c.family);
    ASSERT_EQ(::inet_pton(c.family, c.address,
                          c.family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&a)->sin_addr)
                                              : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr)),
              1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
      ::close(fd);
      if (c.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback";
      FAIL() << "bind";
    }
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const int port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    // Fields: sl, local_address, rem_address, st, tx_queue:rx_queue, ...
    auto tableQueue = [&] {
      char wanted[8];
      std::snprintf(wanted, sizeof wanted, ":%04X", port);
      std::istringstream table(qztest::ReadFile(c.table));
      for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues;
        fields >> sl >> local >> remote >> state >> queues;
        if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
        return static_cast<int64_t>(std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16));
      }
      return int64_t{-1};
    };
    // The drops column (the last) of the same line.
    auto tableDrops = [&] {
      char wanted[8];
      std::snprintf(wanted, sizeof wanted, ":%04X", port);
      std::istringstream table(qztest::ReadFile(c.table));
      for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string sl, local, last;
        fields >> sl >> local;
        if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
        for (std::string field; fields >> field;) last = field;
        return static_cast<int64_t>(std::stoll(last));
      }
      return int64_t{-1};
    };
    platform::UdpSocket sender;
    sender.Connect(c.address, port);
    EXPECT_EQ(sender.LocalReceiverQueue(), 0);
    for (int i = 1; i <= 3; ++i) {
      sender.Send(std::string(100 * i, 'x'));
      const int64_t queue = sender.LocalReceiverQueue();
      EXPECT_GT(queue, 0);
      EXPECT_EQ(queue, tableQueue());
    }
    // The receiver's memory: its buffer as the receiver's own socket says it, a charge at least
    // its queue, and its drops as the socket table counts them once it overflows (a 4 KiB
    // buffer, datagrams of 1,000 bytes); each datagram's charge is within ChargeOf.
    int buffer = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
    socklen_t bufferLength = sizeof buffer;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &bufferLength), 0);
    char drain[2048];
    while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    platform::ReceiverMemory before;
    ASSERT_TRUE(sender.LocalReceiverMemory(before));
    EXPECT_EQ(before.buffer, buffer);
    EXPECT_EQ(before.allocated, 0);
    sender.Send(std::string(1000, 'y'));
    platform::ReceiverMemory one;
    ASSERT_TRUE(sender.LocalReceiverMemory(one));
    EXPECT_GT(one.allocated, 1000);
    EXPECT_LE(one.allocated, platform::SyslogClient::ChargeOf(1000));
    EXPECT_GE(one.allocated, one.queued);
    for (int i = 0; i < 20; ++i) sender.Send(std::string(1000, 'y'));
    platform::ReceiverMemory full;
    ASSERT_TRUE(sender.LocalReceiverMemory(full));
    EXPECT_GT(full.drops, before.drops);
    EXPECT_EQ(full.drops, tableDrops());
    ::close(fd);
    EXPECT_EQ(sender.LocalReceiverQueue(), -1);
  }
}

// ---- Syslog losses -------------------------------------------------------------------------------

// Standard output goes into a file while the object lives (the writer reports there).
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& file) : file_(file) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() { Text(); }
  std::string Text() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return qztest::ReadFile(file_);
  }

 private:
  std::string file_;
  int saved_ = -1;
};

// The number of messages the writer's last pass reports it gave up (0 when it reports none).
uint64_t GivenUpAtShutdown(const std::string& output) {
  const std::size_t at = output.find(" syslog messages given up at shutdown");
  if (at == std::string::npos) return 0;
  const std::size_t open = output.rfind('(', at);
  return std::stoull(output.substr(open + 1, at - open - 1));
}

class SyslogLosses : public LogReceivers {
 protected:
  // A log object that sends every entry but trace to server:port by syslog, its writer thread
  // started in `ns` when given (its datagrams leave from there).
  static std::unique_ptr<TqzConsoleTools> Sender(const char16_t* server, int port,
                                                 const qztest::NetNamespace* ns = nullptr) {
    std::unique_ptr<TqzConsoleTools> tools;
    auto make = [&] { tools = Tools(u"losses"); };
    if (ns != nullptr) ns->Run(make); else make();
    tools->SysLogActive = true;
    tools->SysLogServer = server;
    tools->SysLogPort = port;
    tools->SysLogLevel = 5;
    return tools;
  }
  static void LogLines(TqzConsoleTools& tools, int lines, int bytes) {
    const UnicodeString text(static_cast<std::size_t>(bytes), u'x');
    for (int i = 0; i < lines; ++i) tools.Log(qzLog_Info, text);
  }
  // Waits until what the receiver got and what was counted make up all lines (what is still on
  // the link arrives first), then checks that they do.
  static void ExpectAllAccountedFor(const qztest::CountingReceiver& receiver, uint64_t before, uint64_t dropped,
                                    uint64_t lines) {
    WaitFor([&] { return receiver.Count() - before + dropped >= lines; }, 60000);
    const uint64_t received = receiver.Count() - before;
    EXPECT_EQ(received + dropped, lines) << received << " received, " << dropped << " counted as dropped";
  }
};

// Behind a 10 Mbit/s link the socket takes a burst only as fast as the link drains: the writer
// keeps what it refuses and sends it when it can, so every line arrives (the link's queue drops
// long datagrams, the socket's buffer fills first with short ones).
TEST_F(SyslogLosses, SlowLinkDeliversEveryLine) {
  qztest::SlowLink link("10mbit");
  if (!link.Why().empty()) GTEST_SKIP() << link.Why();
  qztest::CountingReceiver receiver("10.77.0.2", &link.Receiver(), 8 << 20);
  struct Case {
    int lines, bytes;
  } cases[] = {{2000, 950}, {10000, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines of " + std::to_string(c.bytes) + " bytes");
    const uint64_t before = receiver.Count();
    auto tools = Sender(u"10.77.0.2", receiver.Port(), &link.Sender());
    LogLines(*tools, c.lines, c.bytes);
    ASSERT_TRUE(tools->WaitForWriter(600000));
    const uint64_t dropped = tools->SysLogDroppedCount.load();
    tools.reset();
    EXPECT_EQ(dropped, 0u);
    ExpectAllAccountedFor(receiver, before, dropped, static_cast<uint64_t>(c.lines));
  }
}

// Lines that cannot arrive are all counted: to a closed port on this machine (each datagram
// comes back as ICMP port unreachable), to a blackhole route (the connect is refused), and
// after the route to a receiver turns into a blackhole (each send is refused).
TEST_F(SyslogLosses, ClosedPortAndBlackholeRoutesCountEveryLine) {
  constexpr int kLines = 3000;
  {
    SCOPED_TRACE("closed port on loopback");
    auto tools = Sender(u"127.0.0.1", qztest::FreeUdpPort());
    StdoutToFile output(dir_.Path() + "/closed.out");
    LogLines(*tools, kLines, 100);
    ASSERT_TRUE(tools->WaitForWriter(600000));
    // The port's answers (ICMP) may still come in after the last send on a busy machine.
    WaitFor([&] { return tools->SysLogDroppedCount.load() >= kLines; }, 60000);
    EXPECT_EQ(tools->SysLogDroppedCount.load(), static_cast<uint64_t>(kLines));
    tools.reset();
    EXPECT_NE(output.Text().find("EXCEPTION: could not contact syslog server ("), std::string::npos);
  }
  qztest::SlowLink link("10mbit");
  if (!link.Why().empty()) GTEST_SKIP() << link.Why();
  ASSERT_EQ(link.Sender().Shell("ip route add blackhole 10.78.0.0/24"), 0);
  {
    SCOPED_TRACE("blackhole route");
    auto tools = Sender(u"10.78.0.1", 514, &link.Sender());
    StdoutToFile output(dir_.Path() + "/blackhole.out");
    LogLines(*tools, kLines, 100);
    ASSERT_TRUE(tools->WaitForWriter(600000));
    EXPECT_EQ(tools->SysLogDroppedCount.load(), static_cast<uint64_t>(kLines));
  }
  {
    SCOPED_TRACE("route turns into a blackhole");
    qztest::CountingReceiver receiver("10.77.0.2", &link.Receiver(), 8 << 20);
    auto tools = Sender(u"10.77.0.2", receiver.Port(), &link.Sender());
    StdoutToFile output(dir_.Path() + "/turns.out");
    LogLines(*tools, kLines, 100);
    ASSERT_TRUE(tools->WaitForWriter(600000));
    ASSERT_EQ(link.Sender().Shell("ip route add blackhole 10.77.0.2/32"), 0);
    LogLines(*tools, kLines, 100);
    ASSERT_TRUE(tools->WaitForWriter(600000));
    const uint64_t dropped = tools->SysLogDroppedCount.load();
    tools.reset();
    EXPECT_GE(dropped, static_cast<uint64_t>(kLines));
    ExpectAllAccountedFor(receiver, 0, dropped, 2 * kLines);
  }
}

// At shutdown the writer sends what waits for at most SysLogTimeOut ms and counts the rest: to a
// receiver on this machine that has stopped reading, and to one behind a 1 Mbit/s link that
// would need some 20 s for the backlog.
TEST_F(SyslogLosses, ShutdownGivesUpAfterTheTimeOutAndCountsTheRest) {
  struct Case {
    const char* name;
    bool remote;
    int lines, bytes;
  } cases[] = {{"local receiver stopped", false, 20000, 100}, {"remote receiver behind 1 Mbit/s", true, 3000, 950}};
  std::unique_ptr<qztest::SlowLink> link;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remote) {
      link = std::make_unique<qztest::SlowLink>("1mbit");
      if (!link->Why().empty()) GTEST_SKIP() << link->Why();
    }
    qztest::CountingReceiver receiver(c.remote ? "10.77.0.2" : "127.0.0.1", c.remote ? &link->Receiver() : nullptr);
    if (!c.remote) receiver.Stop();
    auto tools = Sender(c.remote ? u"10.77.0.2" : u"127.0.0.1", receiver.Port(), c.remote ? &link->Sender() : nullptr);
    tools->SysLogTimeOut = 100;
    StdoutToFile output(dir_.Path() + "/shutdown.out");
    LogLines(*tools, c.lines, c.bytes);
    const uint64_t droppedBefore = tools->SysLogDroppedCount.load();
    tools.reset();
    const uint64_t givenUp = GivenUpAtShutdown(output.Text());
    EXPECT_GT(givenUp, 0u);
    receiver.Resume();
    ExpectAllAccountedFor(receiver, 0, droppedBefore + givenUp, static_cast<uint64_t>(c.lines));
  }
}

// A receiver on this machine that reads slowly, and one with a 4 KiB receive buffer: the writer
// sends only what surely fits into the receiver's buffer (asked from the kernel with its memory),
// so every line arrives; whatever the receiver drops all the same is counted.
TEST_F(SyslogLosses, SlowOrSmallLocalReceiverTakesEveryLine) {
  struct Case {
    const char* name;
    int bufferBytes, readEveryUs, lines, bytes;
  } cases[] = {{"reads one datagram every 200 us", 0, 200, 20000, 1000},
               {"4 KiB receive buffer", 4096, 0, 20000, 1000},
               {"4 KiB receive buffer, short lines", 4096, 0, 20000, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qztest::CountingReceiver receiver("127.0.0.1", nullptr, c.bufferBytes, c.readEveryUs);
    auto tools = Sender(u"127.0.0.1", receiver.Port());
    LogLines(*tools, c.lines, c.bytes);
    ASSERT_TRUE(tools->WaitForWriter(600000));
    const uint64_t dropped = tools->SysLogDroppedCount.load();
    tools.reset();
    ExpectAllAccountedFor(receiver, 0, dropped, static_cast<uint64_t>(c.lines));
    EXPECT_EQ(dropped, 0u);
  }
}

// A syslog server named by a name whose DNS server never answers (a private mount namespace with
// its own resolver file pointing at a socket that reads nothing): the log file gets every line at
// once, as if syslog were off, and destruction ends on SysLogTimeOut, not on the name (a lookup
// that waited for the server would take the resolver's 30 s per attempt), counting every syslog
// message as given up and saying how many traps waited for the name in vain.
TEST_F(SyslogLosses, SilentDnsServerNeverHoldsTheFile) {
  constexpr int kLines = 100000, kTraps = 10;
  constexpr uint32_t kTimeOutMs = 2000;
  constexpr int64_t kResolverAttemptMs = 30000;  // "timeout:30" below
  // The silent DNS server: a socket on port 53 that never reads (its queries just wait). The
  // resolver waits for it as long as glibc allows (5 attempts of 30 s), longer than the test.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(0x7F00004D);  // 127.0.0.77
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (silent >= 0) ::close(silent);
    GTEST_SKIP() << "cannot bind 127.0.0.77:53 for a DNS server that never answers: " << std::strerror(errno);
  }
  const std::string resolv = dir_.Path() + "/resolv.conf", nss = dir_.Path() + "/nsswitch.conf";
  qztest::WriteFile(resolv, "nameserver 127.0.0.77\noptions timeout:30 attempts:5\n");
  qztest::WriteFile(nss, "hosts: files dns\n");
  const std::string result = dir_.Path() + "/result", output = dir_.Path() + "/stdout";
  std::string why;
  const std::optional<int> rc = qztest::RunWithBindMounts(
      {{resolv, "/etc/resolv.conf"}, {nss, "/etc/nsswitch.conf"}},
      [&] {
        // In the child: system calls and the log only (no test assertions).
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(out, STDOUT_FILENO);
        auto tools = std::make_unique<TqzConsoleTools>();
        tools->AsService = true;
        tools->SysLogActive = true;
        tools->SysLogServer = u"syslog.silent-dns.test";
        tools->SysLogPort = 514;
        tools->SysLogLevel = 5;
        tools->SysLogTimeOut = kTimeOutMs;
        tools->SNMPActive = true;  // its traps wait for the same name
        tools->SNMPServer = u"syslog.silent-dns.test";
        tools->SNMPPort = 162;
        for (int i = 0; i < kLines; ++i)
          tools->Log(i < kTraps ? qzLog_Error : qzLog_Info, u"line " + platform::IntToStr(i));
        // The writer has taken every line (the file does not wait for the name); then the end.
        while (tools->QueuedRecordCount() > 0) ::usleep(10000);
        const std::string file = platform::WideToUtf8(tools->ActiveLogFile.Get());
        const uint64_t droppedBefore = tools->SysLogDroppedCount.load(), fileDropped = tools->DroppedCount.load();
        const auto start = std::chrono::steady_clock::now();
        tools.reset();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        qztest::WriteFile(result, std::to_string(ms) + " " + std::to_string(droppedBefore) + " " +
                                      std::to_string(fileDropped) + " " + file + "\n");
        return 0;
      },
      why);
  ::close(silent);
  if (!rc) GTEST_SKIP() << why;
  ASSERT_EQ(*rc, 0);
  std::istringstream in(qztest::ReadFile(result));
  long long ms = -1;
  uint64_t droppedBefore = 0, fileDropped = 0;
  std::string file;
  in >> ms >> droppedBefore >> fileDropped >> file;
  // Destruction waited SysLogTimeOut for the name and then returned, well before the resolver's
  // first attempt could have ended: it never waited for the name itself. (A bound close to
  // SysLogTimeOut would rest on how fast a busy machine schedules the writer.)
  EXPECT_LT(ms, static_cast<long long>(kResolverAttemptMs)) << "destruction took " << ms << " ms";
  EXPECT_GE(ms, static_cast<long long>(kTimeOutMs) / 2) << "destruction did not wait SysLogTimeOut for the name";
  EXPECT_EQ(fileDropped, 0u);
  const std::string text = qztest::ReadFile(file);
  EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), kLines);
  // The name was still being looked up at the end (the server never answered): every message
  // waited for it and was given up then, counted.
  EXPECT_EQ(droppedBefore, 0u);
  const std::string said = qztest::ReadFile(output);
  EXPECT_EQ(GivenUpAtShutdown(said), static_cast<uint64_t>(kLines));
  EXPECT_NE(said.find("EXCEPTION: could not contact snmp server (" + std::to_string(kTraps) + " traps given up at shutdown"),
            std::string::npos)
      << said;
}

// A name that does not exist (a DNS server that answers every query with NXDOMAIN, counting the
// queries): the lookup fails, and asking again at once - as every pass of the writer does - starts
// no new lookup until HostLookup::RetryAfterFailureMs has passed; a numeric address needs none.
TEST(HostLookupAfterFailure, NoNewQueryUntilTheRetryTime) {
  const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(0x7F00004E);  // 127.0.0.78
  if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (dns >= 0) ::close(dns);
    GTEST_SKIP() << "cannot bind 127.0.0.78:53 for a DNS server: " << std::strerror(errno);
  }
  std::atomic<int> queries{0};
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done.load()) {
      pollfd p{dns, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(dns, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 12) continue;
      ++queries;
      q[2] |= 0x80;                                           // an answer
      q[3] = static_cast<unsigned char>(0x80 | 3);             // recursion available, NXDOMAIN
      ::sendto(dns, q, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  qztest::TempDir dir("qzlookup");
  const std::string resolv = dir.Path() + "/resolv.conf", nss = dir.Path() + "/nsswitch.conf";
  qztest::WriteFile(resolv, "nameserver 127.0.0.78\n");
  qztest::WriteFile(nss, "hosts: files dns\n");
  const std::string result = dir.Path() + "/result";
  std::string why;
  const std::optional<int> rc = qztest::RunWithBindMounts(
      {{resolv, "/etc/resolv.conf"}, {nss, "/etc/nsswitch.conf"}},
      [&] {
        platform::HostLookup lookup;
        platform::HostLookup::State state = platform::HostLookup::State::Pending;
        while ((state = lookup.Lookup("missing.qz-lookup.test", 514)) == platform::HostLookup::State::Pending)
          ::usleep(1000);
        // Asked again and again right away: failed at once, no new lookup.
        std::string states;
        for (int i = 0; i < 200; ++i)
          states += lookup.Lookup("missing.qz-lookup.test", 514) == platform::HostLookup::State::Failed ? 'F' : '?';
        const std::string error = lookup.Error();
        const bool numeric = lookup.Lookup("127.0.0.1", 514) == platform::HostLookup::State::Ready &&
                             lookup.Addresses().size() == 1;
        qztest::WriteFile(result, std::string(state == platform::HostLookup::State::Failed ? "F" : "?") + " " + states +
                                      " " + (numeric ? "numeric" : "no") + "\n" + error);
        return 0;
      },
      why);
  const int total = queries.load();
  done = true;
  server.join();
  ::close(dns);
  if (!rc) GTEST_SKIP() << why;
  ASSERT_EQ(*rc, 0);
  const std::string text = qztest::ReadFile(result);
  EXPECT_EQ(text.substr(0, text.find('\n')), "F " + std::string(200, 'F') + " numeric");
  EXPECT_NE(text.find("cannot resolve 'missing.qz-lookup.test'"), std::string::npos) << text;
  // One lookup: its A and AAAA queries (a resolver may ask each once more), not 201 lookups.
  EXPECT_GE(total, 1);
  EXPECT_LE(total, 4);
}

}  // namespace
