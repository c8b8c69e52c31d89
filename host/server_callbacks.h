#pragma once
// The six handlers installed in every connection's callback table.

#include "protocol/tcontext.h"

void cb_add_user(const char* user);
void cb_put_start(const char* user);
void cb_put_stop(const char* user);
void cb_put_file_finish(const char* user, const char* path);
void cb_mkdir(const char* user, const char* dir);
int cb_gen_thumb(const char* src, const char* dst);
// Keep the list of uploads in progress (host/upload_activity.h).
void cb_upload_begin(const char* user, const char* path);
void cb_upload_end(const char* user, const char* path, int stored);

// The table in the order add user, put start, put stop, put file finish,
// make folder, make thumbnail, upload begin, upload end.
tcallbacks server_callbacks();
