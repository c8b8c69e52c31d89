#pragma once
// The interface catalogue compiled into the program under
// ":/res/lang/lang_<locale>.qm" (English and Simplified Chinese).

class QCoreApplication;
class QString;
class QTranslator;

namespace tavri::app {

// Makes the compiled-in resources (catalogues and images) available. Call once
// after the application object exists; harmless twice.
void init_resources();

// The resource path for a locale name such as "en_US": ":/res/lang/lang_en_US.qm".
QString catalogue_path(const QString& locale_name);

// Loads the catalogue for `locale_name` into `translator` with QTranslator's
// standard search (the name, then cut back at its last '_' or '.'), so every
// English locale finds lang_en.qm, zh_CN finds lang_zh_CN.qm and any other
// locale finds nothing. Writes "LOAD FINISHED <path>" or
// "COULD NOT INSTALL TRANSLATIONS <path>" to the debug log. True when loaded.
bool load_catalogue(QTranslator& translator, const QString& locale_name);

// Start-up: loads the catalogue for the system locale (QLocale().name()) into
// a new translator and installs it in `app` when it loaded. Returns the
// installed translator (never deleted by the program: it serves the whole
// run), or null when no catalogue fits the locale.
QTranslator* install_translation(QCoreApplication& app);

}  // namespace tavri::app
