#pragma once
// Moving the library to a new album root: the data folder <from>/kelpbox_data
// goes to <to>/kelpbox_data, and the catalogue's rows go with its files.
//
// On one file system the data folder is renamed as a whole (rename(2), then
// fsync of both parents) and the catalogue file is renamed with it. Across
// file systems, or into a data folder that already holds files, every file is
// moved on its own: renamed when it can be, else copied to a hidden
// ".move-XXXXXX" beside its destination, fsynced, read back and compared
// (MD5) with the source, renamed into place, and only then is the source
// removed; the rows of the moved files are then copied into the new root's
// catalogue, so that nothing is digested again. No file is ever replaced: a
// different file of the same name at the destination keeps the source where
// it is (reported).
//
// Across file systems the photos and videos (and whatever else is no
// thumbnail or file list) go first, and only when the new file system has
// room for them (check_room); thumbnails and file lists follow while room
// remains, else they are left out and made again from the moved files.
//
// A move is written down in a journal in the application data folder before
// it begins and removed when it is done, so a move cut short (the program
// killed, the computer off) is continued by the next run of the same move,
// which finds every file either at its source, at its destination, or
// (between the rename and the source's removal) at both with equal bytes.
// Whether it ends, fails or is cut short, the catalogue rows of the files
// that moved are handed to the new root's catalogue and taken out of the old
// one, so every file is known in exactly one place and none is reported as
// removed.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavri::host {

class Session;

// The regular files below a data folder and their bytes (links not followed).
struct LibrarySize {
  int64_t files = 0;  // every regular file
  int64_t bytes = 0;
  int64_t media_files = 0;  // photos and videos: the files of the albums' raw folders
  int64_t media_bytes = 0;
  int64_t rebuilt_files = 0;  // thumbnails and file lists, made again when lost
  int64_t rebuilt_bytes = 0;
};
// Walks `data_dir`; all zero when it is missing. Any thread.
LibrarySize measure_library(const std::string& data_dir);

// Whether the file system of `to_root` has room for the library of
// `from_root`: the bytes of every file but thumbnails and file lists (at
// least the photos and videos), plus a margin of 1% of them and 16 MiB, must
// be free (statvfs f_bavail) there. Always 0 when both data folders are on
// one file system (the files are renamed). 0, or -1 with *why "The new folder
// has room for 3.1 MB; the albums need 47 MB" (the free space and the bytes
// without the margin, in the units of host::format_size).
int check_room(const std::string& from_root, const std::string& to_root, std::string* why);

struct MoveProgress {
  int64_t files_done = 0;  // moved (or found moved) so far
  int64_t files_total = 0;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  std::string current;       // the file being moved, relative to the data folder
  int64_t current_done = 0;  // its bytes copied so far
  int64_t current_size = 0;
};
// Called on the moving thread after each file and, within a large file, after
// each few megabytes. False asks the move to stop: the file in hand is
// abandoned (its temporary removed, its source kept) and the move returns
// kCancelled.
using MoveProgressFn = std::function<bool(const MoveProgress&)>;

struct MoveReport {
  enum class Outcome {
    kDone,       // every file is at the destination; the journal is removed
    kCancelled,  // stopped by the progress function; the journal says so
    kFailed,     // a step failed (see `error`); what was moved stays moved
  };
  Outcome outcome = Outcome::kFailed;
  bool renamed = false;  // the data folder was renamed as a whole
  int64_t files_moved = 0;
  int64_t bytes_moved = 0;
  int64_t digests_taken = 0;   // sources whose digest had to be computed (no matching catalogue row)
  int64_t rows_carried = 0;    // catalogue rows now in the new root's catalogue
  int64_t rows_forgotten = 0;  // rows taken out of the old root's catalogue (their files moved)
  // Thumbnails and file lists not moved for want of room: made again from
  // the moved files when asked for.
  int64_t rebuilt_left_out = 0;
  // Files left at the source (relative paths): a different file of that name
  // is at the destination, a link, or a file whose copy could not be made.
  std::vector<std::string> left;
  std::string error;  // the first failure, for the person; empty when none
};

