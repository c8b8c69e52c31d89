#pragma once
// The photo grid of the Photos tab: the files of one album as their 90-pixel
// thumbnails, newest first. The list of files is read when the album is
// chosen and again when its raw folder changes (a file arrived); thumbnails
// are read only for the items the view shows, on a small thread pool of the
// model's own, and kept in a bounded cache. A file whose thumbnail is not made
// yet shows a placeholder until its thumbnail appears in the thumb folder.
// Videos carry their playing time. User-interface thread only.

#include <QAbstractListModel>
#include <QCache>
#include <QImage>
#include <QListView>
#include <QPixmap>
#include <QSet>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "host/library.h"

class QFileSystemWatcher;
class QMenu;
class QThreadPool;
class QTimer;

namespace tavri::host {
class Config;
}
namespace tavri::store {
class AlbumIndex;
}

namespace tavri::app {

class PhotoGridModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    kPathRole = Qt::UserRole + 1,  // QString: the stored file's full path
    kThumbnailReadyRole,           // bool: the decoration is the file's thumbnail
    kDurationRole,                 // int: playing time in seconds, -1 unknown or no video
  };

  // The albums of `config`'s data folder, playing times from `index`; both
  // outlive the model.
  PhotoGridModel(host::Config& config, store::AlbumIndex& index, QObject* parent = nullptr);
  ~PhotoGridModel() override;

  // Shows <user>/<access>/<album> of the current data folder; an empty user
  // shows nothing.
  void setAlbum(const QString& user, const QString& access, const QString& album);
  const QString& user() const { return user_; }
  const QString& access() const { return access_; }
  const QString& album() const { return album_; }
  // Reads the album's files again and inserts or removes what changed.
  void reload();

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // The placeholder of a file without a thumbnail yet.
  static QPixmap placeholder(bool video);

 private:
  struct Loaded {
    QString name;
    QImage image;  // null: no thumbnail file
    quint64 generation;
  };
  void requestThumbnail(int row) const;
  void thumbnailRead(const Loaded& loaded);
  void thumbnailsChanged();
  QPixmap decorate(const QImage& thumb, const host::AlbumFile& file) const;
  int rowOf(const QString& name) const;
  void watch();

  host::Config& config_;
  store::AlbumIndex& index_;
  QString user_, access_, album_;
  std::vector<host::AlbumFile> files_;
  quint64 generation_ = 0;
  mutable QCache<QString, QPixmap> pixmaps_;  // name -> decorated thumbnail
  mutable QSet<QString> pending_;             // names being read
  QSet<QString> missing_;                     // names whose thumbnail did not exist when read
  QThreadPool* pool_;
  QFileSystemWatcher* watcher_;
  QTimer* settle_;
};

// The grid: a QListView in icon mode over a PhotoGridModel. Enter, Return or
// a double-click opens the current photo with the desktop's default viewer;
// the context menu (also by its key) offers Open, Open folder and Copy path.
class PhotoGrid : public QListView {
  Q_OBJECT
 public:
  // Over a PhotoGridModel of `config` and `index`, which outlive the grid.
  PhotoGrid(host::Config& config, store::AlbumIndex& index, QWidget* parent = nullptr);
  PhotoGridModel* photos() const { return model_; }

  // The current item's file path, empty when none.
  QString currentPath() const;
  // Opens the file of `index` (open_file); false when none or it failed.
  bool openIndex(const QModelIndex& index);
  // The context menu of `index` (Open, Open folder, Copy path), owned by
  // the caller; null for an invalid index.
  QMenu* makeMenu(const QModelIndex& index);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void showMenu(const QPoint& pos);

  PhotoGridModel* model_;
};

}  // namespace tavri::app
