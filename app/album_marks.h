#pragma once
// The problems of stored files in the window: each file the check finds
// damaged or removed outside the program goes to the status bar's problems
// (ActivityBar::addProblem, "damaged since <date>, the phone may still have
// it", with the file, so that the list offers its restore from the second
// copy; once only while that problem is open) and marks its album in the
// Photos tab's tree with a warning icon and a tooltip naming the files. The
// marks follow the tree through its rebuilds, and a file's mark goes when its
// problem ends (the file restored, or the problem dismissed).
// It only presents host::StoreCheck. User-interface thread only.

#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <string>

class QTreeWidget;

namespace tavri::host {
class Config;
struct FileProblem;
class StoreCheck;
}  // namespace tavri::host

namespace tavri::app {

class ActivityBar;

class AlbumMarks : public QObject {
  Q_OBJECT
 public:
  // Marks the album items (AlbumTreeItem) of `tree` (albums of `config`'s
  // data folder) with the problems `check` finds and tells `bar` (may be
  // null); all outlive this object.
  AlbumMarks(host::StoreCheck& check, host::Config& config, QTreeWidget* tree, ActivityBar* bar,
             QObject* parent = nullptr);

  // The problem as the status bar shows it; a damaged file whose good
  // version the second copy holds (good_copy_ms) names that version's date
  // instead of the phone.
  static QString problemText(const host::FileProblem& problem);
  // Marks the album of `problem` and tells the bar.
  void add(const host::FileProblem& problem);
  // The lines of the album folder `album_path`'s mark; empty when unmarked.
  QStringList marksOf(const std::string& album_path) const;

 private:
  void apply();
  // Drops the marks of files whose problem is no longer open in the bar and
  // rebuilds the tree without them.
  void dropEnded();
  void applySoon();

  host::Config& config_;
  QTreeWidget* tree_;
  ActivityBar* bar_;
  // By album folder path, then by stored file (USER/ACCESS/ALBUM/NAME): the
  // lines of the mark.
  std::map<std::string, std::map<QString, QString>> marks_;
  bool pending_ = false;
};

}  // namespace tavri::app
