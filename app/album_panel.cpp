/*
 * Shows the stored albums as a tree of users, access folders and albums, with the pictures of the
 * selected album beside it. The disk decides what the tree holds: changes reported by the folder
 * watcher or the session lead to refreshAlbum(), which reads the folders and rebuilds the items
 * only if the structure differs from the one shown. An upload into an album already in the tree
 * renews just that album's line and, if it is on view, the grid. Each item carries a text key that
 * outlives rebuilds; expansion, selection and the album's user, access and name are recovered from
 * it.
 */
#include "app/album_panel.h"

#include "app/log_category.h"

#include <QCollator>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSplitter>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "app/old_libraries.h"
#include "app/open_folder.h"
#include "app/photo_grid.h"
#include "base/fs.h"
#include "host/app_paths.h"
#include "host/backup_activity.h"
#include "host/library.h"
#include "host/session.h"
#include "protocol/upload_result.h"
#include "ui_album_panel.h"

namespace tavri::app {

namespace {

// Folder changes come in bursts (mkdir -p, a copy in the file manager).
constexpr int kSettleMs = 150;
constexpr int kNameColumnWidth = 200;
constexpr int kDetailsPixelSize = 12;
// These are the folder names on disk as well as the order of the two groups under each user.
const char* const kAccessDirs[] = {"private", "public"};

QString to_qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Runs of digits compare by value ("img9" before "img10"), the text between
// them by the collator; not every collator backend has a numeric mode.
int natural_compare(const QCollator& collator, const QString& a, const QString& b) {
  // "img9" and "img10" first give the equal runs "img", then 9 against 10: one digit is shorter
  // than two, so "img9" comes first.
  int i = 0;
  int j = 0;
  while (i < a.size() && j < b.size()) {
    // A run ends where digits turn into text or back. When one side has digits and the other text,
    // the collator decides.
    const bool da = a[i].isDigit();
    const bool db = b[j].isDigit();
    int ei = i;
    int ej = j;
    while (ei < a.size() && a[ei].isDigit() == da) ++ei;
    while (ej < b.size() && b[ej].isDigit() == db) ++ej;
    const QString ra = a.mid(i, ei - i);
    const QString rb = b.mid(j, ej - j);
    int c = 0;
    if (da && db) {
      // Leading zeros go, but one digit stays, so "000" becomes "0". After that the longer number
      // is the larger, and no conversion can overflow on a long row of digits.
      QString na = ra;
      QString nb = rb;
      while (na.size() > 1 && na[0] == '0') na.remove(0, 1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove(0, 1);
      c = na.size() != nb.size() ? (na.size() < nb.size() ? -1 : 1) : na.compare(nb);
    } else {
      c = collator.compare(ra, rb);
    }
    if (c != 0) return c;
    i = ei;
    j = ej;
  }
  // One name is the beginning of the other; the shorter comes first.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  // Every run was equal, as with "img07" and "img7". Comparing the whole texts gives such names a
  // fixed order where the collator tells them apart.
  return collator.compare(a, b);
}

// Users and albums in the order of the user's language, numbers by value.
void sort_names(std::vector<std::string>& names) {
  QCollator collator{QLocale()};
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // Names that differ only in case can compare as equal; the stable sort leaves those in the order
  // in which they were listed.
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return natural_compare(collator, to_qstring(a), to_qstring(b)) < 0;
  });
}

// Keys that stay the same across rebuilds, for expansion and selection.
QString user_key(const QString& user) { return "u/" + user; }
QString access_key(const QString& user, const QString& access) { return "a/" + user + "/" + access; }
// Read back by splitting at "/": the user is part 1, the access part 2, and whatever follows is
// the album. A change of this layout has to be made in updateDetails() and currentAlbumChanged()
// too.
QString album_key(const QString& user, const QString& access, const QString& album) {
  return "b/" + user + "/" + access + "/" + album;
}

constexpr int kKeyRole = Qt::UserRole;

// A folder that does not exist counts as readable, so a user without a "public" folder raises no
// problem. Entering a folder takes the execute permission as well as the read one.
bool readable_folder(const std::string& path) {
  QFileInfo info(to_qstring(path));
  return !info.exists() || (info.isDir() && info.isReadable() && info.isExecutable());
}

}  // namespace

