#include "app/album_marks.h"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QSet>
#include <QStringList>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <set>

#include "app/activity_bar.h"
#include "app/album_panel.h"
#include "host/config.h"
#include "host/library.h"
#include "host/store_check.h"

namespace tavri::app {

AlbumMarks::AlbumMarks(host::StoreCheck& check, host::Config& config, QTreeWidget* tree, ActivityBar* bar,
                       QObject* parent)
    : QObject(parent), config_(config), tree_(tree), bar_(bar) {
  connect(&check, &host::StoreCheck::problemFound, this, &AlbumMarks::add);
  // A rebuild of the tree makes new items: the marks go on them again.
  connect(tree_->model(), &QAbstractItemModel::rowsInserted, this, &AlbumMarks::applySoon);
  connect(tree_->model(), &QAbstractItemModel::modelReset, this, &AlbumMarks::applySoon);
  if (bar_ != nullptr) connect(bar_, &ActivityBar::openProblemsChanged, this, &AlbumMarks::dropEnded);
}

namespace {

QString since_text(const host::FileProblem& p) {
  return QLocale().toString(QDateTime::fromMSecsSinceEpoch(p.since_ms), QLocale::ShortFormat);
}

// Whether `known` tells the damage of `p` in other words: the same file
// damaged since the same time, without a good version at the second copy or
// with one of any date.
bool tells_same_damage(const QString& known, const host::FileProblem& p) {
  host::FileProblem plain = p;
  plain.good_copy_ms = 0;
  if (known == AlbumMarks::problemText(plain)) return true;
  const QString marker = QStringLiteral("\x01");
  const QStringList around =
      AlbumMarks::tr("problem_damaged_good_copy").arg(p.name, p.album, p.owner, since_text(p), marker).split(marker);
  return around.size() == 2 && known.size() > around[0].size() + around[1].size() && known.startsWith(around[0]) &&
         known.endsWith(around[1]);
}

}  // namespace

QString AlbumMarks::problemText(const host::FileProblem& p) {
  const QString since = since_text(p);
  if (p.kind == host::FileProblem::kDamaged && p.good_copy_ms > 0) {
    const QString good =
        QLocale().toString(QDateTime::fromMSecsSinceEpoch(p.good_copy_ms).date(), QLocale::ShortFormat);
    return tr("problem_damaged_good_copy").arg(p.name, p.album, p.owner, since, good);
  }
  if (p.kind == host::FileProblem::kDamaged) return tr("problem_damaged").arg(p.name, p.album, p.owner, since);
  return tr("problem_removed").arg(p.name, p.album, p.owner, since);
}

void AlbumMarks::add(const host::FileProblem& p) {
  const QString text = problemText(p);
  // The stored file, so that the list offers to restore it from the second
  // copy; a problem already open about it (told by an earlier round, or kept
  // from an earlier run) is not told again. The same damage told in other
  // words (the second copy's good version confirmed again, or no longer
  // there) takes the place of the earlier words.
  // A file of a kept folder is named by its whole path; the second copy
  // holds the album root's files only, so it is offered no restore.
  const QString relative = p.owner + "/" + p.access + "/" + p.album + "/" + p.name;
  const QString file = p.kept_folder.isEmpty() ? relative : p.kept_folder + "/" + relative;
  bool open = false;
  bool reworded = false;
  if (bar_ != nullptr) {
    for (const ActivityBar::Problem& known : bar_->problems()) {
      if (!known.open() || known.file != file) continue;
      open = open || known.text == text;
      reworded = reworded || (p.kind == host::FileProblem::kDamaged && tells_same_damage(known.text, p));
    }
    if (!open) {
      if (reworded) bar_->clearFileProblems(file);
      bar_->addProblem(text, QString(), 0, p.kept_folder.isEmpty() ? file : QString());
    }
  }
  const std::string data = p.kept_folder.isEmpty() ? config_.data_folder() : p.kept_folder.toStdString();
  const std::string album = host::album_folder(data, p.owner.toStdString(), p.access == "public" ? "public" : "private",
                                               p.album.toStdString());
  if (album.empty()) return;
  marks_[album][file] = text;
  apply();
}

QStringList AlbumMarks::marksOf(const std::string& album_path) const {
  QStringList lines;
  auto it = marks_.find(album_path);
  if (it != marks_.end())
    for (const auto& [file, text] : it->second) lines << text;
  return lines;
}

void AlbumMarks::dropEnded() {
  if (bar_ == nullptr) return;
  QSet<QString> open;
  for (const ActivityBar::Problem& p : bar_->problems())
    if (p.open() && !p.file.isEmpty()) open.insert(p.file);
  bool dropped = false;
  std::set<std::string> unmarked;
  // Paths that lose their last line are noted before they are erased, since the icons are still to
  // be taken off and apply() just sets them.
  for (auto album = marks_.begin(); album != marks_.end();) {
    for (auto file = album->second.begin(); file != album->second.end();) {
      if (open.contains(file->first)) {
        ++file;
      } else {
        file = album->second.erase(file);
        dropped = true;
      }
    }
    if (album->second.empty()) unmarked.insert(album->first);
    album = album->second.empty() ? marks_.erase(album) : std::next(album);
  }
  // Many changes in the bar concern no mark; the tree is then left alone.
  if (!dropped) return;
  for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
    auto* album = dynamic_cast<AlbumTreeItem*>(*it);
    if (album != nullptr && unmarked.count(album->path()) != 0) album->setIcon(0, QIcon());
  }
  // The panel gives every album its own tool tip again; apply() then marks
  // those still marked.
  for (QObject* o = tree_->parent(); o != nullptr; o = o->parent()) {
    if (auto* panel = qobject_cast<AlbumPanel*>(o)) {
      panel->refreshAlbum();
      break;
    }
  }
  applySoon();
}

// Gathers the many row insertions of a rebuild into one apply(). Running from the event loop also
// puts it after the panel has set its own tool tips, which would otherwise cover the marks' ones.
void AlbumMarks::applySoon() {
  if (pending_) return;
  pending_ = true;
  QTimer::singleShot(0, this, [this] {
    pending_ = false;
    apply();
  });
}

void AlbumMarks::apply() {
  const QIcon warning = QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
  for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
    auto* album = dynamic_cast<AlbumTreeItem*>(*it);
    if (album == nullptr) continue;
    auto mark = marks_.find(album->path());
    if (mark == marks_.end()) continue;
    album->setIcon(0, warning);
    album->setToolTip(0, tr("album_mark_tooltip") + "\n" + marksOf(album->path()).join('\n'));
  }
}

}  // namespace tavri::app
