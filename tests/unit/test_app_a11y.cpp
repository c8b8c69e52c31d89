// The desktop program as a screen reader meets it: under Xvfb with openbox,
// a private session bus and the AT-SPI bus it activates, the program's
// accessible tree is read over AT-SPI (org.a11y.atspi.Accessible) and every
// control of the window must carry a name and a description: the QR button
// over the first tab, the tabs (the QR one too), the album tree with its
// named columns, the photo grid, the progress bar, the problems button and
// every control of the settings page.
// Skipped where Xvfb, openbox, dbus-daemon, the AT-SPI bus launcher or
// network namespaces are missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QString>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/x_session.h"

namespace {

// One accessible object: the bus name of its program and its object path.
struct AtspiRef {
  QString service;
  QDBusObjectPath path;
};

}  // namespace

Q_DECLARE_METATYPE(AtspiRef)

QDBusArgument& operator<<(QDBusArgument& arg, const AtspiRef& r) {
  arg.beginStructure();
  arg << r.service << r.path;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, AtspiRef& r) {
  arg.beginStructure();
  arg >> r.service >> r.path;
  arg.endStructure();
  return arg;
}

namespace {

std::string app_bin() {
#ifdef TAVRI_ASSISTANT_BIN
  return TAVRI_ASSISTANT_BIN;
#else
  return std::string();
#endif
}

const char* const kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

struct Node {
  std::string role, name, description;
  int depth = 0;
};

class AppA11y : public ::testing::Test {
 protected:
  void SetUp() override {
    if (app_bin().empty()) GTEST_SKIP() << "tavri-assistant was not built";
    if (!x_have_programs({"Xvfb", "openbox", "dbus-daemon", "unshare", "ip"}) || access(kBusLauncher, X_OK) != 0)
      GTEST_SKIP() << "Xvfb, openbox, dbus-daemon or the AT-SPI bus launcher (at-spi2-core) is missing";
    int st = 0;
    x_run({"unshare", "-n", "true"}, {}, 10000, &st);
    if (st != 0) GTEST_SKIP() << "no network namespaces here";
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char arg0[] = "test_app_a11y";
      static char* argv[] = {arg0, nullptr};
      new QCoreApplication(argc, argv);
    }
    qDBusRegisterMetaType<AtspiRef>();
    qDBusRegisterMetaType<QList<AtspiRef>>();
    dir_ = std::make_unique<TempDir>("tavri-app-a11y");
    base_ = dir_->path;
    for (const char* sub : {"/home", "/data", "/config", "/run", "/tmp"}) ::mkdir((base_ + sub).c_str(), 0700);
    ASSERT_TRUE(x_.start(base_, /*window_manager=*/true, /*tray=*/false)) << x_.error();
    bus_ = "unix:path=" + base_ + "/bus";
    bus_pid_ = x_spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_},
                       {{"XDG_RUNTIME_DIR", base_ + "/run"}, {"DISPLAY", x_.display()}}, base_ + "/bus.log");
    ASSERT_GT(bus_pid_, 0);
    for (int i = 0; i < 100 && access((base_ + "/bus").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(access((base_ + "/bus").c_str(), F_OK), 0) << tserver_read_file(base_ + "/bus.log");
  }
  void TearDown() override {
    if (app_pid_ > 0) x_stop(app_pid_);
    if (bus_pid_ > 0) x_stop(bus_pid_);
    QDBusConnection::disconnectFromBus("a11y-session");
    QDBusConnection::disconnectFromBus("a11y");
  }

  pid_t StartApp(const std::string& log) {
    XEnv env = x_.env();
    env.insert(env.end(), {{"HOME", base_ + "/home"},
                           {"XDG_DATA_HOME", base_ + "/data"},
                           {"XDG_CONFIG_HOME", base_ + "/config"},
                           {"XDG_RUNTIME_DIR", base_ + "/run"},
                           {"TMPDIR", base_ + "/tmp"},
                           {"LANG", "en_US.UTF-8"},
                           {"LC_ALL", "en_US.UTF-8"},
                           {"QT_QPA_PLATFORM", "xcb"},
                           {"QT_XCB_GL_INTEGRATION", "none"},
                           {"QT_ACCESSIBILITY", "1"},
                           {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                           {"DBUS_SESSION_BUS_ADDRESS", bus_}});
    return x_spawn({"unshare", "-n", "--", "sh", "-c", "ip link set lo up; exec \"$0\" \"$@\"", app_bin()}, env, log);
  }

  // The AT-SPI bus the session bus's launcher runs; empty when none came up.
  QDBusConnection A11yBus() {
    QDBusConnection session = QDBusConnection::connectToBus(QString::fromStdString(bus_), "a11y-session");
    QString address;
    for (int i = 0; i < 100 && address.isEmpty(); ++i) {
      QDBusInterface bus("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", session);
      QDBusReply<QString> reply = bus.call("GetAddress");
      if (reply.isValid()) address = reply.value();
      if (address.isEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return QDBusConnection::connectToBus(address, "a11y");
  }

  static QString Property(const QDBusConnection& bus, const AtspiRef& r, const char* name) {
    QDBusMessage m = QDBusMessage::createMethodCall(r.service, r.path.path(), "org.freedesktop.DBus.Properties", "Get");
    m << QString("org.a11y.atspi.Accessible") << QString(name);
    QDBusMessage reply = bus.call(m, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return QString();
    return reply.arguments().front().value<QDBusVariant>().variant().toString();
  }
  static QList<AtspiRef> Children(const QDBusConnection& bus, const AtspiRef& r) {
    QDBusMessage m =
        QDBusMessage::createMethodCall(r.service, r.path.path(), "org.a11y.atspi.Accessible", "GetChildren");
    QDBusMessage reply = bus.call(m, QDBus::Block, 5000);
    QList<AtspiRef> out;
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
      reply.arguments().front().value<QDBusArgument>() >> out;
    return out;
  }
  static QString RoleName(const QDBusConnection& bus, const AtspiRef& r) {
    QDBusMessage m =
        QDBusMessage::createMethodCall(r.service, r.path.path(), "org.a11y.atspi.Accessible", "GetRoleName");
    QDBusMessage reply = bus.call(m, QDBus::Block, 5000);
    return reply.arguments().isEmpty() ? QString() : reply.arguments().front().toString();
  }
  static QString ColumnDescription(const QDBusConnection& bus, const AtspiRef& r, int column) {
    QDBusMessage m =
        QDBusMessage::createMethodCall(r.service, r.path.path(), "org.a11y.atspi.Table", "GetColumnDescription");
    m << column;
    QDBusMessage reply = bus.call(m, QDBus::Block, 5000);
    return reply.arguments().isEmpty() ? QString() : reply.arguments().front().toString();
  }

  // The program's accessible tree, depth first, at most `limit` objects; the
  // children of lists and tables (their cells) are left out but for the first.
  std::vector<std::pair<Node, AtspiRef>> Walk(const QDBusConnection& bus, const AtspiRef& top, size_t limit = 600) {
    std::vector<std::pair<Node, AtspiRef>> out;
    std::function<void(const AtspiRef&, int)> visit = [&](const AtspiRef& r, int depth) {
      if (out.size() >= limit || depth > 25) return;
      Node n;
      n.role = RoleName(bus, r).toStdString();
      n.name = Property(bus, r, "Name").toStdString();
      n.description = Property(bus, r, "Description").toStdString();
      n.depth = depth;
      out.emplace_back(n, r);
      const bool cells = n.role == "tree table" || n.role == "table" || n.role == "list" || n.role == "tree";
      int shown = 0;
      for (const AtspiRef& c : Children(bus, r)) {
        if (cells && shown++ >= 4) break;
        visit(c, depth + 1);
      }
    };
    visit(top, 0);
    return out;
  }

  // The accessible root of the program named `name`, once it has registered.
  bool FindApp(const QDBusConnection& bus, const QString& name, AtspiRef* app, int seconds = 90) {
    const AtspiRef root{"org.a11y.atspi.Registry", QDBusObjectPath("/org/a11y/atspi/accessible/root")};
    for (int i = 0; i < seconds * 5; ++i) {
      for (const AtspiRef& c : Children(bus, root)) {
        if (Property(bus, c, "Name") == name) {
          *app = c;
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  std::unique_ptr<TempDir> dir_;
  std::string base_, bus_;
  XSession x_;
  pid_t bus_pid_ = -1, app_pid_ = -1;
};

}  // namespace

TEST_F(AppA11y, EveryControlHasANameOverAtSpi) {
  // One album with one file, so that the tree and the grid have rows.
  const std::string root = base_ + "/albums";
  const std::string album = root + "/kelpbox_data/alice/private/Garden/raw";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(album)));
  {
    QFile f(QString::fromStdString(album + "/rose.jpg"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(base_ + "/data/tavri-assistant")));
  {
    QFile cfg(QString::fromStdString(base_ + "/data/tavri-assistant/cfg.txt"));
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
    cfg.write(QByteArray::fromStdString("{\"root\":\"" + root + "\"}"));
  }
  const std::string log = base_ + "/app.log";
  app_pid_ = StartApp(log);
  ASSERT_GT(app_pid_, 0);
  QDBusConnection bus = A11yBus();
  ASSERT_TRUE(bus.isConnected()) << "no AT-SPI bus: " << tserver_read_file(base_ + "/bus.log");
  AtspiRef app;
  if (!FindApp(bus, "tavri-assistant", &app)) {
    std::string seen;
    const AtspiRef registry{"org.a11y.atspi.Registry", QDBusObjectPath("/org/a11y/atspi/accessible/root")};
    for (const AtspiRef& c : Children(bus, registry)) seen += " \"" + Property(bus, c, "Name").toStdString() + "\"";
    FAIL() << "the program never registered; programs:" << seen << "\n"
           << tserver_read_file(log) << tserver_read_file(base_ + "/bus.log");
  }

  std::vector<std::pair<Node, AtspiRef>> nodes;
  auto names_of = [&](const std::string& role) {
    std::vector<std::string> names;
    for (const auto& n : nodes)
      if (n.first.role == role) names.push_back(n.first.name);
    return names;
  };
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  // The window may still be building its tabs when the program registers.
  for (int i = 0; i < 60; ++i) {
    nodes = Walk(bus, app);
    if (has(names_of("page tab"), "Photos")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::string dump;
  for (const auto& n : nodes)
    dump += std::string(static_cast<size_t>(n.first.depth) * 2, ' ') + n.first.role + " \"" + n.first.name + "\" (" +
            n.first.description + ")\n";
  SCOPED_TRACE(dump);

  const std::vector<std::string> tabs = names_of("page tab");
  EXPECT_TRUE(has(tabs, "QR") && has(tabs, "Photos") && has(tabs, "Option"));
  // Controls a screen reader must find by role and name: the QR button over
  // the first tab, the album panel's and every control of the settings page.
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {"push button", "Pairing QR code"},
      {"push button", "Show pairing code"},
      {"column header", "Album"},
      {"column header", "Contents"},
      {"progress bar", "Backup progress"},
      {"push button", "Problems"},
      {"text", "Album folder"},
      {"push button", "Change…"},
      {"push button", "Open Album Root Dir"},
      {"push button", "New pairing code"},
      {"push button", "Phones…"},
      {"check box", "Start at login (in the background)"},
      {"push button", "Open old folder"},
      {"combo box", "Second copy destination"},
      {"text", "Second copy destination"},
      {"list", "Your rclone remotes"},
      {"push button", "Folder…"},
      {"text", "Bandwidth limit"},
      {"push button", "Save"},
      {"push button", "Copy now"},
      {"push button", "Check now"},
      {"push button", "History…"},
  };
  for (const auto& w : wanted) EXPECT_TRUE(has(names_of(w.first), w.second)) << w.first << " \"" << w.second << "\"";
  // Every control a person can act on, on every page, has a name and a
  // description; a tab bar is named by its current tab, Qt gives it none.
  const std::set<std::string> controls = {"push button", "tree table", "list", "progress bar", "page tab list", "text",
                                          "check box",   "combo box",  "tree", "page tab",     "table"};
  for (const auto& n : nodes) {
    if (!controls.count(n.first.role)) continue;
    EXPECT_FALSE(n.first.name.empty()) << n.first.role;
    if (n.first.role != "page tab list") {
      EXPECT_FALSE(n.first.description.empty()) << n.first.role << " \"" << n.first.name << "\"";
    }
  }
  bool tree = false;
  for (const auto& n : nodes) {
    if (n.first.role != "tree table" && n.first.role != "tree") continue;
    tree = true;
    EXPECT_EQ(n.first.name, "Albums");
    EXPECT_FALSE(n.first.description.empty());
    EXPECT_EQ(ColumnDescription(bus, n.second, 0).toStdString(), "Album");
    EXPECT_EQ(ColumnDescription(bus, n.second, 1).toStdString(), "Contents");
  }
  EXPECT_TRUE(tree);
  EXPECT_TRUE(has(names_of("list"), "Photos of the album"));
  bool problems = false;
  for (const auto& n : nodes) problems = problems || (n.first.name == "Problems" && !n.first.description.empty());
  EXPECT_TRUE(problems);
}
