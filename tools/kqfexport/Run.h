// The run: documents handed to the plug-in one after the other, each batch document's hand-over
// recorded in its folder (Handover.h) before command 600 and settled once the result is known.
#pragma once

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

// Runs the documents through the plug-in; the exit status.
int RunDocuments(Plugin& plugin, const Options& o, const std::u16string& config, const ConfigCheck& check,
                 const std::vector<Document>& docs, const std::vector<std::unique_ptr<SendRecord>>& held);

}  // namespace kqfexport
