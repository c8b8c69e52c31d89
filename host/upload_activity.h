#pragma once
// The uploads in progress right now, over every connection: who is sending
// which file. Fed by the protocol's upload begin and end events; read by the
// desktop program before it quits. Any thread.

#include <string>
#include <vector>

struct UploadInProgress {
  std::string user;  // the phone's user name
  std::string file;  // the file name (last part of the final path)
  std::string path;  // the final <album>/raw/NAME path
};

// Records the start and the end of one upload. An end without a matching
// begin is ignored; two uploads of the same path count twice.
void upload_activity_begin(const char* user, const char* path);
void upload_activity_end(const char* user, const char* path);

// The uploads in progress, oldest first.
std::vector<UploadInProgress> uploads_in_progress();
