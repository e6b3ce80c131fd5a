// What the host checks itself before and after it hands documents to the plug-in: the
// configuration text's keys and switches, texts that the archive's 8-bit code page cannot hold,
// and whether the configured archive server can be reached.
#pragma once

#include <string>
#include <vector>

namespace kqfexport {

// What the host reads out of the configuration text, the way the plug-in reads it.
struct ConfigCheck {
  bool validTagList = false;  // "<CONFIG>", tags, "</CONFIG>"; the plug-in refuses anything else
  bool testMode = false;      // the last TESTMODE tag is a yes-word
  bool createLink = false;    // the last CREATELINK tag is a yes-word
  std::u16string docServer;   // the last DOCSERVER and DOCSERVERPORT values, as written
  std::u16string docServerPort;
  std::vector<std::string> warnings;  // unknown keys, switches that are neither yes nor no
};

ConfigCheck CheckConfigText(const std::u16string& text);

// The tags of a configuration text that the plug-in does not read (an unknown key, or no
// "KEY=" at all), as written between "<" and ">", in text order; empty for a text the plug-in
// refuses.
std::vector<std::u16string> TagsThePluginIgnores(const std::u16string& text);

// The SQLite database files named by the connection strings of the configuration (a driver
// whose name holds "SQLite" and a Database=... path) that do not exist: the driver would create
// them empty and the run would fail on a missing table. One line per file, naming the key.
std::vector<std::string> MissingSqliteDatabases(const std::u16string& text);

// The SQLite database files named by the connection strings that this process cannot write (the
// file or its folder read-only, or not this user's to write): a run would archive documents and
// fail to mark them. One line per file, naming the key. Databases of other drivers cannot be told
// before a write.
std::vector<std::string> UnwritableSqliteDatabases(const std::u16string& text, const ConfigCheck& check);

// The characters of `text` that the archive's code page (Windows-1252) cannot hold, each once,
// in UTF-8; empty when every character arrives as it is.
std::string CharactersLostInCodePage(const std::u16string& text);

// One line about the configured archive server: the address as configured and what a TCP
// connection to it gives (connected, refused, unreachable, name not found, no answer).
// `connects` (when given) is set to whether a TCP connection to it succeeds.
std::string DescribeServerConnection(const std::u16string& server, const std::u16string& portText,
                                     bool* connects = nullptr);

}  // namespace kqfexport
