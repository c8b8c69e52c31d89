#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QIcon>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "app/desktop_helpers.h"
#include "app/desktop_session.h"
#include "app/mainwindow.h"
#include "app/single_instance.h"
#include "app/translation.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/net.h"
#include "base/thread.h"
#include "host/app_paths.h"
#include "host/log_sink.h"
#include "host/session.h"
#include "host/test_knobs.h"

using namespace tavri;
using namespace tavri::app;

namespace {

// Reads the command line with a QCoreApplication, before any window system is
// touched, so --help and --version answer without a display. -1 when the
// program should go on and open its window, else the exit status.
int handle_command_line(int argc, char* argv[], bool* minimized) {
  QCoreApplication core(argc, argv);
  QCoreApplication::setApplicationName("tavri-assistant");
  QCoreApplication::setApplicationVersion(TAVRI_VERSION);
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Tavri Assistant: receives photos and videos from paired phones on the local network,\n"
      "stores them under the album root and shows the albums and the pairing code in a window.");
  QCommandLineOption help = parser.addHelpOption();
  QCommandLineOption version = parser.addVersionOption();
  QCommandLineOption minimized_opt("minimized",
                                   "Start in the background: hidden in the system tray (minimised where there is "
                                   "no tray). The start-at-login entry uses it. A copy already running is brought "
                                   "to the front instead.");
  parser.addOption(minimized_opt);
  // Qt's own options (-platform, -style, ...) are read by QApplication.
  parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
  if (!parser.parse(QCoreApplication::arguments())) {
    // Unknown options may be Qt's (-platform offscreen, -style ...): only
    // --help and --version are ours to answer here.
    if (parser.isSet(help) || parser.isSet(version)) {
      base::log::warning("tavri-assistant: %s", qPrintable(parser.errorText()));
      return 1;
    }
    *minimized = parser.isSet(minimized_opt);
    return -1;
  }
  *minimized = parser.isSet(minimized_opt);
  if (parser.isSet(help)) {
    base::log::out("%s", qPrintable(parser.helpText()));
    return 0;
  }
  if (parser.isSet(version)) {
    base::log::out("tavri-assistant %s\n", TAVRI_VERSION);
    return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  const char* rules = std::getenv("QT_LOGGING_RULES");
  base::log::set_rules(rules ? rules : "");
  host::install_qt_log_handler();
  bool minimized = false;
  int early = handle_command_line(argc, argv, &minimized);
  if (early >= 0) return early;

  QApplication app(argc, argv);
  QCoreApplication::setApplicationName("tavri-assistant");
  QGuiApplication::setDesktopFileName("tavri-assistant");
  init_resources();
  QApplication::setWindowIcon(QIcon(":/res/image/Icon-512.png"));
  QApplication::setFont(global_font());
  install_translation(app);

  // A second start brings the first one's window forward and ends.
  SingleInstance instance;
  if (!instance.claim()) {
    if (!instance.notified()) base::log::warning("tavri-assistant: another copy is running but did not answer");
    return 0;
  }
  // What a phone names by a relative path is looked for in our own folder.
  // Where that folder cannot be entered, the root folder stands in (nothing
  // of a user's files is found there), and the token step that follows
  // reports the unusable folder as it always does.
  if (host::enter_app_data_folder() != 0) {
    base::log::warning("tavri-assistant: cannot enter the data folder %s: %s", host::app_data_folder().c_str(),
                       std::strerror(errno));
    if (::chdir("/") != 0) return 1;
  }

  host::SessionOptions options;
  std::string knob_error;
  if (host::TestKnobs::from_environment(&options.knobs, &knob_error) != 0) {
    base::log::warning("tavri-assistant: %s", knob_error.c_str());
    return 1;
  }
  // The window continues a move cut short in a window of its own, and tries
  // the start again from a timer while there is no network.
  options.continue_move = false;
  options.keep_waiting_for_network = [] { return false; };
  options.message_hook = [](const std::string& text) { message_box("%s", text.c_str()); };

  int result = 0;
  {
    host::Session session(std::move(options));
    MainWindow window(session);
    QObject::connect(&instance, &SingleInstance::activationRequested, window.session(), &DesktopSession::showWindow);
    window.session()->showInitially(minimized);
    result = app.exec();
  }
  return result;
}
