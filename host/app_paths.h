#pragma once
// Per-user folders through Qt's standard paths (QtCore only), shared by the
// desktop program and tavri-server. Both set the application name
// "tavri-assistant", so the data folder is $XDG_DATA_HOME/tavri-assistant.

#include <string>

namespace tavri::host {

// QStandardPaths::AppDataLocation as UTF-8; not created here.
std::string app_data_folder();
// app_data_folder() + "/" + name.
std::string app_data_path(const std::string& name);

// Makes app_data_folder() (and every folder above it) and makes it the
// process's working folder, so that nothing a peer names by a relative path
// ("hasfileabs" is answered relative to the working folder) is looked for
// anywhere else, such as the home folder a program was started in. 0, or -1
// with errno set (the working folder is then unchanged). Call once at start,
// from the main thread, after the application name is set and after relative
// paths of the command line have been made absolute.
int enter_app_data_folder();

}  // namespace tavri::host
