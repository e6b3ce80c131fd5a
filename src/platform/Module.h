// The files of the running code: this library's own module file (the shared library, or the
// program it is linked into) and the process's executable.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Full path of the module that holds this library's code (dladdr); empty when unknown.
std::string ThisModuleFileName();
// Full path of the running program (/proc/self/exe); empty when unknown.
std::string ProcessExecutableName();
// The arguments the process was started with, as it received them (/proc/self/cmdline; already
// split, the shell has removed any quotes); argument 0 as the program was called. Empty when
// unknown.
std::vector<std::string> ProcessArguments();
// Keeps the module that holds this library's code mapped for the rest of the process, however
// often a host unloads it: a thread of ours that is left running on its own (a name lookup whose
// resolver does not answer, a console write or a log writer blocked in the system) must never
// return into unmapped code. Only the first call does anything.
void KeepCodeLoaded();

}  // namespace platform
