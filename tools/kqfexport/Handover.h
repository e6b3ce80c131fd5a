// The record of a hand-over: what a batch run writes into a document's folder before it hands the
// document to the archive (command 600), and what a later run reads there.
//
// Between the archive's answer and the end of a document (link record, mark on the KQF record,
// move to done/) a run can be killed, an answer can be lost after the archive stored the
// document, and a database write can fail after it. Only the host knows that it handed the
// document over, so it says so on disk first (written and synced, file and folder), and takes the
// record away only once the result is known: the document is in done/, or it certainly did not
// reach the archive. Where the archive holds it, or may hold it, the record stays and says which;
// a later run that finds it holds the document back instead of sending it again blind, and names
// it with what to look for in the archive and how to release it (remove the record).
//
// Recording must not slow the batch down. A record is one block, made ready for every document
// before the first is sent (created, written "state=ready", all of them synced to disk at once).
// The run then writes the records of the next documents in state "next" (about to be handed over),
// kNextWindow at a time, and makes them durable together: on a local file system their blocks go
// to the disk and one flush of the disk's cache covers them all. Handing a document over is then
// one write in place ("sending"), which needs no sync of its own:
//  - a run that ends (killed, or by a signal) leaves its writes in the page cache, where a later
//    run on this machine reads them: "sending" holds the document back, "next" does not (it was
//    never handed over, since "sending" is written first);
//  - a machine that stops may lose the write of "sending", but "next" was on disk before the
//    hand-over: a "next" record written before the machine last started holds its document back.
// After a machine stops, the documents that were about to be sent (at most kNextWindow) are held
// back with the one that may have been sent, and so are those whose failure before the stop had
// not reached the disk yet (their records made ready again, not synced): the safe side.
// On a share whose page cache is a file server's (sshfs, NFS, SMB) a run that ends leaves nothing
// in this machine's cache, and the server may stop while this machine goes on: there "sending" is
// synced to the server's disk before the hand-over, so that no "next" is written there at all (it
// would hold nothing back that "ready" does not), and a "next" record an earlier version left
// again holds nothing back once its run has ended. The moves to done/ reach an sshfs server's disk only with its own
// commits (a folder sync does nothing there), so after a server stop every document whose move was
// lost comes back held back, not only those of one window.
//
// The check that done/ can take a folder is here too: it runs before the first document is sent
// and again after a move that failed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kqfexport {

// The record's file in the document folder (hidden, so never a page), and its size.
inline constexpr const char* kSendRecord = ".kqfexport-sent";
inline constexpr size_t kSendRecordSize = 4096;

enum class SendState {
  Next,       // about to be handed over: on disk before the hand-over, written with those of the
              // documents that follow it
  Sending,    // handed to the plug-in (command 600); the run ended before the result was known
  NoAnswer,   // the whole request went to the archive server, no valid answer came back
  Unknown,    // the plug-in failed and cannot tell whether the archive received the document
  NotMarked,  // the archive stored it; the link record or the mark on the KQF record failed
  NotMoved,   // archived and marked; the folder could not be moved to done/
  Done,       // archived, marked and moved to done/ (found in the batch: the move was lost)
};

struct SendRecord {
  SendState state = SendState::Sending;
  std::string document;          // the name of the document's folder when the run made the record
  std::string token;             // the run's random token: the record is that run's and no other's
  std::string pid, start, boot;  // the run that wrote it: process id, start time, boot id
  std::string time;              // when the document was handed over (local time)
  std::string server;            // DOCSERVER:DOCSERVERPORT as configured
  std::string archive, title;    // UTF-8
  std::vector<std::string> index;  // NAME=VALUE as sent, UTF-8
  size_t pages = 0;
  std::string docId;     // the archive's id, when it answered
  std::string key;       // the KQF record's key as COLUMN=VALUE, once the plug-in named it
  std::string answer;    // no answer: what answered instead, when that was no answer of the archive
  std::string problem;   // set when the file is there but cannot be read as a record
  bool replacement = false;  // a replacement a run left lies beside the record (kSendRecord + ".new"), or
                             // was read instead of it; releasing the document removes it too
  std::string changed;       // set (not stored) when the folder no longer holds what the record names
};

// A record for the document about to be sent, naming this run and the present time.
SendRecord NewSendRecord();

// Makes the records of the `count` folders `folder(i)` (an empty path: none for that one) ready:
// kSendRecordSize bytes saying "state=ready", the folder's name and the run's token, then synced to
// disk together (syncfs of their file system; each folder's own file system when they differ). A
// record is always made as a new file renamed over the name through the folder's descriptor
// (where the name holds nothing, one that holds nothing back, or a ready one of an earlier run):
// nothing is ever written through a file that was there, whoever's it is and whatever other names
// it has.
// A link, a FIFO or a device under the name is never opened. The run keeps no file open per
// folder, and no text per folder but the errors. The errors by folder: none where its record is
// ready; a folder whose record holds its document back gets one too.
// `made` receives for each folder whether its record is ready, and on which file system.
struct RecordMade {
  dev_t dev = 0;
  bool ready = false;
};
std::map<size_t, std::string> PrepareSendRecords(size_t count,
                                                 const std::function<std::filesystem::path(size_t)>& folder,
                                                 std::vector<RecordMade>& made);

// How many records MarkNext makes durable together.
inline constexpr size_t kNextWindow = 8;