// Album items have the ordinary item type; the code tells them from user and access items by
// dynamic_cast.
AlbumTreeItem::AlbumTreeItem(const std::string& path) : QTreeWidgetItem(QTreeWidgetItem::Type), path_(path) {}

AlbumTreeItem::~AlbumTreeItem() = default;

// Prefers the album's raw folder, where the stored files are, and falls back to the album folder
// while there is none.
std::string AlbumTreeItem::openTarget() const {
  const std::string raw = host::raw_folder(path_);
  if (!raw.empty() && QDir(to_qstring(raw)).exists()) return raw;
  return path_;
}

// Returns false if the folder is missing or could not be opened, which treeItemDoubleClicked()
// turns into a folderProblem signal.
bool AlbumTreeItem::onDoubleClick() {
  base::log::debug(lcWindow, "AlbumTreeItem::onDoubleClick \"%s\"", path_.c_str());
  const QString target = QDir(to_qstring(openTarget())).absolutePath();
  if (!QFileInfo(target).isDir()) return false;
  return open_folder(target, treeWidget());
}

// The grid, the timer and the watcher have to exist before the first refreshAlbum(), which uses
// all three.
AlbumPanel::AlbumPanel(host::Session& session, QWidget* parent)
    : QWidget(parent), session_(session), ui(new Ui::AlbumPanel), watcher_(nullptr), settle_(new QTimer(this)) {
  ui->setupUi(this);
  grid_ = new PhotoGrid(session_.config(), session_.index(), ui->gridPane);
  grid_->hide();
  ui->gridLayout->addWidget(grid_);
  ui->splitter->setStretchFactor(0, 1);
  ui->splitter->setStretchFactor(1, 1);
  // The splitter scales these numbers to the width it has, so equal numbers mean two halves.
  ui->splitter->setSizes({1000, 1000});
  setupListWidget();
  ui->emptyText->setAccessibleName(ui->emptyText->text());
  ui->showPairing->setAccessibleDescription(tr("empty_show_qr_description"));
  ui->gridHint->setAccessibleName(ui->gridHint->text());
  // Single shot, so that one burst of folder changes leads to one refresh.
  settle_->setSingleShot(true);
  connect(settle_, &QTimer::timeout, this, &AlbumPanel::refreshAlbum);

  // Created without a parent, hence the explicit delete in the destructor.
  watcher_ = new QFileSystemWatcher();
  base::log::debug(lcWindow, "album panel watches: \"%s\"", session_.data_folder().c_str());
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &AlbumPanel::on_dir_data_changed);

  host::EventBridge* events = &session_.events();
  // The phone's texts arrive as its bytes; the panel shows them decoded.
  connect(events, &host::EventBridge::signedIn, this,
          [this](const QByteArray& user) { on_auth_success(QString::fromUtf8(user)); });
  connect(events, &host::EventBridge::albumMade, this, [this](const QByteArray& user, const QByteArray& dir) {
    on_mkdir(QString::fromUtf8(user), QString::fromUtf8(dir));
  });
  connect(events, &host::EventBridge::uploadBegan, this,
          [this](qint64 conn, const QByteArray& user, const QByteArray& access, const QByteArray& album,
                 const QByteArray& name, qint64 length) {
            on_upload_begin(conn, QString::fromUtf8(user), QString::fromUtf8(access), QString::fromUtf8(album),
                            QString::fromUtf8(name), length);
          });
  connect(events, &host::EventBridge::uploadEnded, this,
          [this](qint64 conn, const QByteArray& user, const QByteArray& access, const QByteArray& album,
                 const QByteArray& name, qint64 received, int result) {
            on_upload_end(conn, QString::fromUtf8(user), QString::fromUtf8(access), QString::fromUtf8(album),
                          QString::fromUtf8(name), received, result);
          });
  connect(&session_, &host::Session::scanFinished, this, [this] {
    updateAllDetails();
    // The scan has measured the videos' playing times.
    grid_->photos()->reload();
  });

  connect(ui->treeWidget, &QTreeWidget::itemDoubleClicked, this, &AlbumPanel::treeItemDoubleClicked);
  connect(ui->treeWidget, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* item) { currentAlbumChanged(item); });
  connect(ui->treeWidget, &QWidget::customContextMenuRequested, this, &AlbumPanel::showAlbumMenu);
  ui->treeWidget->installEventFilter(this);
  connect(ui->showPairing, &QPushButton::clicked, this, &AlbumPanel::pairingRequested);

  refreshAlbum();
  // After the first build, so that building emits nothing.
  connect(ui->treeWidget, &QTreeWidget::itemExpanded, this, &AlbumPanel::expansionChanged);
  connect(ui->treeWidget, &QTreeWidget::itemCollapsed, this, &AlbumPanel::expansionChanged);
}