// What the journal records.
struct MoveJournal {
  std::string from_root;
  std::string to_root;
  bool whole_rename = false;  // the data folder was (or is being) renamed as a whole
  bool cancelled = false;     // stopped by the person; not continued by itself at start
  bool failed = false;        // the last run failed (`error`); not continued by itself at start
  bool offered = false;       // the person was offered to finish it, move back or leave it
  std::string error;          // the last run's failure, for the person
  int64_t started_ms = 0;
};
// <application data folder>/library-move.json.
std::string move_journal_path();
// True when a journal is there and readable.
bool read_move_journal(MoveJournal* journal);
// Replaces the journal atomically. 0, or -1 (the old one stays).
int write_move_journal(const MoveJournal& journal);

// Refuses what cannot be a move: the same root, or one data folder inside the
// other. 0, or -1 with the reason in *why.
int check_move(const std::string& from_root, const std::string& to_root, std::string* why);

// Moves the library of `from_root` to `to_root` (both absolute) and carries
// the catalogue (host/catalogue_service.h: catalogue_path). Continues the
// journal's move when it is the same one, otherwise writes a new journal.
// Refuses (kFailed, check_room's text in `error`) before a byte moves when
// the new file system has too little room; a journal of this move is then
// marked failed, and none is written for a new one. A run that fails midway
// marks its journal failed, with the error.
// Nothing may write either data folder or either catalogue meanwhile: the
// caller holds uploads and has stopped the catalogue (ServedLibraryMove does
// both). Only one move runs at a time (a lock file beside the journal;
// kFailed when another process holds it). Any one thread.
MoveReport move_library(const std::string& from_root, const std::string& to_root, const MoveProgressFn& progress);

// A move of the library the server is serving, in three steps so that a
// desktop can run the middle one on a thread of its own while the window
// shows progress:
//   begin()  holds new uploads (Listener::set_held), ends the open
//            connections and waits for them, for the uploads they handed over
//            and for the thumbnail worker, then stops the catalogue;
//   run()    move_library;
//   finish() makes `to_root` the album root unless the move failed
//            (Session::change_root, cfg.txt saved, the new root scanned),
//            starts its catalogue when the server runs, and lets uploads in
//            again. A failed move keeps the old root (its catalogue started
//            again) and its journal, so the next try continues it.
// finish() on the user-interface thread; begin() and run() on any one
// thread before it, while nothing else starts or stops the services.
class ServedLibraryMove {
 public:
  // `session` serves the library and outlives this object.
  ServedLibraryMove(Session& session, std::string from_root, std::string to_root);
  void begin();
  MoveReport run(const MoveProgressFn& progress);
  // True when the album root is now `to_root`.
  bool finish(const MoveReport& report);

 private:
  Session& session_;
  std::string from_;
  std::string to_;
  bool began_ = false;
};

// At start-up, before anything is served: continues a move the journal
// names, unless the person stopped it (cancelled) or its last run failed;
// such a move is logged with the options of tavri-server that settle it.
// `progress` may be null (progress is then logged every few seconds).
// Nothing when there is no journal. UI thread.
void continue_pending_move(Session& session, const MoveProgressFn& progress);
// True when a journal names a move that is to be continued at start by
// itself: neither cancelled nor failed.
bool move_pending_at_start();
// True when a journal names a move that waits for the person (cancelled or
// failed) and has not been offered yet; the journal into *journal.
bool move_to_offer(MoveJournal* journal);

// What the person decides for a move that waits.
enum class PendingChoice {
  kFinish,    // move the rest to the new root, which becomes the album root
  kMoveBack,  // move what was moved back to the old root (the same verified
              // copy), which becomes the album root
  kLeave,     // end the journal; both folders keep their files
};
// The move kFinish or kMoveBack runs: from_root and to_root of the journal,
// swapped for kMoveBack.
void pending_move_roots(const MoveJournal& journal, PendingChoice choice, std::string* from_root, std::string* to_root);
// Settles the journal's move as `choice` says, with uploads held meanwhile
// (ServedLibraryMove); kLeave only removes the journal. Nothing when there
// is no journal. The report of the move (kDone for kLeave). UI thread, or
// before the services start.
MoveReport settle_pending_move(Session& session, PendingChoice choice, const MoveProgressFn& progress);
// Removes the journal: the move it names is no longer to be continued.
void end_pending_move();
// A root the person chose (settings panel, tavri-server --root) in place of
// `old_root`: a journal of a move to neither of them is ended, since its
// new folder is no longer wanted.
void root_chosen(const std::string& old_root, const std::string& new_root);

}  // namespace tavri::host
