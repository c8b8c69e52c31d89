#pragma once
// Digests of stored files, taken in the background: one thread at idle I/O
// priority and the lowest CPU priority reads each stored file once after its
// upload and records its row in the catalogue, so that neither the connection
// that stored it nor any later "fi" has to read it again.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/catalogue.h"

namespace tavri::media {
class MediaTools;
}

namespace tavri::store {

class AlbumIndex;

// Puts the calling thread in the idle I/O class (ioprio_set) and at nice 19,
// so its reads wait while uploads and downloads use the disk. 0, or -1 when
// the system refused one of them (the other may have taken effect).
int lower_priority_of_this_thread();

// The digest of the regular file `path`, reached beneath its data folder
// (beneath_of in store/album_layout.h: no link on the way is followed), and
// its facts, read start to end. The facts are taken before and after the
// read; a file that changed meanwhile is refused, so a digest never belongs
// to other facts than the ones it is recorded with. `on_bytes` (may be null)
// hears each piece's length; `stop` (may be null) set ends the read early.
// 0, or -1 (missing, not a regular file, unreadable, changed, stopped).
int digest_stored_file(const std::string& path, FileFacts* facts, std::string* md5,
                       const std::function<void(int64_t)>& on_bytes = nullptr, const std::atomic<bool>* stop = nullptr);

// What an upload leaves for the digest thread.
struct DigestJob {
  std::string path;  // the stored file, <data folder>/owner/access/album/raw/name
  FileKey key;
  int64_t arrived_ms = 0;
  std::string from_user;
  std::string from_address;
};

class DigestWorker {
 public:
  // Starts the thread; its rows go to `catalogue`. A media file's playing
  // time is its record's in `index` when that belongs to the digested bytes'
  // size and modification time (the upload measured it), else measured with
  // `media`. `index` and `media` outlive the worker.
  DigestWorker(std::shared_ptr<Catalogue> catalogue, AlbumIndex& index, media::MediaTools& media);
  // Stops the thread after the file in hand; jobs still queued are dropped
  // (the start-up reconciliation digests those files at the next start).
  ~DigestWorker();
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;

  // Queues `job`; returns at once. Any thread.
  void add(DigestJob job);
  // Waits until the queue is empty and the file in hand done. Any thread.
  void wait_idle();
  // Digests recorded so far.
  int64_t recorded() const { return recorded_; }

 private:
  void loop();
  std::shared_ptr<Catalogue> catalogue_;
  AlbumIndex& index_;
  media::MediaTools& media_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<DigestJob> queue_;
  bool busy_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> recorded_{0};
  std::thread thread_;
};

}  // namespace tavri::store
