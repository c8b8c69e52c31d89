#pragma once
// How an upload ended: what the connection events report and the programs
// show. Small on purpose, so that the programs can include it without the
// connection record.

namespace tavri::proto {

enum class UploadResult : int {
  kStored = 0,       // complete, durable and indexed
  kDiskFull = 1,     // the file system refused the bytes for lack of space or size (ENOSPC, EFBIG, EDQUOT)
  kWriteFailed = 2,  // any other failure to store it (write, fsync, rename)
  kBrokenOff = 3,    // the connection ended before the announced length arrived
};

}  // namespace tavri::proto
