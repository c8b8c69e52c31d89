/*
 * Rebuilds backup records from the catalogue's own rows and commits them to its history.
 * end_unrecorded_backups fetches the rows that no recorded backup covers, has backups_of_rows
 * reduce them to one record per user, then adds the records and flushes the catalogue before it
 * reports them.
 */
#include "store/catalogue_history.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "store/album_layout.h"

namespace tavri::store {

std::vector<BackupRecord> backups_of_rows(const std::vector<CatalogueRow>& rows) {
  std::vector<const CatalogueRow*> sorted;
  for (const CatalogueRow& r : rows) {
    if (!r.from_user.empty() && r.arrived_ms > 0) sorted.push_back(&r);
  }
  // Sorting puts a user's rows side by side, so the loop below need only compare with the last
  // record. Arrival order does not matter: arrivals 300, 100 and 200 give first_ms 100 and last_ms
  // 300.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CatalogueRow* a, const CatalogueRow* b) { return a->from_user < b->from_user; });
  std::vector<BackupRecord> out;
  for (const CatalogueRow* r : sorted) {
    if (out.empty() || out.back().user != r->from_user) {
      BackupRecord b;
      b.user = r->from_user;
      b.first_ms = r->arrived_ms;
      b.last_ms = r->arrived_ms;
      out.push_back(b);
    }
    BackupRecord& b = out.back();
    b.first_ms = std::min(b.first_ms, r->arrived_ms);
    b.last_ms = std::max(b.last_ms, r->arrived_ms);
    b.files += 1;
    if (is_video_name(r->key.name.c_str())) {
      b.videos += 1;
    } else {
      b.photos += 1;
    }
    b.bytes += r->facts.size;
  }
  return out;
}

int end_unrecorded_backups(Catalogue& cat, int64_t before_ms, std::vector<BackupRecord>* added) {
  std::vector<CatalogueRow> rows;
  if (cat.rows_after_history(before_ms, &rows) != 0) {
    LOG_ERROR("catalogue: cannot read the files that arrived after the last backups");
    return -1;
  }
  const std::vector<BackupRecord> backups = backups_of_rows(rows);
  if (backups.empty()) return 0;
  for (const BackupRecord& b : backups) cat.add_backup(b);
  if (cat.flush() != 0) return -1;
  // Filled only after the flush succeeded, so a failed commit leaves *added as it was.
  if (added != nullptr) added->insert(added->end(), backups.begin(), backups.end());
  return 0;
}

}  // namespace tavri::store
