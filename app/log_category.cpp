/*
 * Defines the window's logging category, whose debug lines stay off until a logging rule enables
 * them.
 */
#include "app/log_category.h"

namespace tavri::app {

Q_LOGGING_CATEGORY(lcWindow, "tavri.window", QtInfoMsg)

}  // namespace tavri::app