// Together with expandKeys() this lets the open branches be stored and set again as plain keys,
// which do not depend on the items' lifetime.
QStringList AlbumPanel::expandedKeys() const {
  QStringList keys;
  for (QTreeWidgetItemIterator it(ui->treeWidget); *it; ++it)
    if ((*it)->isExpanded()) keys << (*it)->data(0, kKeyRole).toString();
  return keys;
}

// Opens the named items and collapses none; keys with no item in the tree are ignored.
void AlbumPanel::expandKeys(const QStringList& keys) {
  for (QTreeWidgetItemIterator it(ui->treeWidget); *it; ++it)
    if (keys.contains((*it)->data(0, kKeyRole).toString())) (*it)->setExpanded(true);
}

AlbumPanel::~AlbumPanel() {
  delete watcher_;
  // Frees the form's set of pointers only. The widgets are children of this panel and go with it.
  delete ui;
}

void AlbumPanel::setupListWidget() {
  QTreeWidget* tree = ui->treeWidget;
  tree->setHeaderHidden(true);
  tree->setStyleSheet("border:none;");
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  tree->setColumnWidth(0, kNameColumnWidth);
  tree->header()->setStretchLastSection(true);
  tree->setTextElideMode(Qt::ElideMiddle);
  // Makes the tree send customContextMenuRequested, which showAlbumMenu() answers.
  tree->setContextMenuPolicy(Qt::CustomContextMenu);
  tree->setAccessibleName(tr("tree_name"));
  tree->setAccessibleDescription(tr("tree_description"));
}

// Asks whether the widget was hidden explicitly. isVisible() would also be false whenever the
// window around it is not on screen.
bool AlbumPanel::showsEmptyState() const { return !ui->emptyState->isHidden(); }

// Only reads the disk and leaves the tree alone, so that the result can be compared with what is
// shown. The sorting belongs to that comparison: an unsorted listing could differ without any
// change of folders.
std::vector<AlbumPanel::UserFolder> AlbumPanel::readStructure(const std::string& data_folder) const {
  std::vector<UserFolder> users;
  std::vector<std::string> names;
  base::fs::list_subfolders(data_folder.c_str(), names, false);
  sort_names(names);
  for (const std::string& name : names) {
    UserFolder user;
    user.name = host::user_of_folder(name);
    for (const char* dir : kAccessDirs) {
      AccessFolder access;
      access.dir = dir;
      const std::string access_dir = host::access_folder(data_folder, user.name, dir);
      if (!access_dir.empty()) base::fs::list_subfolders(access_dir.c_str(), access.albums, false);
      // An access folder without albums is left out, while its user is still listed.
      // showEmptyStateIfNoAlbums() relies on this when it takes any access entry as a sign of an
      // album.
      if (access.albums.empty()) continue;
      sort_names(access.albums);
      user.access.push_back(std::move(access));
    }
    users.push_back(std::move(user));
  }
  return users;
}

