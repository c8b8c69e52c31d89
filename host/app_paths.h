#pragma once
// Per-user folders through Qt's standard paths (QtCore only), shared by the
// desktop program and tavri-server. Both set the application name
// "tavri-assistant", so the data folder is $XDG_DATA_HOME/tavri-assistant.

#include <string>
#include <vector>

// QStandardPaths::AppDataLocation as UTF-8; not created here.
std::string get_appdata_dir();
// get_appdata_dir() + "/" + name.
std::string get_appdata_dir_with(const std::string& name);
// QStandardPaths::TempLocation as UTF-8.
std::string get_tmp_dir();
// Creates `path` and its missing parents (QDir::mkpath) when absent.
void mkdir_p(const std::string& path);
// Names of the sub-folders of `path` (entry type folder, not following links,
// names not starting with '.'), in system order; empty when unreadable.
std::vector<std::string> list_dir(const std::string& path);
