// The command line of kqfexport: its options, the usage and the full help text.
#pragma once

#include <string>
#include <vector>

namespace kqfexport {

struct Options {
  std::string library;
  std::string command;
  std::string config;
  std::string archive;
  bool archiveGiven = false;
  std::string title;
  bool titleGiven = false;
  bool keep = false;
  std::vector<std::string> index;
  std::vector<std::string> pages;
  std::string folder;
};

// The options of the command line; a usage error ends the process with exit status 2 and --help
// and --version end it after their output.
Options ParseArgs(int argc, char** argv);

}  // namespace kqfexport
