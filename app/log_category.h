#pragma once
// The debug lines of the window, for a person who asks:
// QT_LOGGING_RULES="tavri.window.debug=true" (off by default).

#include "base/log.h"

namespace tavri::app {

inline constexpr base::log::Category lcWindow{"tavri.window"};

}  // namespace tavri::app
