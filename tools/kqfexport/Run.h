// The run: documents handed to the plug-in one after the other, each batch document's hand-over
// recorded in its folder (Handover.h) before command 600 and settled once the result is known.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Batch.h"
#include "Checks.h"
#include "CommandLine.h"
#include "Handover.h"
#include "Plugin.h"

namespace kqfexport {

void Warn(const std::string& text);

// Warns about characters of `text` that the archive's code page cannot hold.
void WarnCodePage(const std::string& where, const std::string& what, const std::u16string& text);

// The documents of a run: the one given on the command line, or the document folders of a batch,
// kept by name and read from their folders when needed, so that a long batch costs the run little
// more than its names.
struct Documents {
  std::filesystem::path batch;      // the batch folder; empty for the document given
  std::vector<std::string> names;   // the document folders' names in natural order
  Document given;                   // the document of `export`
  std::u16string archive;
  std::optional<std::u16string> title;  // --title; else a batch document's title is its name

  size_t Count() const { return batch.empty() ? 1 : names.size(); }
  const std::string& Name(size_t n) const { return batch.empty() ? given.name : names[n]; }
  std::filesystem::path Folder(size_t n) const { return batch.empty() ? std::filesystem::path() : batch / names[n]; }
  // The document as its folder holds it now (archive and title set).
  Document Read(size_t n) const;
};

// Runs the documents through the plug-in; the exit status. `unreadable`: the batch documents that
// could not be read before the run (why); `held`: those that the record of an earlier hand-over
// holds back. Neither is read again nor sent.
int RunDocuments(Plugin& plugin, const Options& o, const std::u16string& config, const ConfigCheck& check,
                 const Documents& docs, const std::map<size_t, std::string>& unreadable,
                 const std::map<size_t, SendRecord>& held);

}  // namespace kqfexport
