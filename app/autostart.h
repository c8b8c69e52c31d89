#pragma once
// Start at login through XDG autostart: the entry
// $XDG_CONFIG_HOME/autostart/tavri-assistant.desktop (default ~/.config)
// starts the program hidden in the tray (--minimized).

#include <QString>

namespace tavri::app {

// The entry's path.
QString autostart_path();
// True when the entry exists and is not switched off (Hidden=true).
bool autostart_enabled();
// Writes (atomically) or removes the entry. True on success; *error gets the
// reason otherwise.
bool autostart_set(bool enabled, QString* error);
// The text written: Exec names the program by name when the one found in PATH
// is this program, else by its absolute path.
QString autostart_entry();

}  // namespace tavri::app
