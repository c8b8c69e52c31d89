/*
 * Presents the albums on disk as a tree of users, access kinds and albums. The folder watcher and
 * the proxy's mkdir signal both end in refreshAlbum(), which throws the tree away and reads the
 * folders again, so the disk is the only state to keep right. A double-click goes through the
 * tree's signal to the album item, which knows its own path.
 */
#include "app/form_upload.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileSystemWatcher>
#include <QUrl>

#include <memory>

#include "app/open_folder.h"
#include "store/album_layout.h"
#include "base/tget_file.h"
#include "host/app_paths.h"
#include "host/server.h"
#include "host/server_proxy.h"
#include "ui_form_upload.h"

namespace {

std::string data_dir() { return Server::I()->DataDir(); }

QString to_qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

}  // namespace

AlbumTreeItem::AlbumTreeItem(const std::string& path) : QTreeWidgetItem(QTreeWidgetItem::Type), path_(path) {}

AlbumTreeItem::~AlbumTreeItem() = default;

// Looked up at each call, so a "raw" folder made after the tree was built is found as well.
std::string AlbumTreeItem::openTarget() const {
  const std::string raw = path_ + "/raw";
  if (QDir(to_qstring(raw)).exists()) return raw;
  return path_;
}

void AlbumTreeItem::onDoubleClick() {
  qDebug() << "AlbumTreeItem::onDoubleClick" << to_qstring(path_);
  open_folder(to_qstring(openTarget()), treeWidget());
}

FormUpload::FormUpload(QWidget* parent) : QWidget(parent), ui(new Ui::FormUpload), watcher_(nullptr) {
  ui->setupUi(this);
  setupListWidget();

  const std::string data_folder = data_dir();

  watcher_ = new QFileSystemWatcher();
  // The watcher reports changes directly inside a watched folder, not deeper ones. An album lies
  // further down, as in <data>/<user key>/private/<album>, which is why signal_on_mkdir is
  // connected too.
  watcher_->addPath(to_qstring(Server::I()->RootDir()));
  watcher_->addPath(to_qstring(data_folder));
  qDebug() << "FormUpload watch dir:" << to_qstring(data_folder);
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &FormUpload::on_dir_data_changed);

  ServerProxy* proxy = ServerProxy::I();
  connect(proxy, &ServerProxy::signal_auth_sucess, this, &FormUpload::on_auth_success);
  connect(proxy, &ServerProxy::signal_on_mkdir, this, &FormUpload::on_mkdir);

  connect(ui->treeWidget, &QTreeWidget::itemDoubleClicked, this, &FormUpload::treeItemDoubleClicked);

  // Read after the watcher is in place, so that a change in between is reported and not lost.
  refreshAlbum();
}

FormUpload::~FormUpload() {
  // Created without a parent, so it has to be deleted by hand.
  delete watcher_;
  delete ui;
}

void FormUpload::setupListWidget() {
  ui->treeWidget->setHeaderHidden(true);
  ui->treeWidget->setStyleSheet("border:none;");
  ui->treeWidget->setSelectionMode(QAbstractItemView::SingleSelection);
}

void FormUpload::refreshAlbum() {
  // clear() deletes the items, so no pointer to one may be kept across a refresh.
  ui->treeWidget->clear();
  qDebug() << "refresh album";
  for (const std::string& name : list_dir(data_dir())) {
    // Folders are named by key; addAlbum() takes the user's name and turns it back into the key
    // for the path.
    const std::string user = key2user(name.c_str());
    qDebug() << "add album" << to_qstring(user);
    addAlbum(user.c_str());
  }
}

void FormUpload::addAlbum(const char* user) {
  if (user == nullptr) return;
  const std::string user_dir = data_dir() + "/" + user2key(user);

  auto* user_item = new QTreeWidgetItem();
  user_item->setText(0, QString::fromUtf8(user));
  ui->treeWidget->addTopLevelItem(user_item);

  struct Access {
    const char* dir;
    QString label;
  };
  const Access kinds[] = {{"private", tr("access_private")}, {"public", tr("access_public")}};
  for (const Access& kind : kinds) {
    const std::string access_dir = user_dir + "/" + kind.dir;
    const std::vector<std::string> albums = list_dir(access_dir);
    // An access kind without albums gets no node, but the user's own node, added above, stays even
    // if both kinds are empty.
    if (albums.empty()) continue;
    auto* access_item = new QTreeWidgetItem();
    access_item->setText(0, kind.label);
    user_item->addChild(access_item);
    for (const std::string& album : albums) {
      auto* album_item = new AlbumTreeItem(access_dir + "/" + album);
      album_item->setText(0, to_qstring(album));
      access_item->addChild(album_item);
    }
  }
}

// Only logs; a login by itself does not change the tree.
void FormUpload::on_auth_success(const QString& user) {
  qDebug() << "form update::on_auth_success:" << user << to_qstring(user2key(user.toUtf8().constData()));
}

void FormUpload::on_mkdir(const QString& user, const QString& dir) {
  qDebug() << "on_directory_changed:" << user << dir;
  refreshAlbum();
}

void FormUpload::on_dir_data_changed(const QString& path) {
  qDebug() << "on_directory_changed:" << path;
  refreshAlbum();
}

void FormUpload::treeItemDoubleClicked(QTreeWidgetItem* item, int column) {
  // User and access nodes are plain items, so the cast gives null for them and a double-click
  // opens nothing.
  auto* album = dynamic_cast<AlbumTreeItem*>(item);
  if (album != nullptr) album->onDoubleClick();
}
