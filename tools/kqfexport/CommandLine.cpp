/*
 * Turns the process's arguments into an Options value for one command, or ends the process.
 * ParseArgs walks the arguments once: the first word that is not an option becomes the command,
 * later words are kept as positional arguments, and every option given is recorded. Only after the
 * loop, once the command is known, are positional words assigned, each option checked against that
 * command's list, and --config demanded where needed. Every refusal goes through UsageError, which
 * exits with status 2. --help and --version also end the process, after their output.
 */
#include "CommandLine.h"

#include <sys/auxv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "Plugin.h"

namespace fs = std::filesystem;

namespace kqfexport {

namespace {

// Printed to stderr after every usage error, and to stdout ahead of kHelp for --help. The option
// sets in its lines match the allowed lists that ParseArgs checks each command against.
const char* const kUsage =
    "usage: kqfexport [--library FILE] version | temp-path\n"
    "       kqfexport [--library FILE] export --config FILE [--archive NAME] [--title TEXT]\n"
    "                 [--index NAME=VALUE]... [--page FILE]... [FILE]...\n"
    "       kqfexport [--library FILE] batch --config FILE [--archive NAME] [--title TEXT] [--keep] FOLDER\n"
    "       kqfexport [--library FILE] configure --config FILE\n"
    "       kqfexport --help | --version\n";

// Printed only by --help, after kUsage and a blank line. It describes the behaviour of the export,
// batch and configure runs, so a change to those runs needs the same change here.
const char* const kHelp =
    "kqfexport: the export host of the KQF export plug-in (libqzkqfexport.so). It drives the\n"
    "plug-in as a document-capture host does, one document after the other.\n"
    "\n"
    "Commands:\n"
    "  version      the plug-in library's version (command 105)\n"
    "  temp-path    the plug-in's temporary folder (command 120)\n"
    "  export       one document: the index values and page files given on the command line\n"
    "  batch FOLDER every document folder of a batch folder (see below)\n"
    "  configure    the plug-in's configuration dialog (command 800) on the text of --config; Ok\n"
    "               writes the edited text back into that file (see below), Cancel leaves it\n"
    "               alone. The dialog needs a display: DISPLAY (a desktop session, ssh -X, or\n"
    "               xvfb-run with a tool that answers the dialog), or WAYLAND_DISPLAY with\n"
    "               QT_QPA_PLATFORM=wayland; the platforms offscreen and minimal show nothing and\n"
    "               are refused (exit status 2)\n"
    "\n"
    "Options:\n"
    "  --library FILE     the plug-in; default: libqzkqfexport.so next to this program\n"
    "  --config FILE      the configuration text (\"<CONFIG>...</CONFIG>\"; UTF-8, or UTF-16 with a\n"
    "                     byte-order mark), passed with command 110; needed by export, batch and\n"
    "                     configure\n"
    "  --archive NAME     the archive name (command 130)\n"
    "  --title TEXT       the document's title (command 300); in a batch the default title is the\n"
    "                     name of the document's folder\n"
    "  --index NAME=VALUE one index value (command 400), e.g. --index BARCODE=4711; repeatable\n"
    "                     (export only)\n"
    "  --page FILE        one page file (command 500); repeatable; further arguments are page files\n"
    "                     too (export only)\n"
    "  --keep             leave archived document folders where they are (batch only)\n"
    "  --help             this text; --version: this program's and the plug-in's versions\n"
    "  --                 everything after it is an argument, not an option\n"
    "\n"
    "A batch FOLDER holds one sub-folder per document, taken in natural order (see below); hidden\n"
    "folders and the folder done/ are not documents. A document folder holds:\n"
    "  index.txt   one NAME=VALUE line per index value, sent in file order with command 400, e.g.\n"
    "              BARCODE=4711 (the stapling's barcode), KQFKEY=17 (look the record up by its key\n"
    "              instead), CLIENT=100 or MANDT=100 (the client for this and later documents).\n"
    "              UTF-8 with or without a byte-order mark, or UTF-16 with a byte-order mark; empty\n"
    "              lines and lines starting with \"#\" are skipped; blanks around NAME and VALUE are\n"
    "              dropped (also for --index). A line without a NAME before its \"=\", or one that\n"
    "              is not valid UTF-8, fails the document with its line number; so does UTF-16\n"
    "              without a byte-order mark, saying so.\n"
    "  page files  every other file, in natural order: numbers inside names compare as numbers, so\n"
    "              page-2 comes before page-10. Hidden files (a name starting with \".\"), Thumbs.db\n"
    "              and desktop.ini are not pages; a folder, a symbolic link or any other special\n"
    "              file among the pages fails the document, naming it.\n"
    "Links in the batch folder are never followed: a document folder, an index.txt or a page that\n"
    "is a symbolic link fails its document, and a done that is one ends the run (exit status 2).\n"
    "A document folder without index.txt fails that document only; the batch goes on. After a\n"
    "document's result 0 its folder moves to FOLDER/done/ (a name already there gets \"-2\", \"-3\",\n"
    "... appended), so running the batch again archives nothing twice; a document that failed stays\n"
    "where it was. With --keep every folder stays. Before anything is sent, done/ is made when\n"
    "missing and must take a folder (else exit status 2); once a move to done/ fails for a reason\n"
    "that holds for every folder, the run sends nothing more. A FOLDER that is the done/ of a batch\n"
    "folder is refused (exit status 2): to archive a document again on purpose, move its folder\n"
    "back into the batch folder.\n"
    "\n"
    "Before a document goes to the archive (command 600) the run records that in the file\n"
    ".kqfexport-sent in its folder (on disk before it is sent: the files of the next eight\n"
    "documents say \"state=next\" and are synced together), and removes it once the result is\n"
    "known. It stays when the archive holds the document or may hold it: the run was killed, the\n"
    "archive's answer was lost after the whole document went out, the database could not be\n"
    "written after the archive stored it, the folder could not be moved to done/, or the machine\n"
    "stopped before the result was on disk. A later run holds such a document back: it is\n"
    "not sent, its line says \"held back\", and stderr says what to look for in the archive. If it\n"
    "is there, write its link record and mark its KQF record where they are missing (the message\n"
    "names both) and move the folder to done/; if it is not, remove the file .kqfexport-sent, and\n"
    "the next run sends the document. The file is never readable more widely than index.txt.\n"
    "After a document whose database write failed once the archive stored it, or whose server\n"
    "answered with something that is no answer of the archive, the run sends nothing more.\n"
    "\n"
    "One batch run at a time works on a FOLDER: a run\n"
    "holds a lock on it (the file .kqfexport.lock inside it, the same for every user, released\n"
    "however the run ends), and a second run started meanwhile exports nothing and ends at once\n"
    "with exit status 3. A run that cannot open that file (see the message) ends with exit status 2.\n"
    "\n"
    "The page files are never given to the plug-in itself (it deletes the files it archives): each\n"
    "document's pages are copied into a folder kqfexport-<pid>-<n>-<hex> under the plug-in's\n"
    "temporary folder, which is removed after the document, on SIGINT or SIGTERM, or, when a killed\n"
    "run left it behind, by the next run.\n"
    "\n"
    "configure writes the dialog's text as one line, \"<CONFIG><KEY=value>...</CONFIG>\", the\n"
    "plug-in's keys in its own order; tags of the file that the plug-in does not know follow them\n"
    "unchanged; line breaks and text between the tags are not kept. The file keeps its encoding\n"
    "(UTF-8 with or without a byte-order mark, UTF-16 with one; a Windows-1252 file stays so while\n"
    "every character fits, else it becomes UTF-8, which configure says). It is replaced by a new\n"
    "file renamed over it; a symbolic link stays a link and its target gets the text, and the file\n"
    "keeps its owner, group and mode. The same text (Cancel) leaves the file untouched.\n"
    "\n"
    "Before export and batch send anything, a connection string (KQFDBCONSTR, LINKCONSTR,\n"
    "AODBCONSTR) with a SQLite driver whose Database= file does not exist ends the run with exit\n"
    "status 2 (the driver would create the file empty); so does a SQLite KQF or link database that\n"
    "this user cannot write.\n"
    "\n"
    "Output:\n"
    "  stdout  one line per document: its name, the result, the time taken and the plug-in's\n"
    "          message (\"archived\" when it wrote none), separated by tabs (a backslash, tab, line\n"
    "          break or other control character in them is written as \\\\, \\t, \\n, \\r, \\xNN).\n"
    "          Results: 0 archived and marked in KQF; -1 an error; -2 the document cannot be\n"
    "          exported as it stands, or test mode is on.\n"
    "  stderr  before anything is sent: a first line when the configuration has TESTMODE on (the\n"
    "          documents are archived and link records written, but the KQF records are not marked,\n"
    "          and each document reports -2), then warnings: configuration keys the plug-in does not\n"
    "          know, switches that are neither a yes-word nor a no-word, a run without --archive,\n"
    "          an export without page files (it sends a document of 0 pages), and titles, archive\n"
    "          names and index values with characters that the archive's code page (Windows-1252)\n"
    "          cannot hold (they would arrive as \"?\"). After a document that failed with the\n"
    "          archive-server message, the configured DOCSERVER:DOCSERVERPORT and whether a TCP\n"
    "          connection to it succeeds, or, when the whole document had gone out, that the\n"
    "          archive may hold it; after one that the archive stored but the plug-in could not\n"
    "          record in the database (result -1), that the archive received it; for a held-back\n"
    "          document, what to look for and how to release it. No log file is written. At the\n"
    "          end a summary line: archived, held-back, failed and skipped documents and the time\n"
    "          taken. A batch on a terminal shows a progress bar.\n"
    "\n"
    "Exit status: 0 every document was archived (result 0); 1 a document was not (also an empty\n"
    "batch, a held-back document, or an archived folder that could not be moved to done/); 2 a usage\n"
    "error, the configuration or the plug-in could not be loaded or initialised, or done/ cannot take\n"
    "a folder (nothing was exported); 3 another batch run is working\n"
    "on the same FOLDER (nothing was exported). A first SIGINT, SIGTERM or SIGHUP ends the run once\n"
    "the document in hand is settled, a second one at once (the page copies removed); the process\n"
    "then ends by that signal. A closed stdout ends the run like a first signal.\n";

// Never returns, so callers and the lambdas in ParseArgs need no error path after calling it. It
// prints the message, the short usage and a pointer to --help, then exits with status 2.
[[noreturn]] void UsageError(const std::string& error) {
  std::cerr << "kqfexport: " << error << "\n" << kUsage << "Run 'kqfexport --help' for the full usage.\n";
  std::exit(2);
}

// The plug-in beside the program: found by /proc/self/exe, and where /proc is not mounted (a
// chroot, a container) by the path the program was started by (AT_EXECFN, which the kernel keeps
// for the process), its links resolved.
std::string DefaultLibrary() {
  // The error_code overloads are used so that no filesystem call throws. A failure leaves ec set
  // instead.
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    // getauxval gives 0 when the entry is absent, hence the null check. An empty string is treated
    // the same way.
    const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    // fs::absolute resolves a relative start path against the current folder. weakly_canonical
    // then resolves links, so a program started through a link finds the library next to its
    // target.
    if (started != nullptr && *started != 0) exe = fs::weakly_canonical(fs::absolute(started, ec), ec);
  }
  // When neither way gives a path, the bare file name is returned, with no folder.
  if (ec || exe.empty()) return "libqzkqfexport.so";
  // For example, /opt/kqf/bin/kqfexport gives /opt/kqf/bin/libqzkqfexport.so.
  return (exe.parent_path() / "libqzkqfexport.so").string();
}

}  // namespace

