/*
 * Turns each Qt message into a base::log line: hand_to_log is registered as Qt's handler and picks
 * the level through level_of.
 */
#include "host/log_sink.h"

#include <QString>
#include <QtGlobal>

#include "base/log.h"

namespace tavri::host {

namespace {

base::log::Level level_of(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return base::log::Level::kDebug;
    case QtInfoMsg:
      return base::log::Level::kInfo;
    case QtWarningMsg:
    case QtCriticalMsg:
    case QtFatalMsg:
      break;
  }
  return base::log::Level::kWarning;
}

void hand_to_log(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Qt may leave the category null, and "default" then takes its place.
  base::log::write(level_of(type), context.category ? context.category : "default", message.toStdString());
}

}  // namespace

void install_qt_log_handler() { qInstallMessageHandler(hand_to_log); }

}  // namespace tavri::host
