#pragma once
// The uploads in progress right now, over every connection: who is sending
// which file. Fed by the protocol's upload begin and end events; read by the
// desktop program before it quits. Any thread.

#include <string>
#include <vector>

struct UploadInProgress {
  int conn;          // the connection it arrives on (unique while it is open)
  std::string user;  // the phone's user name
  std::string file;  // the file name
};

// Records the start and the end of the upload on connection `conn` (a
// connection carries one upload at a time). An end without a matching begin
// is ignored.
void upload_activity_begin(int conn, const char* user, const char* file);
void upload_activity_end(int conn);

// The uploads in progress, oldest first.
std::vector<UploadInProgress> uploads_in_progress();
