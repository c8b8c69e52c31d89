#pragma once
// Qt's own messages (a missing font, no system tray, a plugin that did not
// load) go to the program's one log, base::log, as the program's own lines do.

namespace tavri::host {

// Installs, once per program and before its threads start, a Qt message
// handler that hands each message Qt writes to base::log::write with its
// level and category: debug, info and warning as they are, critical and fatal
// as warnings (the error level is the server's fixed error line). Qt has
// already filtered the message by its own rules (QT_LOGGING_RULES), so
// base::log writes it unfiltered. A fatal message still ends the program, as
// Qt does after the handler returns.
void install_qt_log_handler();

}  // namespace tavri::host
