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
}  // namespace tavri::host
