#pragma once
// The debug lines of the window, for a person who asks:
// QT_LOGGING_RULES="tavri.window.debug=true" (off by default).

#include <QLoggingCategory>

namespace tavri::app {

Q_DECLARE_LOGGING_CATEGORY(lcWindow)

}  // namespace tavri::app
