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
// Recording must not slow the batch down: a record is one block, made ready for every document
// before the first is sent (created, written "state=ready", all of them synced to disk at once), so
// that recording a hand-over is one write in place and one fdatasync, which changes no metadata of
// the file system and so needs no journal commit. A ready record holds nothing back.
//
// The check that done/ can take a folder is here too: it runs before the first document is sent
// and again after a move that failed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kqfexport {

// The record's file in the document folder (hidden, so never a page), and its size.
inline constexpr const char* kSendRecord = ".kqfexport-sent";
inline constexpr size_t kSendRecordSize = 4096;

enum class SendState {
  Sending,    // handed to the plug-in (command 600); the run ended before the result was known
  NoAnswer,   // the whole request went to the archive server, no valid answer came back
  Unknown,    // the plug-in failed and cannot tell whether the archive received the document
  NotMarked,  // the archive stored it; the link record or the mark on the KQF record failed
  NotMoved,   // archived and marked; the folder could not be moved to done/
};

struct SendRecord {
  SendState state = SendState::Sending;
  std::string pid, start, boot;  // the run that wrote it: process id, start time, boot id
  std::string time;              // when the document was handed over (local time)
  std::string server;            // DOCSERVER:DOCSERVERPORT as configured
  std::string archive, title;    // UTF-8
  std::vector<std::string> index;  // NAME=VALUE as sent, UTF-8
  size_t pages = 0;
  std::string docId;     // the archive's id, when it answered
  std::string problem;   // set when the file is there but cannot be read as a record
};

// A record for the document about to be sent, naming this run and the present time.
SendRecord NewSendRecord();

// Makes the records of `folders` ready: kSendRecordSize bytes saying "state=ready", created when
// missing (or when left unfinished), then synced to disk together (syncfs of their file system;
// each folder's own file system when they differ). One error per folder, empty when its record is
// ready; a folder that holds a record that is not ready gets an error too.
std::vector<std::string> PrepareSendRecords(const std::vector<std::filesystem::path>& folders);

// Writes the record over the ready one, in place, and syncs it (fdatasync), so that it survives a
// crash of the run or of the machine. A text too long for the block (it is kept short: long values
// are cut) replaces the file through a synced temporary file and rename. False with `error` when
// it cannot be written; before command 600 the document must not be sent then.
bool WriteSendRecord(const std::filesystem::path& folder, const SendRecord& record, std::string& error);

// What a folder holds: no record, a ready one (holds nothing back), or one that holds the document
// back (also one that cannot be read: `problem` says why).
enum class RecordFound { None, Ready, Held };
RecordFound FindSendRecord(const std::filesystem::path& folder, SendRecord& record);

// Writes the ready block over the record, in place and without a sync: for a document whose
// hand-over is settled (it is in done/, or stays with --keep). Lost in a crash, the record still
// holds the document back, which is the safe side.
bool ResetSendRecord(const std::filesystem::path& folder, std::string& error);

// Removes the record; true when none is left.
bool RemoveSendRecord(const std::filesystem::path& folder, std::string& error);

// True when the run that wrote the record is still running (same boot, same process id and start).
bool WrittenByLiveRun(const SendRecord& record);

// The short text of the output line of a document held back by its record.
std::string HeldBackSummary(const SendRecord& record);

// The whole message: what the record says, what to look for in the archive, what to do when the
// document is there, and how to release it when it is not. `folder` is the document's folder.
std::string HeldBackMessage(const std::filesystem::path& folder, const SendRecord& record);

// What to do about a document whose hand-over left a record now: where to look and how to release
// it (the advice part of HeldBackMessage).
std::string HeldBackAdvice(const std::filesystem::path& folder, const SendRecord& record);

// True when the batch folder's done/ exists (it is created when missing) and takes a folder: a
// hidden folder made in the batch folder is moved into done/ and removed again. False with
// `error` saying why not (a file named done, no right to write, a full or read-only file system,
// done/ on another file system).
bool DoneTakesFolders(const std::filesystem::path& batch, std::string& error);

}  // namespace kqfexport
