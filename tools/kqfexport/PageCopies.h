// The page copies: the plug-in deletes the page files it is given, so the host never gives it the
// user's files. Each document's pages are copied into a folder of their own under the plug-in's
// temporary folder, "kqfexport-<pid>-<n>-<8 hex digits>", removed after the document whatever the
// outcome, when a signal ends the run, and by the next run when a killed run left it behind.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Batch.h"

namespace kqfexport {

// Removes a run's folder of page copies; false when it is still there after a few attempts.
bool RemoveCopies(const std::filesystem::path& folder);

// Copies the pages into a fresh folder under `temp`, one this run made and holds; their names keep only the extension, so
// any path the user has works for the plug-in, and the numbers keep the order.
bool CopyPages(const Document& d, const std::filesystem::path& temp, size_t number,
               std::vector<std::filesystem::path>& copies, std::string& error);

// Removes the copies that ended runs left in the temporary folder (none that a run holds).
void RemoveStaleCopies(const std::filesystem::path& temp);

}  // namespace kqfexport
