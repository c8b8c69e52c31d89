#pragma once
// The six handlers installed in every connection's callback table.

#include "protocol/tcontext.h"

void cb_add_user(const char* user);
void cb_put_start(const char* user);
void cb_put_stop(const char* user);
void cb_put_file_finish(const char* user, const char* path);
void cb_mkdir(const char* user, const char* dir);
int cb_gen_thumb(const char* src, const char* dst);
// Upload activity and wrong tokens: kept in the list of uploads in progress
// (host/upload_activity.h) and forwarded to ServerProxy.
void cb_put_begin(int conn, const char* user, const char* access, const char* album, const char* name, int64_t length);
void cb_put_progress(int conn, int64_t written, int64_t length);
void cb_put_end(int conn, const char* user, const char* access, const char* album, const char* name, int64_t written,
                int result);
void cb_bad_token(uint32_t peer_ip);

// The table in the order add user, put start, put stop, put file finish,
// make folder, make thumbnail, upload begin, upload end, then the upload
// activity and wrong-token ones.
tcallbacks server_callbacks();
