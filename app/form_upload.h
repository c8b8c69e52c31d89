#pragma once
// The album panel: the data folder under the album root as a three-level tree
// (user, access kind, album). Rebuilt from disk at construction, whenever the
// album root or the data folder changes and whenever a phone creates an album.
// It only presents: the host makes the data folder and hands finished uploads
// to the thumbnail worker. User-interface thread only.

#include <QTreeWidgetItem>
#include <QWidget>

#include <string>

class QFileSystemWatcher;

namespace Ui {
class FormUpload;
}

// An album in the tree; remembers the full path of its album folder.
class AlbumTreeItem : public QTreeWidgetItem {
 public:
  explicit AlbumTreeItem(const std::string& path);
  ~AlbumTreeItem() override;

  const std::string& path() const { return path_; }
  // The folder a double-click opens: the album's "raw" folder when it
  // exists, otherwise the album folder itself.
  std::string openTarget() const;
  // Opens openTarget() in the system's file manager.
  void onDoubleClick();

 private:
  std::string path_;
};

class FormUpload : public QWidget {
  Q_OBJECT
 public:
  // Watches the album root and the data folder, connects to ServerProxy::I()
  // and builds the tree.
  explicit FormUpload(QWidget* parent = nullptr);
  ~FormUpload() override;

  void setupListWidget();
  // Clears the tree and rebuilds it from the data folder.
  void refreshAlbum();
  // Adds the subtree of one user (null does nothing).
  void addAlbum(const char* user);

 private:
  // Receivers of the ServerProxy signals, the watcher and the tree, connected
  // by member pointer (plain members, so that uic's connectSlotsByName does
  // not warn about their "on_" names).
  void on_auth_success(const QString& user);
  void on_mkdir(const QString& user, const QString& dir);
  void on_dir_data_changed(const QString& path);
  void treeItemDoubleClicked(QTreeWidgetItem* item, int column);

  Ui::FormUpload* ui;
  QFileSystemWatcher* watcher_;
};