// Writes `records[i]` in state Next over the ready record of `folders[i]` (only while it is still
// the run's ready record of that folder, see RunMayWrite) and makes them durable together. On a
// FUSE file system, whose link counts prove nothing (sshfs shows one for every file), this and
// every later state is written as a new file renamed over the name, and `fds[i]` is moved onto it;
// the sync that makes "next" durable comes after the rename, so that the server's disk has it
// under the name. `fds[i]` receives the record's open file for the writes that follow (the caller closes
// it with CloseSendRecord), or -1 with `errors[i]` saying why; without it the document must not be sent.
void MarkNext(const std::vector<std::filesystem::path>& folders, const std::vector<RecordMade>& made,
              const std::vector<SendRecord>& records, std::vector<int>& fds, std::vector<std::string>& errors);

// Makes what was written to these open records durable together (one device flush per file system
// where that covers them all, else one fdatasync each): the errno of each, 0 when it is on disk,
// and 0 for a -1 among them.
std::vector<int> SyncRecords(const std::vector<int>& fds);

// Writes the record over the prepared one, in place through its open file (on a FUSE file system
// as a new file renamed over the name, see MarkNext), once its text says that it is still this
// run's record of `record.document`, and with `sync` syncs it (fdatasync; a new file before the
// rename as well, so that the name never leads to an empty file). Sending needs no sync where the
// page cache is this machine's (see above); on a share whose cache is a file server's (sshfs, NFS,
// SMB) it is synced after the write (the rename with it), so that a server that stops while this
// machine goes on keeps "sending". Done needs none where the page cache is this machine's: the
// folder is in done/ then, and should a machine that stops lose the move, the record found in the
// batch still holds the document back, whichever of its texts reached the disk. On such a share,
// where the record would be replaced by a new file (FUSE), Done without `sync` is not written at
// all: the record keeps "sending", on the server's disk already, which holds the document back
// should the move be lost, and the run removes it at its end as it would the Done record.
bool WriteSendRecord(int fd, const SendRecord& record, bool sync, std::string& error);

// On a share whose records are replaced by new files and whose cache is a file server's (sshfs),
// where no folder can be synced (the SFTP server has no way to): makes the file server commit what
// it holds of the batch's file system, the moves to done/ made so far among it, through a new file
// in `folder` (the batch folder), synced and removed again (a server on ext4 or XFS commits its
// journal whole with it). Elsewhere it does nothing. False when it cannot.
bool CommitShare(int folder);

// What a folder holds: no record, one that holds nothing back (ready, or "next" left on this
// machine by a run that has ended), or one that holds the document back (also one that cannot be
// read: `problem` says why). A record that holds nothing back may have beside it the replacement a
// run was writing (kSendRecord + ".new"); one that says the document was handed over holds it back
// (`replacement` set): a file server that stops may lose the rename that made it the record. So
// does such a replacement where the record was removed by hand.
enum class RecordFound { None, Ready, Held };
RecordFound FindSendRecord(const std::filesystem::path& folder, SendRecord& record);

// Writes the ready block (of the document it names, with the run's token) over the record through
// its open file (on a FUSE file system as a new file renamed over the name), once its text says it
// is this run's, without a sync where it writes in place: for a
// document that stays in the batch with its hand-over settled (it certainly did not reach the
// archive, or --keep), until its record is removed at the end of the run. The run syncs it
// (SyncRecords) before the next group's records say "next": lost in a crash before that, the
// record still holds the document back, which is the safe side, and only for a document of the
// group the run was in.
bool ResetSendRecord(int fd, std::string& error);

// Closes a record's open file that MarkNext gave (and what the run keeps with it).
void CloseSendRecord(int fd);

// Removes the record of `folder` (inside `batch`, reached without following a link; `document` is
// the name the folder had when the record was made) while it is still the run's (see RunMayWrite);
// a file put in its place since stays. True when none of the run's is left.
bool RemoveSendRecord(const std::filesystem::path& batch, const std::filesystem::path& folder,
                      const std::string& document, const RecordMade& made, std::string& error);

// Whether the run may write (or remove) the open record `fd`: a regular file on file system `dev`,
// one block long, whose text names `document` and carries this run's token (and, with `readyOnly`,
// says "state=ready"). So nothing is written through a file another user or run put there, nor
// through a file that a file server merged with others, since no two records are alike. The file
// system's word is taken only where it proves a fault (a second name shown): an sshfs share shows
// one name for every file and makes up inode numbers anew once the kernel has let a file go.
bool RunMayWrite(int fd, dev_t dev, const std::string& document, bool readyOnly);

// True when the run that wrote the record is still running (same boot, same process id and start).
bool WrittenByLiveRun(const SendRecord& record);

// Sets `record.changed` when the folder's document as read now (`index` as UTF-8, `pages` its page
// count) is not the one the record names: other index values or another number of pages (a new
// document scanned into the folder since). Compared as the record keeps them (values cut as
// written).
void CompareWithFolder(SendRecord& record, const std::vector<std::string>& index, size_t pages);

// The short text of the output line of a document held back by its record.
std::string HeldBackSummary(const SendRecord& record);

// The whole message: what the record says, what to look for in the archive, what to do when the
// document is there, and how to release it when it is not. `folder` is the document's folder.
std::string HeldBackMessage(const std::filesystem::path& folder, const SendRecord& record);

// What to do about a document whose hand-over left a record now: where to look and how to release
// it (the advice part of HeldBackMessage).
std::string HeldBackAdvice(const std::filesystem::path& folder, const SendRecord& record);

// True when the batch folder's done/ exists (it is created when missing) and takes a folder whole:
// a hidden folder with one file, made in the batch folder, is moved into done/, the file is looked
// for there, and both are removed again. False with `error` saying why not (a file named done, no
// right to write, a full or read-only file system, done/ on another file system, a file system
// that loses a folder's files when it renames the folder).
bool DoneTakesFolders(const std::filesystem::path& batch, std::string& error);

}  // namespace kqfexport
