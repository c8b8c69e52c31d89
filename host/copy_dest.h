#pragma once
// The identity of the second copy's destination. DEST carries the library's
// marker, DEST/.tavri-copy/library.json holding {"library":"<id>"}, written
// after the first verified copy, and the catalogue's last good copy beside it
// (DEST/.tavri-copy/catalogue.sqlite), written after every verified copy. A
// DEST this library has marked before (Config::copy_marked) that now shows
// no marker is a disk that is not mounted or a folder that was emptied: no
// copy runs there, so nothing is written below a mount point. A DEST with
// another library's marker is refused too. A folder DEST is read and
// written directly; REMOTE:PATH through rclone (cat, rcat, copyto), with the
// user's rclone configuration.
//
// The free functions block while rclone runs (a few seconds at most for a
// marker, longer for the catalogue's copy to a slow remote); any thread.
// DestKeeper lives on the user-interface thread.

#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "host/second_copy.h"

namespace tavri::store {
class Catalogue;
}

namespace tavri::host {

class Config;

// ".tavri-copy": our own folder at DEST. Below a user key only "private" and
// "public" exist, so nothing of a library's files is ever there.
extern const char kDestOwnFolder[];

// DEST/.tavri-copy/library.json and DEST/.tavri-copy/catalogue.sqlite
// (dest_join: "nas:p" -> "nas:p/.tavri-copy/library.json").
QString dest_marker_path(const QString& dest);
QString dest_catalogue_path(const QString& dest);

struct DestIdentity {
  enum class State {
    kOurs,          // the marker names this library
    kUnmarked,      // no marker, and this library has not marked DEST: a first copy
    kMissing,       // no marker (or no DEST at all) where this library marked one
    kOtherLibrary,  // the marker names another library (`library`) or cannot be read
    kUnreachable,   // rclone could not read DEST (`detail` says why)
  };
  State state = State::kUnreachable;
  std::string library;  // the marker's id, when it has one
  QString detail;       // rclone's message, without credentials
};

// What DEST holds against the library `library_id`; `marked_before` tells
// whether this library has written its marker there. Reads only.
DestIdentity look_at_dest(const QString& dest, const std::string& library_id, bool marked_before);

// Why a copy to `dest` may not run, for the log and the window: "The second
// copy at /media/backup is not there (is the disk connected?)", "The second
// copy at nas:photos belongs to another library (…)"; empty for kOurs and
// kUnmarked, and for kUnreachable (the copy itself then reports it).
QString dest_refusal_text(const DestIdentity& identity, const QString& dest);

// Writes the marker of `library_id` at `dest` (unless `marker` is false) and,
// when `catalogue_file` is not empty, that file as DEST's catalogue copy,
// each through a temporary that takes its place. 0, or -1 with the reason in
// *error (what was written before stays).
int write_dest_identity(const QString& dest, const std::string& library_id, bool marker,
                        const std::string& catalogue_file, QString* error);

// The check SecondCopy makes at the start of every run and the marks it
// leaves after every verified one.
class DestKeeper : public DestGate {
 public:
  // `config` (not owned, outlives this) names the library and records the
  // marked destinations; `catalogue` answers the library's open catalogue
  // (null: none is open, then no catalogue copy is written).
  DestKeeper(Config& config, std::function<std::shared_ptr<store::Catalogue>()> catalogue);

  // DestGate: false, with the failure and its plain text, when `dest` is
  // refused (look_at_dest), and when a DEST this library marked cannot be
  // read (the failure rclone's message names, kUnreachable by default).
  bool admit(const QString& dest, CopyFailure* failure, QString* text) override;
  // DestGate: after a verified copy to `dest`: the marker written where
  // there is none yet (and recorded in cfg.txt), the catalogue's copy put
  // at DEST. A failure is logged; the copy stays verified.
  void verified(const QString& dest) override;

 private:
  Config& config_;
  std::function<std::shared_ptr<store::Catalogue>()> catalogue_;
};

}  // namespace tavri::host
