#pragma once
// The album store on disk:
//   <root>/kelpbox_data/<user>/{private,public}/<album>/{raw,thumb}/<file>
//   <root>/kelpbox_data/<user>/flist/{private,public}/<album>.txt
// and the one set of functions every command builds its paths with. A path
// is refused (-1), never cut, when a component breaks the name rule or the
// result exceeds its limit.

#include <cstddef>
#include <initializer_list>
#include <string>

namespace tavri::store {

// Longest path into the store, in bytes (fields are 256 bytes).
constexpr size_t kPathMax = 255;

constexpr const char* kDataFolderName = "kelpbox_data";

// The data folder of an album root: <root>/kelpbox_data.
std::string data_folder_of(const std::string& root);

// User names are used as folder names unchanged. Null gives "".
std::string user_key(const char* user);
std::string user_of_key(const char* key);
// "private" for exactly "private", "public" for everything else.
const char* access_folder(const char* access);
// True for a name whose extension (after the last '.', any case) is a video
// container phones record or export: mp4, mov, m4v, 3gp, mkv, avi, webm, flv.
bool is_video_name(const char* name);
// True for a file that has a playing time: a video (is_video_name), or mp3
// or m4a.
bool has_playing_time(const char* name);

// The one name rule for user names, owners, album names and file names, each
// used as a single path component: not null, not empty, not "." or "..", no
// '/' and no control character (bytes below 0x20, and 0x7f), so that no name
// can end or start a line of an answer or of the log. The request fields bound
// the lengths (user and album 127 bytes, file 255) and join_path the whole
// path. ',' '|' ':', spaces, non-ASCII letters and emoji are allowed and kept
// byte for byte: phones name albums freely ("Paris: Day 1", "Kids, 2024"). An
// answer whose format cannot carry such a name leaves that entry out; the name
// itself is never refused for it.
bool is_valid_name(const char* name);

// True when `text` holds no control character; for values such as "access"
// that an answer echoes but that need not obey the name rule. Null is false.
bool has_no_control(const char* text);

// Joins the components with "/" into `out` (cap bytes). The first component
// is taken as is (a root path); every later one must obey the name rule.
// Returns the length, or -1 when a later component breaks the rule or the
// result would be longer than `limit` bytes or not fit in `cap`.
int join_path(char* out, size_t cap, size_t limit, std::initializer_list<const char*> parts);

// <data>/<user>/<access dir>/<album>/<sub>/<name><suffix>, within kPathMax.
// `data` is the data folder (root + "/kelpbox_data"); `sub` is "raw" or "thumb",
// or null for the album folder itself (`name` must then be null too); `name` may
// be null for the sub folder itself; `suffix` may be null. Returns the length,
// or -1 (out empty) for a name that breaks the rule or a path that is too long.
int album_path(char* out, size_t cap, const char* data, const char* user, const char* access, const char* album,
               const char* sub, const char* name, const char* suffix);
// <data>/<user>/flist/<access dir>/<album>.txt, within 511 bytes.
int file_list_path(char* out, size_t cap, const char* data, const char* user, const char* access, const char* album);
// Thumbnail path of a received file: its folder's sibling "thumb" folder and
// the file name with ".jpg" appended (…/raw/a.jpg -> …/thumb/a.jpg.jpg).
// -1 when `raw_path` is not inside a "raw" folder or the result is too long.
int thumb_path_of(char* out, size_t cap, const char* raw_path);
// The folder a stored file is reached beneath: for a file of an album
// (<data>/<user>/<access dir>/<album>/<raw or thumb>/<name>) its data folder,
// the path minus its last five components, so that none of those is ever
// reached through a link ("/" for an absolute path of five or fewer); a
// shorter relative path, its own folder. Null gives ".".
std::string beneath_of(const char* stored_path);

}  // namespace tavri::store
