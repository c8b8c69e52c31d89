#pragma once
// The marker that says which library a data folder belongs to: the file
// <data folder>/.tavri-library, holding {"library":"<id>"} with the library's
// id of 32 lower-case hexadecimal digits. Its name starts with '.', so no
// listing, scan or walk of the store ever shows it. Any thread.

#include <string>

namespace tavri::store {

// ".tavri-library".
extern const char kLibraryMarkerName[];

// <data_dir>/.tavri-library.
std::string library_marker_path(const std::string& data_dir);

// True when `id` is 32 lower-case hexadecimal digits.
bool valid_library_id(const std::string& id);

// A new random id drawn from the operating system's random source
// (getrandom). Empty when no random bytes can be had.
std::string new_library_id();

enum class MarkerRead {
  kFound,    // *id holds the marker's id
  kMissing,  // no marker file (or no data folder at all)
  kGarbled,  // a file is there but holds no valid id
};
// Reads the marker of the data folder `data_dir`. Never writes.
MarkerRead read_library_marker(const std::string& data_dir, std::string* id);

// Writes the marker of `id` into the existing data folder `data_dir`
// atomically (temporary file, fsync, rename, fsync of the folder); never
// makes the folder. 0, or -1 with errno set (the old marker then stays).
int write_library_marker(const std::string& data_dir, const std::string& id);

}  // namespace tavri::store
