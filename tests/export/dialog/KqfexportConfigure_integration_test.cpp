// `kqfexport configure` on a real X server (Xvfb): the dialog opens on the file's text, keys typed
// through XTest (tests/export/dialog/x11_keys.py) edit it and press Ok or Cancel, and the file is
// rewritten (a new file renamed over it) only on Ok. Without a display the tool says why and
// leaves the file alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ChildProcess.h"
#include "CodePage.h"
#include "TestSupport.h"
#include "TextFile.h"
#include "qzExportConfig.h"
#include "qzExportService.h"
#include "qzkqfexport.h"

namespace {

const std::string kTool = std::string(QZ_BINARY_DIR) + "/kqfexport";
const std::string kKeys = std::string(QZ_SOURCE_DIR) + "/tests/export/dialog/x11_keys.py";

// The configuration text in the layout a person writes: one tag per line.
const char* const kConfig =
    "<CONFIG>\n<DOCSERVER=archive.local>\n<DOCSERVERPORT=4470>\n<KQFTABLENAME=ZDMNNCI>\n"
    "<ASSIGN=BPUV00;ZDME01;IDX1;True;Source;False;False;0;False>\n</CONFIG>\n";

// What the dialog writes on Ok for a text it opened on (an empty add-on row is never written).
std::string Written(const std::string& text) {
  TExportModule module;
  std::vector<char16_t> p, m(QZWE_MSG_CAPACITY, 0);
  const UnicodeString wide = platform::Utf8ToWide(text);
  p.assign(wide.begin(), wide.end());
  p.push_back(0);
  EXPECT_EQ(module.Execute(QZWE_CMD_INIT, nullptr, 0, m.data()), 0);
  EXPECT_EQ(module.Execute(QZWE_CMD_SETCONFIG, p.data(), 0, m.data()), 0);
  std::vector<TAddonSelectRow> addon;
  for (const auto& row : module.AddonSelectTable)
    if (!row[0].empty() || !row[1].empty()) addon.push_back(row);
  return TExportConfigText::Write(module.Config, module.AssignTable, addon) + "\n";
}

class ConfigureOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    // -noreset: by default the server resets when its last client leaves, and refuses new
    // clients until the reset is done, which on a loaded machine hits the next run of the tool.
    xvfb_ = std::make_unique<qztest::ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0",
                                 "1024x768x24"},
        dir_.Path() + "/xvfb");
    display_ = ":" + xvfb_->WaitForOutput("", 20000);
  }
  // Runs the tool on `file` while the keys are typed into the dialog; its exit code.
  int Configure(const std::string& file, const std::vector<std::string>& keys, std::string& out) {
    auto tool = Start(file);
    std::vector<std::string> args = {"python3", kKeys, "Exportservice"};
    args.insert(args.end(), keys.begin(), keys.end());
    const auto typed = qztest::RunProcess(args, "", {"DISPLAY=" + display_});
    EXPECT_EQ(typed.ExitCode, 0) << typed.Err << tool->Err();
    const int rc = tool->Wait(120000);
    out = tool->Out() + tool->Err();
    return rc;
  }
  // The tool started on `file` (the dialog opens on the display).
  std::unique_ptr<qztest::ChildProcess> Start(const std::string& file) {
    // Qt, D-Bus and fontconfig keep caches for the life of the process that the leak checker
    // would report at exit; leaks of our own code are still reported. The checker does not scan
    // thread-local storage here: Qt's and D-Bus's threads are still ending when it runs, and
    // walking their dynamic TLS then crashes the checker itself (about every second run).
    const std::string suppressions = dir_.Path() + "/lsan.supp";
    qztest::WriteFile(suppressions, "leak:libfontconfig\nleak:libdbus\nleak:libQt6\nleak:libglib\nleak:libxcb\nleak:libX11\n");
    qztest::ScopedEnv lsan("LSAN_OPTIONS", "suppressions=" + suppressions + ":use_tls=0");
    return std::make_unique<qztest::ChildProcess>(std::vector<std::string>{kTool, "configure", "--config", file},
                                                  dir_.Path() + "/tool-" + std::to_string(++runs_),
                                                  std::vector<std::string>{"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb"});
  }

  qztest::TempDir dir_{"qzconfigure"};
  std::unique_ptr<qztest::ChildProcess> xvfb_;
  std::string display_;
  int runs_ = 0;
};