// Reads everything first and touches the items only on a difference. The watches, details, empty
// state and grid are renewed each time, since files can change while the folders stay the same.
void AlbumPanel::refreshAlbum() {
  // This run covers whatever change the timer was waiting to handle.
  settle_->stop();
  const std::string data_folder = session_.data_folder();
  std::vector<UserFolder> users = readStructure(data_folder);
  std::vector<std::pair<std::string, std::vector<UserFolder>>> old;
  for (const QString& folder : old_libraries(to_qstring(data_folder))) {
    const std::string path = folder.toUtf8().toStdString();
    old.emplace_back(path, readStructure(path));
  }
  // Without `built_` an empty library would equal the empty starting state and the first build
  // would be skipped.
  if (!built_ || !(users == shown_) || old != old_shown_) {
    base::log::debug(lcWindow, "refresh album");
    // Has to be set before rebuild(), which reads the old libraries from this member but gets the
    // users as an argument.
    old_shown_ = std::move(old);
    rebuild(users);
    shown_ = std::move(users);
    built_ = true;
  }
  // After the assignment above, because the folders to watch are taken from `shown_` and
  // `old_shown_`.
  watchFolders();
  updateAllDetails();
  showEmptyStateIfNoAlbums();
  grid_->photos()->reload();
}

// Notes the expanded keys, the selected key and the scroll position, makes all items anew and puts
// the state back by key. Pointers to items from before the call are no longer valid after it.
void AlbumPanel::rebuild(const std::vector<UserFolder>& users) {
  QTreeWidget* tree = ui->treeWidget;
  QSet<QString> expanded;
  QString selected;
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    if ((*it)->isExpanded()) expanded.insert((*it)->data(0, kKeyRole).toString());
  }
  if (QTreeWidgetItem* current = tree->currentItem()) selected = current->data(0, kKeyRole).toString();
  const int scroll = tree->verticalScrollBar()->value();

  tree->setUpdatesEnabled(false);
  // The grid keeps its album (and its scroll position) through a rebuild
  // that keeps the selection.
  rebuilding_ = true;
  // Clearing and refilling change the current item several times. While `rebuilding_` is set,
  // currentAlbumChanged() ignores that, or the grid would drop its album.
  tree->clear();
  for (const UserFolder& user : users) {
    base::log::debug(lcWindow, "add album \"%s\"", user.name.c_str());
    addUser(user);
  }
  for (const auto& old : old_shown_) addOldLibrary(old.first, old.second);
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    const QString key = (*it)->data(0, kKeyRole).toString();
    if (expanded.contains(key)) (*it)->setExpanded(true);
    if (!selected.isEmpty() && key == selected) tree->setCurrentItem(*it);
  }
  rebuilding_ = false;
  // Catches up on the ignored changes with one call for the final selection. If the selected album
  // is gone, this empties the grid.
  currentAlbumChanged(tree->currentItem());
  tree->setUpdatesEnabled(true);
  tree->verticalScrollBar()->setValue(scroll);
}

// Leaves the second column empty; refreshAlbum() fills it through updateAllDetails() after the
// rebuild.
void AlbumPanel::addUser(const UserFolder& user) {
  const QString name = to_qstring(user.name);
  auto* user_item = new QTreeWidgetItem();
  user_item->setText(0, name);
  user_item->setData(0, kKeyRole, user_key(name));
  user_item->setToolTip(0, name);
  ui->treeWidget->addTopLevelItem(user_item);

  for (const AccessFolder& access : user.access) {
    const QString dir = to_qstring(access.dir);
    auto* access_item = new QTreeWidgetItem();
    access_item->setText(0, access.dir == "private" ? tr("access_private") : tr("access_public"));
    access_item->setData(0, kKeyRole, access_key(name, dir));
    user_item->addChild(access_item);
    for (const std::string& album : access.albums) {
      auto* album_item =
          new AlbumTreeItem(host::album_folder(session_.data_folder(), user.name, access.dir.c_str(), album));
      album_item->setText(0, to_qstring(album));
      album_item->setData(0, kKeyRole, album_key(name, dir, to_qstring(album)));
      album_item->setToolTip(0, to_qstring(album));
      album_item->setForeground(1, QColor(0x5D, 0x5D, 0x5D));
      QFont details = album_item->font(1);
      details.setPixelSize(kDetailsPixelSize);
      album_item->setFont(1, details);
      access_item->addChild(album_item);
    }
  }
}

