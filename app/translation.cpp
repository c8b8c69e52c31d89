/*
 * Finds the catalogue for a locale among the compiled-in resources and installs it in the
 * application. init_resources goes first, so that the resource paths are there to load from.
 */
#include "app/translation.h"

#include "app/log_category.h"

#include <QCoreApplication>
#include <QLocale>
#include <QString>
#include <QTranslator>

// Q_INIT_RESOURCE names a function of the global namespace.
static void init_tavri_resources() { Q_INIT_RESOURCE(tavri_resources); }

namespace tavri::app {

void init_resources() { init_tavri_resources(); }

QString catalogue_path(const QString& locale_name) { return QString(":/res/lang/lang_%1.qm").arg(locale_name); }

bool load_catalogue(QTranslator& translator, const QString& locale_name) {
  const QString path = catalogue_path(locale_name);
  if (translator.load(path)) {
    // Logs the path asked for, not the file found: en_US logs lang_en_US.qm even when lang_en.qm
    // was loaded.
    base::log::debug(lcWindow, "LOAD FINISHED \"%s\"", qUtf8Printable(path));
    return true;
  }
  base::log::debug(lcWindow, "COULD NOT INSTALL TRANSLATIONS  \"%s\"", qUtf8Printable(path));
  return false;
}

QTranslator* install_translation(QCoreApplication& app) {
  auto* translator = new QTranslator();
  if (!load_catalogue(*translator, QLocale().name())) {
    // The translator has no parent, so nothing else would free it.
    delete translator;
    return nullptr;
  }
  app.installTranslator(translator);
  return translator;
}

}  // namespace tavri::app