Options ParseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  std::vector<std::string> given;  // options given, to tell which command they go with
  bool libraryGiven = false, configGiven = false;
  bool options = true;
  // Starts at 1, which skips the program name.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-", an empty argument and anything after "--" count as words. The first word is the
    // command wherever it stands. For example, "--config c.txt export a.tif" gives the command
    // export and a.tif as a positional word, because --config has already taken c.txt.
    if (!options || a == "-" || a.empty() || a[0] != '-') {
      if (o.command.empty()) o.command = a;
      else positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    // Help ends the run at once, before the arguments after it are looked at, whatever they are.
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs("\n", stdout);
      std::fputs(kHelp, stdout);
      std::exit(0);
    }
    // Takes the next argument as the value. It refuses a missing value or one that starts with
    // "--", so "--title --keep" is a usage error. A value such as "-5" is still accepted.
    auto value = [&]() {
      if (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] == '-')) UsageError(a + " needs a value");
      return std::string(argv[++i]);
    };
    // Used by the options that may appear only once. --index and --page skip it because they are
    // repeatable.
    auto once = [&](bool& seen) {
      if (seen) UsageError(a + " is given twice");
      seen = true;
    };
    // Overrides any command word seen so far. Because it is kept out of `given`, the per-command
    // option check never sees it.
    if (a == "--version") {
      o.command = "--version";
    } else if (a == "--library") {
      once(libraryGiven);
      o.library = value();
    } else if (a == "--config") {
      once(configGiven);
      o.config = value();
    } else if (a == "--archive") {
      once(o.archiveGiven);
      o.archive = value();
    } else if (a == "--title") {
      once(o.titleGiven);
      o.title = value();
    } else if (a == "--index") {
      const std::string entry = value();
      const size_t eq = entry.find('=');
      // Needs an "=" with a non-blank character before it. "BARCODE=4711" passes. "=4711" fails
      // because the first non-blank position, 0, is not before the "=" at 0. "  =x" fails the same
      // way. The entry is stored as written, with blanks kept.
      if (eq == std::string::npos || entry.find_first_not_of(' ') >= eq) UsageError("--index needs NAME=VALUE, got " + entry);
      o.index.push_back(entry);
    } else if (a == "--page") {
      o.pages.push_back(value());
    } else if (a == "--keep") {
      // A plain flag that takes no value. A second --keep is refused directly here.
      if (o.keep) UsageError("--keep is given twice");
      o.keep = true;
    } else {
      UsageError("unknown option " + a);
    }
    // Each occurrence is recorded, repeats included, so the check after the loop can tell which
    // options were given, whatever their position relative to the command word.
    if (a != "--version") given.push_back(a);
  }
  // Resolved after the loop, so --library may come anywhere. /proc is read only when no --library
  // was given.
  if (!libraryGiven) o.library = DefaultLibrary();
  // Handled before any command check: other options given with --version are not refused, only
  // stray words are. ShowVersion's result becomes the exit status.
  if (o.command == "--version") {
    if (!positional.empty()) UsageError("unexpected argument " + positional[0]);
    std::exit(ShowVersion(o.library));
  }
  if (o.command.empty()) UsageError("no command given");

  // Which options each command takes.
  std::vector<std::string> allowed = {"--library"};
  if (o.command == "export") {
    allowed = {"--library", "--config", "--archive", "--title", "--index", "--page"};
    // Positional words follow all --page files. For example, "export --page p1.tif p2.tif --page
    // p3.tif" sends p1.tif, p3.tif, p2.tif in that order.
    o.pages.insert(o.pages.end(), positional.begin(), positional.end());
  } else if (o.command == "batch") {
    allowed = {"--library", "--config", "--archive", "--title", "--keep"};
    if (positional.size() != 1) UsageError("batch needs exactly one folder");
    o.folder = positional[0];
  } else if (o.command == "configure") {
    allowed = {"--library", "--config"};
    if (!positional.empty()) UsageError("unexpected argument " + positional[0]);
  } else if (o.command == "version" || o.command == "temp-path") {
    if (!positional.empty()) UsageError("unexpected argument " + positional[0]);
  } else {
    // Reached by any other word, including a typo of a command. The options are not checked in
    // that case.
    UsageError("unknown command " + o.command);
  }
  // The check has to wait until here because options may come before the command word.
  for (const auto& option : given) {
    if (std::find(allowed.begin(), allowed.end(), option) == allowed.end())
      UsageError(option + " does not go with " + o.command);
  }
  // Checked last, so an option that does not go with the command is reported before a missing
  // --config.
  if ((o.command == "export" || o.command == "batch" || o.command == "configure") && !configGiven) UsageError(o.command + " needs --config FILE");
  return o;
}

}  // namespace kqfexport
