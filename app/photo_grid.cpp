/*
 * Lists an album's files as a grid of thumbnails that are read in the background. data() answers
 * from a pixmap cache, or returns a placeholder and queues a read on the pool; the result comes
 * back through thumbnailRead(), whose dataChanged makes the view ask again. Folder changes restart
 * a short timer that ends in reload() and thumbnailsChanged(). Thumbnail state is kept by file
 * name: pixmaps_ for those read, pending_ for those being read, missing_ for those that gave no
 * picture. The view adds opening by mouse or key and a menu.
 */
#include "app/photo_grid.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QImageReader>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>
#include <QTimer>

#include <unistd.h>

#include <memory>

#include "app/open_folder.h"
#include "host/backup_activity.h"
#include "host/config.h"

namespace tavri::app {

namespace {

constexpr int kIcon = 90;  // the thumbnails' width
constexpr int kCell = 100;
// Milliseconds of quiet in the watched folders before the list is read again; each change restarts
// the wait, so a burst of new files costs one reload.
constexpr int kSettleMs = 150;
constexpr int kCacheKb = 64 * 1024;

QString to_qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// 65 gives "1:05" and 3725 gives "1:02:05"; a negative length means unknown and gives an empty
// text.
QString playing_time(int seconds) {
  if (seconds < 0) return QString();
  const int h = seconds / 3600;
  const int m = seconds / 60 % 60;
  const int s = seconds % 60;
  if (h > 0) return QString("%1:%2:%3").arg(h).arg(m, 2, 10, QChar('0')).arg(s, 2, 10, QChar('0'));
  return QString("%1:%2").arg(m).arg(s, 2, 10, QChar('0'));
}

// A thumbnail file read whole, at most twice the grid's box in each direction;
// reached without a link below the data folder.
QImage read_thumbnail(const std::string& data, const QString& path) {
  const int fd = host::open_store_file(data, path.toStdString());
  if (fd < 0) return QImage();
  QFile file;
  // Once open, the QFile closes fd when it goes out of scope; when opening fails, fd is still this
  // function's to close.
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return QImage();
  }
  QImageReader reader(&file);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  // A 1600 x 800 file is decoded straight to 90 x 45. One within 180 in both directions is read as
  // it is and left to decorate() to shrink smoothly. The box is square, so a picture turned by its
  // orientation still fits.
  if (size.isValid() && (size.width() > 2 * kIcon || size.height() > 2 * kIcon))
    reader.setScaledSize(size.scaled(kIcon, kIcon, Qt::KeepAspectRatio));
  return reader.read();
}

}  // namespace

PhotoGridModel::PhotoGridModel(host::Config& config, store::AlbumIndex& index, QObject* parent)
    : QAbstractListModel(parent),
      config_(config),
      index_(index),
      pixmaps_(kCacheKb),
      pool_(new QThreadPool(this)),
      watcher_(new QFileSystemWatcher(this)),
      settle_(new QTimer(this)) {
  pool_->setMaxThreadCount(2);
  settle_->setSingleShot(true);
  // reload() comes first, so that thumbnailsChanged() looks names up in the new list.
  connect(settle_, &QTimer::timeout, this, [this] {
    reload();
    thumbnailsChanged();
  });
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { settle_->start(kSettleMs); });
}

PhotoGridModel::~PhotoGridModel() {
  // No read may post to a model that is gone.
  pool_->clear();
  // clear() drops the reads not yet started; the running ones hold a plain pointer to the model
  // and have to end first.
  pool_->waitForDone();
}

void PhotoGridModel::setAlbum(const QString& user, const QString& access, const QString& album) {
  beginResetModel();
  // Reads still running for the old album carry the old number and are dropped by thumbnailRead();
  // without it a file of the same name in the new album could get the wrong picture.
  ++generation_;
  user_ = user;
  access_ = access;
  album_ = album;
  files_.clear();
  pixmaps_.clear();
  pending_.clear();
  missing_.clear();
  if (!user.isEmpty()) {
    files_ =
        host::album_files(index_, config_.data_folder(), user.toStdString(), access.toStdString(), album.toStdString());
  }
  endResetModel();
  watch();
}

