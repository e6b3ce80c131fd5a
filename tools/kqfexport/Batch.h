// Reading the documents the host exports: a batch folder of document folders, each with an
// index.txt and its page files, or one document given on the command line.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kqfexport {

struct Document {
  std::string name;                 // the document folder's name (UTF-8 as on disk); "document" for export
  std::filesystem::path folder;     // empty for a document from the command line
  std::u16string archive;
  std::u16string title;
  std::vector<std::u16string> index;  // NAME=VALUE, as passed with command 400
  std::vector<std::filesystem::path> pages;
  std::string error;                // why the document cannot be exported; empty when it can
};

// The whole file; false with an error naming it and the reason.
bool ReadBytes(const std::filesystem::path& path, std::string& bytes, std::string& error);

// True when `a` sorts before `b` in natural order: runs of digits compare by their numbers
// ("page-2" before "page-10"), everything else byte by byte; names that tie that way (leading
// zeros) fall back to plain byte order.
bool NaturalLess(const std::string& a, const std::string& b);

// Files of a document folder that are not pages: index.txt, hidden files (a name starting with
// "."), and the files Windows leaves behind (Thumbs.db, desktop.ini, any case).
bool IsIgnoredFile(const std::string& name);

// The folder under the batch that archived documents move to; it is never a document itself.
inline constexpr const char* kDoneFolder = "done";

// The lock file inside a batch folder (hidden, so never a document).
inline constexpr const char* kLockFile = ".kqfexport.lock";

// Takes the batch folder's exclusive lock for the life of the process: an flock on kLockFile in
// the folder, which the system releases however the process ends, signals included. Every run
// locks that one file: created when missing (mode 0600, the batch folder owner's), opened for
// reading by a run that may not write it; only a file that no other user can open (0600, of this
// user or of the folder's owner), never a symbolic link or anything but a regular file. A run that can write the file
// keeps its process id there. Taken: `lock` holds the descriptor. Busy: another run holds it,
// `error` names that run. Failed: the file cannot be made or opened (or the folder cannot be
// locked), `error` says why and what to do.
// A lock file that the run may open but not keep (a second name that a backup by hard links gave
// it, or root's that an earlier version left when this run is not root's) is locked and then
// replaced by a new one of the run's. Every refusal names the one step that ends it.
enum class BatchLock { Taken, Busy, Failed };
BatchLock LockBatchFolder(const std::filesystem::path& batch, int& lock, std::string& error);

// Whose the files and folders a run makes in the batch folder are to be (lock file, done/,
// hand-over records): the batch folder's owner when this run is root's and the folder another
// account's (set once the run has looked at the folder to lock it), else -1 (the run's own).
uid_t MadeFilesOwner();

// The names of the document folders of a batch (not hidden, not done/) in natural order; a link
// among them is listed too (reading it fails that document: links are not followed). False with
// `error` when the folder cannot be read.
bool ListDocumentFolders(const std::filesystem::path& batch, std::vector<std::string>& names, std::string& error);

// Reads one document folder: index.txt and the pages. Problems of this document only (no
// index.txt, a line that is not NAME=VALUE or not valid text, a folder, a link or another special
// file among the pages, an index.txt that is a link or no regular file, a document folder that
// is a link) end up in Document::error. Links are never followed.
Document ReadDocumentFolder(const std::filesystem::path& folder);

// NAME=VALUE with the blanks around the name and around the value taken away ("BARCODE = 4711 "
// is sent as "BARCODE=4711"): a blank there is a slip of the hand, and would make the plug-in miss
// the name or the barcode.
std::u16string TrimIndexEntry(const std::u16string& entry);

// The NAME=VALUE lines of an index.txt: UTF-8 with or without a byte-order mark, or UTF-16 with
// one (either byte order). Empty lines and lines starting with "#" are skipped; entries are
// trimmed (TrimIndexEntry). False with an error naming the line when a line is not valid text or
// has no NAME before its "=", and with an error saying so for UTF-16 without a byte-order mark.
bool ParseIndexText(const std::string& bytes, std::vector<std::u16string>& entries, std::string& error);

// Opens a folder inside a batch folder for acting through it: `batch` as given (the
// administrator's own path), then each name of `inside` (a path relative to it) without
// following a link, so that nobody who may write the batch folder can lead the run elsewhere.
// -1 with errno when it cannot (ELOOP for a link).
int OpenInBatch(const std::filesystem::path& batch, const std::filesystem::path& inside);

// A document folder of the batch (OpenInBatch of its parent and its name).
int OpenDocumentFolder(const std::filesystem::path& folder);

// Opens a file of a document folder for reading (or with `access`, O_RDWR say): never through a
// link (ELOOP), never anything but a regular file (EINVAL; a FIFO or a device is not even opened).
// -1 with errno otherwise.
int OpenFileInFolder(int folder, const std::string& name, int access = O_RDONLY);

// True when `folder` is the done/ folder of a batch folder: its parent holds a batch's lock file
// and names it done. `batch` receives the parent.
bool IsDoneOfABatch(const std::filesystem::path& folder, std::filesystem::path& batch);

// Opens done/ of the open batch folder `batch` (`done` its path, for messages), made when
// missing, never through a link put in its place. -1 with `error` (`cannot` and the reason, or
// that it is a link) when it cannot.
int OpenDoneFolder(int batch, const std::filesystem::path& done, const std::string& cannot, std::string& error);

// Moves an archived document's folder into <batch>/done/ (created when missing) under its own
// name, or under "<name>-2", "<name>-3", ... when that is taken. Returns the new place; empty
// with `error` when it could not be moved.
std::filesystem::path MoveToDone(const std::filesystem::path& folder, std::string& error);

}  // namespace kqfexport