// Old libraries are drawn in grey below the users. Their counts are taken from the disk and
// written here, since updateDetails() passes these items over; they are renewed only by a rebuild.
void AlbumPanel::addOldLibrary(const std::string& data_folder, const std::vector<UserFolder>& users) {
  const QString folder = to_qstring(data_folder);
  const QColor grey(0x8A, 0x8A, 0x8A);
  auto* top = new QTreeWidgetItem();
  top->setText(0, tr("old_library_item"));
  top->setToolTip(0, tr("old_library_tip").arg(folder));
  // The "o/" and the folder in front keep these keys apart from those of the current library,
  // where the same user and album may exist.
  top->setData(0, kKeyRole, "o/" + folder);
  top->setForeground(0, grey);
  ui->treeWidget->addTopLevelItem(top);
  auto* forget = new QPushButton(tr("old_library_forget"));
  forget->setObjectName("forget_old_folder");
  forget->setToolTip(tr("old_library_forget_tip").arg(folder));
  forget->setAccessibleDescription(forget->toolTip());
  // Works only after the item was added to the tree, which also takes ownership of the button.
  ui->treeWidget->setItemWidget(top, 1, forget);
  // The folder is dropped from both the list and the catalogue before the refresh, which then
  // finds one old library fewer and rebuilds the tree. `folder` is captured by value because it
  // has to outlive this method.
  connect(forget, &QPushButton::clicked, this, [this, folder] {
    forget_old_library(folder);
    session_.catalogue().forget_folder(folder.toStdString());
    refreshAlbum();
  });
  for (const UserFolder& user : users) {
    const QString name = to_qstring(user.name);
    auto* user_item = new QTreeWidgetItem();
    user_item->setText(0, name);
    user_item->setData(0, kKeyRole, "o/" + folder + "/" + user_key(name));
    user_item->setForeground(0, grey);
    top->addChild(user_item);
    for (const AccessFolder& access : user.access) {
      auto* access_item = new QTreeWidgetItem();
      access_item->setText(0, access.dir == "private" ? tr("access_private") : tr("access_public"));
      access_item->setData(0, kKeyRole, "o/" + folder + "/" + access_key(name, to_qstring(access.dir)));
      access_item->setForeground(0, grey);
      user_item->addChild(access_item);
      for (const std::string& album : access.albums) {
        const std::string path = host::album_folder(data_folder, user.name, access.dir.c_str(), album);
        auto* album_item = new AlbumTreeItem(path);
        album_item->setText(0, to_qstring(album));
        album_item->setData(0, kKeyRole,
                            "o/" + folder + "/" + album_key(name, to_qstring(access.dir), to_qstring(album)));
        album_item->setForeground(0, grey);
        album_item->setForeground(1, grey);
        const host::AlbumCounts stats = host::album_counts_on_disk(path);
        QStringList parts{tr("old_library_album")};
        if (stats.photos > 0) parts << tr("count_photos", nullptr, stats.photos);
        if (stats.videos > 0) parts << tr("count_videos", nullptr, stats.videos);
        if (stats.photos + stats.videos > 0) parts << host::format_size(static_cast<qint64>(stats.bytes));
        album_item->setText(1, parts.join(QString::fromUtf8(" \u00B7 ")));
        album_item->setToolTip(0, tr("old_library_tip").arg(to_qstring(path)));
        access_item->addChild(album_item);
      }
    }
  }
}