void PhotoGridModel::watch() {
  // reload() ends here too, so folders made since the last call become watched. Qt warns when
  // given an empty list, hence the checks here and at the end.
  if (!watcher_->directories().isEmpty()) watcher_->removePaths(watcher_->directories());
  if (user_.isEmpty()) return;
  const std::string folder = host::album_folder(config_.data_folder(), user_.toStdString(),
                                                access_.toStdString().c_str(), album_.toStdString());
  QStringList paths;
  for (const std::string& dir : {host::raw_folder(folder), host::thumbnail_folder(folder), folder}) {
    if (!dir.empty() && QFileInfo(to_qstring(dir)).isDir()) paths << to_qstring(dir);
  }
  if (!paths.isEmpty()) watcher_->addPaths(paths);
}

// Changes rows one by one where it can, which keeps the current item and the scroll position while
// files come and go; a full reset would lose both.
void PhotoGridModel::reload() {
  if (user_.isEmpty()) return;
  std::vector<host::AlbumFile> now = host::album_files(index_, config_.data_folder(), user_.toStdString(),
                                                       access_.toStdString(), album_.toStdString());
  QSet<QString> names;
  for (const host::AlbumFile& f : now) names.insert(to_qstring(f.name));
  // From the end, so that removing a row does not shift the ones still to be checked.
  for (int row = static_cast<int>(files_.size()) - 1; row >= 0; --row) {
    if (names.contains(to_qstring(files_[row].name))) continue;
    beginRemoveRows(QModelIndex(), row, row);
    files_.erase(files_.begin() + row);
    endRemoveRows();
  }
  QSet<QString> kept;
  for (const host::AlbumFile& f : files_) kept.insert(to_qstring(f.name));
  for (size_t i = 0; i < now.size(); ++i) {
    if (kept.contains(to_qstring(now[i].name))) continue;
    const int row = static_cast<int>(i);
    // With a and c kept and a, b, c read, b goes in at row 1. Given distinct names, the first i
    // entries of `now` are all in files_ by step i, so the row is not past its end.
    beginInsertRows(QModelIndex(), row, row);
    files_.insert(files_.begin() + row, now[i]);
    endInsertRows();
  }
  // Kept files keep their order unless one was replaced by a file of another
  // time; then the whole list is taken anew.
  bool same = files_.size() == now.size();
  for (size_t i = 0; same && i < now.size(); ++i) same = files_[i].name == now[i].name;
  if (!same) {
    beginResetModel();
    files_ = std::move(now);
    pixmaps_.clear();
    missing_.clear();
    endResetModel();
  } else {
    for (size_t i = 0; i < now.size(); ++i) {
      // The same name with another size or playing time is taken as a replaced file: the cached
      // picture, which has the old time painted on it, has to go.
      if (files_[i].duration_s == now[i].duration_s && files_[i].bytes == now[i].bytes) continue;
      files_[i] = now[i];
      pixmaps_.remove(to_qstring(now[i].name));
      emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
    }
  }
  watch();
}

void PhotoGridModel::thumbnailsChanged() {
  // Thumbnails made since they were read: read those again when shown.
  const QSet<QString> missing = missing_;
  for (const QString& name : missing) {
    const int row = rowOf(name);
    if (row < 0) {
      missing_.remove(name);
      continue;
    }
    if (!QFileInfo::exists(to_qstring(files_[row].thumbnail))) continue;
    missing_.remove(name);
    pixmaps_.remove(name);
    emit dataChanged(index(row), index(row), {Qt::DecorationRole, kThumbnailReadyRole});
  }
}

int PhotoGridModel::rowOf(const QString& name) const {
  for (size_t i = 0; i < files_.size(); ++i)
    if (to_qstring(files_[i].name) == name) return static_cast<int>(i);
  return -1;
}

int PhotoGridModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(files_.size());
}

QVariant PhotoGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(files_.size())) return QVariant();
  const host::AlbumFile& f = files_[index.row()];
  const QString name = to_qstring(f.name);
  switch (role) {
    case Qt::DecorationRole: {
      if (QPixmap* p = pixmaps_.object(name)) return *p;
      // A name in missing_ is not asked for again: a failed read emits dataChanged, the view would
      // call data() once more and the reads would never end. A pixmap the cache has pushed out is
      // not in missing_ and is read anew.
      if (!missing_.contains(name)) requestThumbnail(index.row());
      return placeholder(f.video);
    }
    case Qt::AccessibleTextRole:
      return name;
    case Qt::AccessibleDescriptionRole:
    case Qt::ToolTipRole: {
      const QLocale locale;
      QStringList lines{name};
      if (f.mtime_ms > 0) lines << locale.toString(QDateTime::fromMSecsSinceEpoch(f.mtime_ms), QLocale::ShortFormat);
      if (f.video && f.duration_s >= 0) lines << tr("grid_playing_time").arg(playing_time(f.duration_s));
      lines << host::format_size(static_cast<qint64>(f.bytes));
      if (!pixmaps_.contains(name) && missing_.contains(name)) lines << tr("grid_no_thumbnail");
      return lines.join(role == Qt::ToolTipRole ? "\n" : ", ");
    }
    case kPathRole:
      return to_qstring(f.path);
    case kThumbnailReadyRole:
      return pixmaps_.contains(name);
    case kDurationRole:
      return f.video ? f.duration_s : -1;
    default:
      return QVariant();
  }
}

