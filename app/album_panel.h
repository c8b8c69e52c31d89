#pragma once
// The album panel: the data folder under the album root as a three-level tree
// (user, access kind, album), users and albums in the locale's order, each
// album with its photos, videos, size and the time its last file arrived.
//
// The tree follows the disk: the album root, the data folder and every user
// and access folder are watched, so a user, access folder or album appears
// however it was made; a phone's album creation and upload begin bring it at
// once. A change re-reads the three folder levels (never the albums' files)
// and rebuilds only when the structure differs, keeping expansion, selection
// and scroll position. Counts come from the album index and the upload
// events. With no album at all the panel shows how to pair a phone instead.
// It only presents: the host makes the data folder and hands finished uploads
// to the thumbnail worker. User-interface thread only.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTreeWidgetItem>
#include <QWidget>

#include <map>
#include <string>
#include <vector>

class QFileSystemWatcher;
class QMenu;
class QTimer;

namespace tavri::host {
class Session;
}

namespace Ui {
class AlbumPanel;
}

namespace tavri::app {

class PhotoGrid;

// An album in the tree; remembers the full path of its album folder.
class AlbumTreeItem : public QTreeWidgetItem {
 public:
  // Item data roles of column 1 with the album's counts.
  enum Role { kPhotosRole = Qt::UserRole + 1, kVideosRole, kBytesRole };

  explicit AlbumTreeItem(const std::string& path);
  ~AlbumTreeItem() override;

  const std::string& path() const { return path_; }
  // The folder a double-click opens: the album's "raw" folder when it
  // exists, otherwise the album folder itself.
  std::string openTarget() const;
  // Opens openTarget() in the system's file manager (open_folder shows its
  // path when no file manager can); false when the folder is missing or
  // could not be opened.
  bool onDoubleClick();

 private:
  std::string path_;
};

class AlbumPanel : public QWidget {
  Q_OBJECT
 public:
  // Watches the album root and the data folder tree of `session` (which
  // outlives the panel), follows its connection events and start-up scan,
  // and builds the tree.
  explicit AlbumPanel(host::Session& session, QWidget* parent = nullptr);
  ~AlbumPanel() override;

  void setupListWidget();
  // Re-reads the folder structure; rebuilds the tree when it changed
  // (keeping what was expanded, selected and scrolled to) and refreshes every
  // album's counts.
  void refreshAlbum();

  // True while the "no photos yet" hint is shown instead of the tree.
  bool showsEmptyState() const;

  // The keys of the expanded users and access folders, and expanding those
  // of `keys` that are in the tree (to bring back a restart's tree).
  QStringList expandedKeys() const;
  void expandKeys(const QStringList& keys);

  // The grid of the selected album's photos (hidden while no album is
  // selected).
  PhotoGrid* photoGrid() const { return grid_; }
  // The context menu of a tree item: Open (its photos in the grid), Open
  // folder (as a double-click does) and Copy path for an album; null for
  // any other item. Owned by the caller.
  QMenu* makeAlbumMenu(QTreeWidgetItem* item);
  // The splitter between the tree and the grid, for the window to remember.
  QByteArray splitterState() const;
  void restoreSplitterState(const QByteArray& state);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  // The empty state's button: show the pairing code.
  void pairingRequested();
  // A folder of the album store cannot be read or opened.
  void folderProblem(const QString& path);
  // The person expanded or collapsed an item.
  void expansionChanged();

 private:
  struct AccessFolder {
    std::string dir;  // "private" or "public"
    std::vector<std::string> albums;
    bool operator==(const AccessFolder& o) const { return dir == o.dir && albums == o.albums; }
  };
  struct UserFolder {
    std::string name;
    std::vector<AccessFolder> access;
    bool operator==(const UserFolder& o) const { return name == o.name && access == o.access; }
  };

  // Receivers of the EventBridge signals, the watcher and the tree, connected
  // by member pointer (plain members, so that uic's connectSlotsByName does
  // not warn about their "on_" names).
  void on_auth_success(const QString& user);
  void on_mkdir(const QString& user, const QString& dir);
  void on_dir_data_changed(const QString& path);
  void on_upload_begin(qint64 conn, const QString& user, const QString& access, const QString& album,
                       const QString& name, qint64 length);
  void on_upload_end(qint64 conn, const QString& user, const QString& access, const QString& album, const QString& name,
                     qint64 received, int result);
  void treeItemDoubleClicked(QTreeWidgetItem* item, int column);
  void currentAlbumChanged(QTreeWidgetItem* item);
  void showAlbumMenu(const QPoint& pos);
  void setItemToolTips(QTreeWidgetItem* item);

  std::vector<UserFolder> readStructure(const std::string& data_folder) const;
  // The albums of a data folder the library was moved from but which the
  // person kept (app/old_libraries.h): one greyed item for the folder, with
  // "Forget old folder", and its users, access kinds and albums below it.
  void addOldLibrary(const std::string& data_folder, const std::vector<UserFolder>& users);
  void rebuild(const std::vector<UserFolder>& users);
  void addUser(const UserFolder& user);
  void updateDetails(AlbumTreeItem* item);
  void updateAllDetails();
  AlbumTreeItem* findAlbum(const QString& user, const QString& access, const QString& album) const;
  void watchFolders();
  void showEmptyStateIfNoAlbums();

  host::Session& session_;
  Ui::AlbumPanel* ui;
  PhotoGrid* grid_ = nullptr;
  QFileSystemWatcher* watcher_;
  QTimer* settle_;  // gathers a burst of folder changes into one re-read
  std::vector<UserFolder> shown_;
  std::vector<std::pair<std::string, std::vector<UserFolder>>> old_shown_;
  bool built_ = false;
  bool rebuilding_ = false;
  // Arrival time of the latest file per album path, from the upload events.
  std::map<std::string, QDateTime> arrived_;
};

}  // namespace tavri::app