// The file as Ok after End, "q" leaves it: the barcode table gets a "q", the dialog writes the
// plug-in's keys, and the tags the plug-in does not know follow them unchanged.
std::string EditedText(const std::string& config, const std::string& unknownTags = "") {
  std::string edited = config;
  edited.replace(edited.find("ZDMNNCI"), 7, "ZDMNNCIq");
  std::string text = Written(edited);
  text.insert(text.rfind("</CONFIG>"), unknownTags);
  return text;
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// What python's codecs make of a file's bytes in `encoding`, as UTF-8.
std::string DecodedWithPython(const std::string& file, const std::string& encoding) {
  return qztest::RunPython("import sys\nsys.stdout.buffer.write(open(sys.argv[1], 'rb').read().decode(sys.argv[2]).encode())",
                           {file, encoding});
}

// Ok keeps what the dialog does not show: tags the plug-in does not know (after the known ones,
// as written), the file's encoding and its line end.
TEST_F(ConfigureOnX, OkKeepsUnknownTagsEncodingAndLineEnd) {
  const std::string withUnknown = std::string(kConfig).insert(std::string(kConfig).find("</CONFIG>"),
                                                              "<Color=blue>\n<LEGACYMODE = on >\n<just a note>\n");
  // DOCSERVER with an umlaut, so that the encodings differ in bytes.
  std::string umlaut = kConfig;
  umlaut.replace(umlaut.find("archive.local"), 13, "archiv-m\xc3\xbcller");
  struct Case {
    const char* name;
    std::string bytes;      // the file before
    std::string encoding;   // python's name of the encoding the file must keep
    std::string expected;   // the text after Ok (UTF-8)
    std::string lineEnd;
  };
  const std::vector<Case> cases = {
      {"unknown tags", withUnknown, "utf-8", EditedText(withUnknown, "<Color=blue><LEGACYMODE = on><just a note>"), "\n"},
      {"windows-1252", platform::WideToAnsi(platform::Utf8ToWide(umlaut)), "cp1252", EditedText(umlaut), "\n"},
      {"utf-8 with a byte-order mark and CR LF", "\xEF\xBB\xBF" + WithCrLf(umlaut), "utf-8-sig",
       EditedText(umlaut), "\r\n"},
      {"utf-16", "\xFF\xFE" + platform::WideToUtf16Bytes(platform::Utf8ToWide(umlaut), false), "utf-16",
       EditedText(umlaut), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.Path() + "/config.txt";
    qztest::WriteFile(file, c.bytes);
    std::string out;
    ASSERT_EQ(Configure(file, {"End", "q", "Return"}, out), 0) << out;
    EXPECT_NE(out.find("saved"), std::string::npos) << out;
    std::string expected = c.expected;
    expected.replace(expected.size() - 1, 1, c.lineEnd);  // Written() ends with "\n"
    EXPECT_EQ(DecodedWithPython(file, c.encoding), expected);
  }
}

// Ok writes through a symbolic link (the link stays, its target gets the text), and run as root
// it keeps the owner, group and mode of a service account's 0600 file.
TEST_F(ConfigureOnX, OkWritesThroughALinkAndKeepsOwnerGroupAndMode) {
  namespace fs = std::filesystem;
  const std::string real = dir_.Path() + "/etc/config.txt", link = dir_.Path() + "/config-link.txt";
  fs::create_directories(dir_.Path() + "/etc");
  qztest::WriteFile(real, kConfig);
  fs::create_symlink(real, link);
  std::string out;
  ASSERT_EQ(Configure(link, {"End", "q", "Return"}, out), 0) << out;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), real);
  EXPECT_EQ(qztest::ReadFile(real), EditedText(kConfig));

  if (::geteuid() != 0) {
    GTEST_SKIP() << "keeping another user's ownership needs root: not checked";
  }
  const std::string owned = dir_.Path() + "/service.txt";
  qztest::WriteFile(owned, kConfig);
  ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(owned.c_str(), 0600), 0);
  ASSERT_EQ(Configure(owned, {"End", "q", "Return"}, out), 0) << out;
  struct stat st {};
  ASSERT_EQ(::stat(owned.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(qztest::ReadFile(owned), EditedText(kConfig));
}

// A text that Windows-1252 cannot hold any more is written as UTF-8, and the tool says so.
TEST_F(ConfigureOnX, Windows1252FileWithCharactersItCannotHoldBecomesUtf8) {
  std::string config = kConfig;
  config.replace(config.find("archive.local"), 13, "archiv-m\xc3\xbcller");
  const std::string file = dir_.Path() + "/config.txt";
  qztest::WriteFile(file, platform::WideToAnsi(platform::Utf8ToWide(config)));
  std::string out;
  // The fourth field of the Basics page is the barcode prefix: the euro sign fits Windows-1252,
  // the arrow not.
  ASSERT_EQ(Configure(file, {"Tab", "Tab", "Tab", "EuroSign", "rightarrow", "Return"}, out), 0) << out;
  EXPECT_NE(out.find(" was Windows-1252, but the new text has characters that Windows-1252 cannot hold "
                     "(\xE2\x86\x92): it is written as UTF-8"),
            std::string::npos)
      << out;
  std::string edited = config;
  edited.insert(edited.find("</CONFIG>"), "<BCPREFIX=\xE2\x82\xAC\xE2\x86\x92>");
  EXPECT_EQ(DecodedWithPython(file, "utf-8"), Written(edited));
}

// Ctrl-C while the dialog is open ends the tool by the signal, leaves the file alone and prints
// no batch summary.
TEST_F(ConfigureOnX, InterruptedWhileTheDialogIsOpen) {
  const std::string file = dir_.Path() + "/config.txt";
  qztest::WriteFile(file, kConfig);
  auto tool = Start(file);
  const auto shown = qztest::RunProcess({"python3", kKeys, "Exportservice"}, "", {"DISPLAY=" + display_});
  ASSERT_EQ(shown.ExitCode, 0) << shown.Err << tool->Err();
  tool->Signal(SIGINT);
  EXPECT_EQ(tool->Wait(120000), 128 + SIGINT);
  const std::string err = tool->Err();
  EXPECT_EQ(err.substr(err.find("kqfexport")), "kqfexport: interrupted by SIGINT\n");
  EXPECT_EQ(tool->Out(), "");
  EXPECT_EQ(qztest::ReadFile(file), kConfig);
}

TEST_F(ConfigureOnX, OkWritesTheEditedTextCancelLeavesTheFile) {
  const std::string file = dir_.Path() + "/config.txt";
  qztest::WriteFile(file, kConfig);
  ::chmod(file.c_str(), 0640);
  std::string out;

  // Escape cancels: the file stays as it was.
  ASSERT_EQ(Configure(file, {"Escape"}, out), 0) << out;
  EXPECT_NE(out.find("unchanged"), std::string::npos) << out;
  EXPECT_EQ(qztest::ReadFile(file), kConfig);

  // The first field (the barcode table) has the focus: End, "q", then Return presses Ok.
  ASSERT_EQ(Configure(file, {"End", "q", "Return"}, out), 0) << out;
  EXPECT_NE(out.find("saved"), std::string::npos) << out;
  std::string edited = kConfig;
  edited.replace(edited.find("ZDMNNCI"), 7, "ZDMNNCIq");
  EXPECT_EQ(qztest::ReadFile(file), Written(edited));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Without a display, and on the platforms that show nothing (where the modal dialog would wait
// for ever), the tool says why and what works, exits with 2 and leaves the file alone.
TEST(Configure, WithoutADisplayTheFileStaysAndTheToolSaysWhy) {
  qztest::TempDir dir("qzconfigure");
  const std::string file = dir.Path() + "/config.txt";
  qztest::WriteFile(file, kConfig);
  qztest::ScopedEnv noDisplay("DISPLAY", nullptr), noWayland("WAYLAND_DISPLAY", nullptr);
  struct Case {
    const char* platform;  // QT_QPA_PLATFORM; nullptr: unset
    std::string err;
  };
  const std::vector<Case> cases = {
      {nullptr, "no display: DISPLAY is not set (run it in a desktop session or with ssh -X; on a machine without a "
                "screen, under xvfb-run with a tool that answers the dialog)"},
      {"offscreen", "QT_QPA_PLATFORM=offscreen shows nothing, so the dialog would wait for an answer nobody can give; "
                    "use a display (DISPLAY, or xvfb-run with a tool that answers the dialog)"},
      {"minimal", "QT_QPA_PLATFORM=minimal shows nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform ? c.platform : "unset");
    qztest::ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
    const auto run = qztest::RunProcess({"timeout", "60", kTool, "configure", "--config", file});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.Err.find(c.err), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("QT_QPA_PLATFORM=offscreen for"), std::string::npos) << run.Err;
    EXPECT_EQ(qztest::ReadFile(file), kConfig);
  }
}

// A file the plug-in refuses gets the same reason as in a batch run.
TEST(Configure, BrokenFileIsRefusedWithTheReason) {
  qztest::TempDir dir("qzconfigure");
  const std::string file = dir.Path() + "/config.txt";
  const std::string broken = "<CONFIG>\n<DOCSERVER=archive.local>\n";
  qztest::WriteFile(file, broken);
  const auto run = qztest::RunProcess({"timeout", "60", kTool, "configure", "--config", file});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("kqfexport: the plug-in refused the configuration text of " + file + ": "), std::string::npos)
      << run.Err;
  EXPECT_NE(run.Err.find("</CONFIG>"), std::string::npos) << run.Err;
  EXPECT_EQ(qztest::ReadFile(file), broken);
}

}  // namespace
