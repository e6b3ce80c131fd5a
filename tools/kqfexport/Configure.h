// `kqfexport configure`: the plug-in's configuration dialog on the text of --config.
#pragma once

#include "CommandLine.h"

namespace kqfexport {

int RunConfigure(const Options& o);

}  // namespace kqfexport