void PhotoGridModel::requestThumbnail(int row) const {
  const host::AlbumFile& f = files_[row];
  const QString name = to_qstring(f.name);
  // The view may ask many times before the read ends; one read is enough.
  if (pending_.contains(name)) return;
  pending_.insert(name);
  const QString path = to_qstring(f.thumbnail);
  const quint64 generation = generation_;
  const std::string data = config_.data_folder();
  // data() is const, but the result changes the model. The job gets copies of name, path and
  // folder, as files_ can change while it runs.
  auto* self = const_cast<PhotoGridModel*>(this);
  pool_->start([self, name, path, data, generation] {
    Loaded loaded{name, path.isEmpty() ? QImage() : read_thumbnail(data, path), generation};
    // Queued to the model's own thread, as the cache has no lock and a QPixmap is made there.
    QMetaObject::invokeMethod(
        self, [self, loaded] { self->thumbnailRead(loaded); }, Qt::QueuedConnection);
  });
}

void PhotoGridModel::thumbnailRead(const Loaded& loaded) {
  // Checked before pending_ is touched: after setAlbum() the same name there may belong to a read
  // for the new album.
  if (loaded.generation != generation_) return;
  pending_.remove(loaded.name);
  const int row = rowOf(loaded.name);
  if (row < 0) return;
  if (loaded.image.isNull()) {
    missing_.insert(loaded.name);
  } else {
    missing_.remove(loaded.name);
    auto* pixmap = new QPixmap(decorate(loaded.image, files_[row]));
    // The cost is in kilobytes, like kCacheKb, at 4 bytes a pixel: 90 x 45 gives 15. It is at
    // least 1, so tiny pictures count too. The cache owns the pixmap from here and may delete it
    // at once, so it is not used afterwards.
    pixmaps_.insert(loaded.name, pixmap, qMax(1, pixmap->width() * pixmap->height() * 4 / 1024));
  }
  emit dataChanged(index(row), index(row), {Qt::DecorationRole, kThumbnailReadyRole});
}

QPixmap PhotoGridModel::decorate(const QImage& thumb, const host::AlbumFile& file) const {
  QImage image = thumb.width() > kIcon || thumb.height() > kIcon
                     ? thumb.scaled(kIcon, kIcon, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                     : thumb;
  if (file.video) {
    // QPainter cannot paint on every format a reader may return, such as indexed ones.
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = p.font();
    font.setPixelSize(11);
    font.setBold(true);
    p.setFont(font);
    const QString text = QString::fromUtf8("\u25B6 ") + playing_time(file.duration_s);
    const QRect box = p.fontMetrics().boundingRect(text).adjusted(-4, -1, 4, 1);
    // Lies 3 pixels from the lower right corner: a 44 x 16 box on a 90 x 60 picture starts at 43,
    // 41. With an unknown length it holds the triangle alone.
    const QRect where(image.width() - box.width() - 3, image.height() - box.height() - 3, box.width(), box.height());
    QPainterPath path;
    path.addRoundedRect(where, 3, 3);
    p.fillPath(path, QColor(0, 0, 0, 170));
    p.setPen(Qt::white);
    p.drawText(where, Qt::AlignCenter, text);
  }
  return QPixmap::fromImage(image);
}

QPixmap PhotoGridModel::placeholder(bool video) {
  QImage image(kIcon, kIcon * 3 / 4, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(0xEE, 0xEE, 0xEE));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0xBB, 0xBB, 0xBB), 2));
  // On the 90 x 67 picture this leaves a frame of 42 x 35; the video triangle's tip then lies at x
  // 59, halfway down.
  const QRect frame = image.rect().adjusted(24, 16, -24, -16);
  if (video) {
    QPolygon play;
    play << frame.topLeft() + QPoint(8, 0) << QPoint(frame.right() - 6, frame.center().y())
         << frame.bottomLeft() + QPoint(8, 0);
    p.setBrush(QColor(0xCC, 0xCC, 0xCC));
    p.drawPolygon(play);
  } else {
    p.drawRect(frame);
    p.setBrush(QColor(0xCC, 0xCC, 0xCC));
    p.drawEllipse(QPoint(frame.left() + 9, frame.top() + 8), 3, 3);
    QPolygon hill;
    hill << frame.bottomLeft() << QPoint(frame.center().x(), frame.top() + 14) << frame.bottomRight();
    p.drawPolygon(hill);
  }
  return QPixmap::fromImage(image);
}