// Counts come from the index rather than from the disk, so renewing every album's line does not
// walk through their files.
void AlbumPanel::updateDetails(AlbumTreeItem* item) {
  if (!item->data(0, kKeyRole).toString().startsWith("b/")) return;  // an album of an old folder
  const QStringList key = item->data(0, kKeyRole).toString().split('/');
  // "b/anna/private/Trip" gives four parts: the letter, the user, the access and the album.
  if (key.size() < 4) return;
  const QString user = key[1];
  const QString access = key[2];
  const QString album = key.mid(3).join('/');
  const host::AlbumCounts stats =
      host::album_counts(session_.index(), user.toStdString(), access.toStdString(), album.toStdString());
  // The plain numbers are kept next to the text, so that they can be read without parsing a
  // translated line.
  item->setData(1, AlbumTreeItem::kPhotosRole, stats.photos);
  item->setData(1, AlbumTreeItem::kVideosRole, stats.videos);
  item->setData(1, AlbumTreeItem::kBytesRole, static_cast<qlonglong>(stats.bytes));
  // An empty album gets no size or arrival time.
  if (stats.photos + stats.videos == 0) {
    item->setText(1, tr("album_empty"));
    setItemToolTips(item);
    return;
  }
  QStringList parts;
  if (stats.photos > 0) parts << tr("count_photos", nullptr, stats.photos);
  if (stats.videos > 0) parts << tr("count_videos", nullptr, stats.videos);
  parts << host::format_size(static_cast<qint64>(stats.bytes));

  QDateTime when;
  // The time noted by on_upload_end() goes before the folder's own. It is stored by path, not in
  // the item, so it survives a rebuild.
  auto it = arrived_.find(item->path());
  if (it != arrived_.end()) {
    when = it->second;
  } else if (!item->path().empty()) {
    // Every stored file is renamed into raw/: the folder's time is the last arrival.
    when = QFileInfo(to_qstring(host::raw_folder(item->path()))).lastModified();
  }
  if (when.isValid()) {
    const QLocale locale;
    // Time alone for today, date alone for earlier days, to keep the line short.
    const QString text = when.date() == QDate::currentDate() ? locale.toString(when.time(), QLocale::ShortFormat)
                                                             : locale.toString(when.date(), QLocale::ShortFormat);
    parts << tr("album_last_arrival").arg(text);
  }
  item->setText(1, parts.join(QString::fromUtf8(" \u00B7 ")));
  setItemToolTips(item);
}

// Replaces whatever tips the item had. AlbumMarks::dropEnded() counts on this to remove the text
// of a mark that has ended.
void AlbumPanel::setItemToolTips(QTreeWidgetItem* item) {
  // A name or a line of counts cut by a narrow tree shows whole here.
  const QString whole = item->text(1).isEmpty() ? item->text(0) : item->text(0) + "\n" + item->text(1);
  item->setToolTip(0, whole);
  item->setToolTip(1, whole);
}

void AlbumPanel::updateAllDetails() {
  for (QTreeWidgetItemIterator it(ui->treeWidget); *it; ++it) {
    if (auto* album = dynamic_cast<AlbumTreeItem*>(*it)) updateDetails(album);
  }
}

// Walks the whole tree by key. Albums of old libraries are not found, as their keys start with
// "o/". Null tells the upload handlers that the tree is behind the disk.
AlbumTreeItem* AlbumPanel::findAlbum(const QString& user, const QString& access, const QString& album) const {
  const QString key = album_key(user, access, album);
  for (QTreeWidgetItemIterator it(ui->treeWidget); *it; ++it) {
    if ((*it)->data(0, kKeyRole).toString() == key) return dynamic_cast<AlbumTreeItem*>(*it);
  }
  return nullptr;
}

