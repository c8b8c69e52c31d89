#pragma once
// Backups that never reached the history: a backup ends into the history when
// its phone has been quiet for a while, so a process killed during a backup
// (or a machine that lost its power) leaves that backup's files stored with
// their rows but no backup for them. Their rows tell what the backup held,
// and the next start ends it into the history from them.

#include <cstdint>
#include <vector>

#include "store/catalogue.h"

namespace tavri::store {

// The backups `rows` tell of: one per user (from_user), in user order, with
// first_ms and last_ms the user's first and last arrival, files the number of
// the user's rows, videos those whose name is a video (is_video_name), photos
// the rest, bytes the sum of their sizes and failed 0 (the rows do not know
// what failed). Rows without a user or an arrival are left out. All of a
// user's rows make one backup, however far apart they arrived: an upload of a
// long video keeps its backup going with no arrival for minutes, so the
// arrivals alone cannot tell where one backup ended and the next began.
std::vector<BackupRecord> backups_of_rows(const std::vector<CatalogueRow>& rows);

// Adds to the history of `cat` the backups whose rows arrived before
// `before_ms` and later than their user's newest backup in the history
// (backups_of_rows of Catalogue::rows_after_history), and waits until they
// are committed. A backup that ended into the history is never counted again,
// since its rows arrived at or before its last_ms; for the same reason a
// second call adds nothing. `before_ms` keeps out the rows of backups still
// under way in this process. The backups added go to *added when it is not
// null. 0, or -1 when the catalogue could not be read or written (logged).
// Any thread; meant for the start, before uploads are served.
int end_unrecorded_backups(Catalogue& cat, int64_t before_ms, std::vector<BackupRecord>* added);

}  // namespace tavri::store
