#pragma once
// The catalogue's copy and what is saved of a broken catalogue: a consistent
// copy written beside it (SQLite's online backup, from a connection of its
// own, so the writer never waits), the copy put back in place of a broken
// file, and what can still be read of the broken file carried into the one
// that replaces it. Used by Catalogue::open and Catalogue::write_copy only.

#include <cstdint>
#include <string>

struct sqlite3;

namespace tavri::store::rescue {

// Writes what `from` (an open connection; a read transaction of its own is
// taken, no write waits for it) holds to `to`: to a temporary beside `to`
// first, in rollback-journal mode (one self-contained file, no -wal), made
// durable (fsync of the file and of its folder) and renamed over `to`. 0, or
// -1 (logged) when it could not be written; `to` is then as it was. Any
// thread; one call per connection at a time.
int copy_database(sqlite3* from, const std::string& to);

// Puts the copy `copy` in place as `path`, when it answers "ok" to PRAGMA
// quick_check: its bytes go to a temporary beside `path`, made durable and
// renamed to `path` (which must not exist). 0; -1 when there is no copy or
// it is unusable (nothing made; logged when it is there but unusable).
int put_back_copy(const std::string& copy, const std::string& path);

// What carry_over found readable in a broken catalogue and took over.
struct CarryOver {
  int backups = 0;       // backups added to the history
  int checks = 0;        // checks added (or a round under way ended, as the broken file had it)
  int rows = 0;          // rows the new file had not: taken whole, digest and marks included
  int damage_marks = 0;  // damage marks set on rows the new file had whole
};

// Reads the broken catalogue `broken` (read-only; every table row by row, in
// key order and then back from its end, so that what lies after an
// unreadable part is found too; a row whose values make no sense is left
// out) and carries into `into` (a usable catalogue, before anything else
// writes to it), in one transaction:
//  - the backups and checks `into` lacks;
//  - the rows of files `into` has no row for, whole;
//  - onto a row `into` has, the broken row's damage mark; when the broken
//    row is damaged and knows other facts than `into`'s, and was checked
//    since, it replaces that row: the damage is of a version the new file
//    never saw, and the reconciliation would take the damaged bytes as an
//    edit. Otherwise the digests of `into` stay.
// A row keeps its data folder: into's folder of the same data folder
// (registered when missing); rows of a file that names no folders (an older
// version) go to `current_folder`. Never changes `broken`.
CarryOver carry_over(const std::string& broken, sqlite3* into, int64_t current_folder);

}  // namespace tavri::store::rescue