// Works out the folders that should be watched and changes only the difference. Album folders are
// not among them; files arriving there are reported by the uploadEnded signal. Unreadable folders
// are reported on each call for as long as they stay so.
void AlbumPanel::watchFolders() {
  const std::string data_folder = session_.data_folder();
  QStringList wanted{to_qstring(session_.root()), to_qstring(data_folder)};
  // An old folder's albums go when it does.
  for (const auto& old : old_shown_) wanted << to_qstring(old.first) << QFileInfo(to_qstring(old.first)).path();
  if (!readable_folder(data_folder)) emit folderProblem(to_qstring(data_folder));
  for (const UserFolder& user : shown_) {
    const std::string user_dir = host::user_folder(data_folder, user.name);
    if (user_dir.empty()) continue;
    if (!readable_folder(user_dir)) emit folderProblem(to_qstring(user_dir));
    wanted << to_qstring(user_dir);
    for (const char* dir : kAccessDirs) {
      const std::string access_dir = host::access_folder(data_folder, user.name, dir);
      if (access_dir.empty()) continue;
      if (!readable_folder(access_dir)) emit folderProblem(to_qstring(access_dir));
      if (QFileInfo(to_qstring(access_dir)).isDir()) wanted << to_qstring(access_dir);
    }
  }
  // A folder deleted from disk drops out of the watcher by itself. If it is made again, it is
  // missing from this list and is added like a new one.
  const QStringList watched = watcher_->directories();
  QStringList gone;
  for (const QString& path : watched)
    if (!wanted.contains(path)) gone << path;
  // Only folders that exist can be watched; others wait for a later call.
  QStringList added;
  for (const QString& path : wanted)
    if (!watched.contains(path) && QFileInfo(path).isDir()) added << path;
  if (!gone.isEmpty()) watcher_->removePaths(gone);
  if (!added.isEmpty()) watcher_->addPaths(added);
}

// Users without an album do not count, but an old library does. Exactly one of the two views is
// switched on.
void AlbumPanel::showEmptyStateIfNoAlbums() {
  bool any = !old_shown_.empty();
  for (const UserFolder& user : shown_) any = any || !user.access.empty();
  ui->emptyState->setVisible(!any);
  ui->splitter->setVisible(any);
}

void AlbumPanel::on_auth_success(const QString& user) {
  base::log::debug(lcWindow, "form update::on_auth_success: \"%s\"", qUtf8Printable(user));
}

void AlbumPanel::on_mkdir(const QString& user, const QString& dir) {
  base::log::debug(lcWindow, "on_directory_changed: \"%s\" \"%s\"", qUtf8Printable(user), qUtf8Printable(dir));
  // Refreshes at once, without the settling delay, so a new album appears as soon as the phone has
  // made it.
  refreshAlbum();
}

void AlbumPanel::on_dir_data_changed(const QString& path) {
  base::log::debug(lcWindow, "on_directory_changed: \"%s\"", qUtf8Printable(path));
  // Each change starts the wait again: changes at 0, 100 and 200 ms lead to one refresh at about
  // 350 ms.
  settle_->start(kSettleMs);
}

// Brings an album into the tree when its first upload starts; for a known album nothing is read.
void AlbumPanel::on_upload_begin(qint64, const QString& user, const QString& access, const QString& album,
                                 const QString&, qint64) {
  if (findAlbum(user, access, album) == nullptr) refreshAlbum();
}

void AlbumPanel::on_upload_end(qint64, const QString& user, const QString& access, const QString& album, const QString&,
                               qint64, int result) {
  // Any other result added no file to the album, so its line and arrival time stay.
  if (static_cast<proto::UploadResult>(result) != proto::UploadResult::kStored) return;
  AlbumTreeItem* item = findAlbum(user, access, album);
  if (item == nullptr) {
    refreshAlbum();
    // The refresh may have replaced every item, so the album is looked up again. It can still be
    // missing if its folder is not on disk.
    item = findAlbum(user, access, album);
    if (item == nullptr) return;
  }
  // Noted before updateDetails(), which reads it for the arrival time.
  arrived_[item->path()] = QDateTime::currentDateTime();
  updateDetails(item);
  PhotoGridModel* photos = grid_->photos();
  // The grid is reloaded only if it shows this album; another album's pictures have not changed.
  if (photos->user() == user && photos->access() == access && photos->album() == album) photos->reload();
}