PhotoGrid::PhotoGrid(host::Config& config, store::AlbumIndex& album_index, QWidget* parent)
    : QListView(parent), model_(new PhotoGridModel(config, album_index, this)) {
  setObjectName("photoGrid");
  setModel(model_);
  setViewMode(QListView::IconMode);
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setFlow(QListView::LeftToRight);
  setWrapping(true);
  setUniformItemSizes(true);
  setIconSize(QSize(kIcon, kIcon));
  setGridSize(QSize(kCell, kCell));
  setSpacing(0);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setFrameShape(QFrame::NoFrame);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFocusPolicy(Qt::StrongFocus);
  setContextMenuPolicy(Qt::CustomContextMenu);
  setAccessibleName(tr("grid_name"));
  setAccessibleDescription(tr("grid_description"));
  connect(this, &QListView::activated, this, [this](const QModelIndex& index) { openIndex(index); });
  connect(this, &QWidget::customContextMenuRequested, this, &PhotoGrid::showMenu);
  // The first item becomes current once there is one, so that the keyboard
  // can start at once.
  connect(model_, &QAbstractItemModel::modelReset, this, [this] {
    if (model_->rowCount() > 0) setCurrentIndex(model_->index(0));
  });
  connect(model_, &QAbstractItemModel::rowsInserted, this, [this] {
    // Rows added while an item is current leave it where the person put it.
    if (!currentIndex().isValid() && model_->rowCount() > 0) setCurrentIndex(model_->index(0));
  });
}

QString PhotoGrid::currentPath() const { return currentIndex().data(PhotoGridModel::kPathRole).toString(); }

bool PhotoGrid::openIndex(const QModelIndex& index) {
  const QString path = index.data(PhotoGridModel::kPathRole).toString();
  if (path.isEmpty()) return false;
  return open_file(path, this);
}

void PhotoGrid::keyPressEvent(QKeyEvent* event) {
  // QListView opens on Enter only where the style says so; here always.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    // The key does not reach QListView, which in some styles would emit activated as well and open
    // the file twice.
    if (currentIndex().isValid()) openIndex(currentIndex());
    event->accept();
    return;
  }
  QListView::keyPressEvent(event);
}

void PhotoGrid::showMenu(const QPoint& pos) {
  QModelIndex index = indexAt(pos);
  QPoint where = pos;
  // Empty space, or the menu key with no item at that point, falls back to the current item and
  // opens the menu at its middle.
  if (!index.isValid()) {
    index = currentIndex();
    if (!index.isValid()) return;
    where = visualRect(index).center();
  }
  setCurrentIndex(index);
  // The menu is deleted when exec() returns; as a child of the grid alone it would stay until the
  // grid goes.
  std::unique_ptr<QMenu> menu(makeMenu(index));
  if (menu) menu->exec(viewport()->mapToGlobal(where));
}

QMenu* PhotoGrid::makeMenu(const QModelIndex& index) {
  if (!index.isValid()) return nullptr;
  const QString path = index.data(PhotoGridModel::kPathRole).toString();
  auto* menu = new QMenu(this);
  menu->setObjectName("photo_menu");
  // The open menu runs its own event loop, so reload() may move or remove rows meanwhile. This
  // index follows its row or becomes invalid, and openIndex() then finds no path and returns
  // false. The other two actions use the path as it was when the menu was made.
  const QPersistentModelIndex item(index);
  QAction* open = menu->addAction(tr("menu_open"), this, [this, item] { openIndex(item); });
  menu->setDefaultAction(open);
  menu->addAction(tr("menu_open_folder"), this, [this, path] { open_folder(QFileInfo(path).absolutePath(), this); });
  menu->addAction(tr("menu_copy_path"), this, [path] { copy_path(path); });
  return menu;
}

}  // namespace tavri::app