// Also used for Enter and for the menu. User and access items are no albums and are ignored here.
void AlbumPanel::treeItemDoubleClicked(QTreeWidgetItem* item, int /*column*/) {
  auto* album = dynamic_cast<AlbumTreeItem*>(item);
  if (album != nullptr && !album->onDoubleClick()) emit folderProblem(to_qstring(album->openTarget()));
}

// With no album selected, the grid is emptied and the hint takes its place.
void AlbumPanel::currentAlbumChanged(QTreeWidgetItem* item) {
  if (rebuilding_) return;
  auto* album = dynamic_cast<AlbumTreeItem*>(item);
  const QStringList key = album ? album->data(0, kKeyRole).toString().split('/') : QStringList();
  if (key.size() < 4) {
    grid_->photos()->setAlbum(QString(), QString(), QString());
    grid_->hide();
    ui->gridHint->show();
    return;
  }
  const QString user = key[1];
  const QString access = key[2];
  const QString name = key.mid(3).join('/');
  PhotoGridModel* photos = grid_->photos();
  // Setting the same album again after a rebuild would lose the scroll position, so it is set only
  // when one of the three parts differs.
  if (photos->user() != user || photos->access() != access || photos->album() != name)
    photos->setAlbum(user, access, name);
  ui->gridHint->hide();
  grid_->show();
}

// Returns null for items that are not albums. The caller owns the menu and deletes it.
QMenu* AlbumPanel::makeAlbumMenu(QTreeWidgetItem* item) {
  auto* album = dynamic_cast<AlbumTreeItem*>(item);
  if (album == nullptr) return nullptr;
  const std::string path = album->path();
  auto* menu = new QMenu(this);
  menu->setObjectName("album_menu");
  menu->addAction(tr("menu_open"), this, [this, album] {
    ui->treeWidget->setCurrentItem(album);
    grid_->setFocus(Qt::OtherFocusReason);
  });
  // Looks for the item by path when chosen: a rebuild while the menu is open makes new items, and
  // the one clicked at first may be gone.
  QAction* folder = menu->addAction(tr("menu_open_folder"), this, [this, path] {
    if (AlbumTreeItem* now = dynamic_cast<AlbumTreeItem*>(ui->treeWidget->currentItem());
        now != nullptr && now->path() == path) {
      treeItemDoubleClicked(now, 0);
    }
  });
  // The default action is the one a double click performs.
  menu->setDefaultAction(folder);
  menu->addAction(tr("menu_copy_path"), this, [path] { copy_path(to_qstring(path)); });
  return menu;
}

void AlbumPanel::showAlbumMenu(const QPoint& pos) {
  QTreeWidget* tree = ui->treeWidget;
  QTreeWidgetItem* item = tree->itemAt(pos);
  QPoint where = pos;
  // Over empty space the menu is for the current item and opens at its middle, so that it is clear
  // which album is meant.
  if (item == nullptr) {
    item = tree->currentItem();
    if (item == nullptr) return;
    where = tree->visualItemRect(item).center();
  }
  // Selected before the menu opens, because the open-folder action works on the current item and
  // does nothing if its path is another.
  tree->setCurrentItem(item);
  std::unique_ptr<QMenu> menu(makeAlbumMenu(item));
  if (menu) menu->exec(tree->viewport()->mapToGlobal(where));
}

// Enter opens an album's folder and folds or unfolds a user or access item. Returning true ends
// the handling there, so the tree does not act on the same key again.
bool AlbumPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui->treeWidget && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && key->modifiers() == Qt::NoModifier) {
      QTreeWidgetItem* item = ui->treeWidget->currentItem();
      if (dynamic_cast<AlbumTreeItem*>(item) != nullptr) {
        treeItemDoubleClicked(item, 0);
      } else if (item != nullptr) {
        item->setExpanded(!item->isExpanded());
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

QByteArray AlbumPanel::splitterState() const { return ui->splitter->saveState(); }

void AlbumPanel::restoreSplitterState(const QByteArray& state) {
  // An empty state means that nothing was saved; the equal halves set in the constructor then
  // remain.
  if (!state.isEmpty()) ui->splitter->restoreState(state);
}

}  // namespace tavri::app
