// The pairing QR code: the helper's bitmap, the picture on the label (decoded
// back with zbar), and the dialog against a server started on a free port.
#include <gtest/gtest.h>

#include <qrencode.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTranslator>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_helpers.h"
#include "app/pairing_dialog.h"
#include "app/qr_image.h"
#include "app/translation.h"
#include "host/session.h"
#include "tests/support/app_env.h"
#include "tests/support/log_lines.h"

using namespace tavri;

namespace {

// GoogleTest owns the registered environment and deletes it, so this pointer is only borrowed. The
// tests share its one session: a server started by one test is still running for the next, and a
// token set by one stays until another sets its own.
AppTestEnv* const g_env = static_cast<AppTestEnv*>(::testing::AddGlobalTestEnvironment(
    new AppTestEnv("tavri-app-qr", AppTestEnvOptions{/*private_tmp=*/false, /*own_album_root=*/true})));

// One deleter serves both owners, the overload being picked by pointer type. `unique_ptr` skips
// its deleter on null, so a failed encode needs no special case here.
struct QrFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
  void operator()(app::QrImage* h) const { app::free_qr_image(h); }
};

// Modules along one side of the symbol for `text`. Version 0 lets libqrencode take the smallest
// symbol that fits, so the width grows with the text; level and mode must match those of the code
// under test or the sizes compared would differ. On failure the -1 makes an expected size
// negative, which no picture has.
int symbol_width(const std::string& text) {
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1));
  return code ? code->width : -1;
}

// Decodes every QR symbol in `img` with zbarimg; "" when none was found.
std::string zbar_decode(const QImage& img, const std::string& name) {
  const QString zbar = QStandardPaths::findExecutable("zbarimg");
  // A missing tool fails the test instead of skipping it. `ADD_FAILURE` is used because the
  // `ASSERT_` macros cannot return from a function that yields a value.
  if (zbar.isEmpty()) {
    ADD_FAILURE() << "zbarimg not found (package zbar-tools)";
    return {};
  }
  const QString file = QString::fromStdString(g_env->base() + "/" + name + ".png");
  if (!img.save(file, "PNG")) {
    ADD_FAILURE() << "cannot save " << file.toStdString();
    return {};
  }
  QProcess p;
  // The order of the switches matters: all symbologies are turned off first, then QR alone is
  // turned on again. `--raw` leaves out the type prefix, so the output can be compared with the
  // payload directly.
  p.start(zbar, {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", file});
  // Also false when the process could not start. The second wait lets the killed process end
  // before `p` is destroyed.
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished(5000);
    ADD_FAILURE() << "zbarimg did not finish";
    return {};
  }
  std::string out = p.readAllStandardOutput().toStdString();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The picture on a white margin, as the dialog's white background shows it.
QImage with_margin(const QImage& img, int margin) {
  QImage out(img.width() + 2 * margin, img.height() + 2 * margin, QImage::Format_RGB888);
  out.fill(Qt::white);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) out.setPixel(x + margin, y + margin, img.pixel(x, y));
  return out;
}

bool only_black_and_white(const QImage& img) {
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      // The mask drops the alpha byte, so opaque black 0xFF000000 compares as 0.
      const QRgb p = img.pixel(x, y) & 0xFFFFFF;
      if (p != 0x000000 && p != 0xFFFFFF) return false;
    }
  }
  return true;
}

// Starts the real server on a free port; a port lost to a race would make it
// end the process, so the message hook fails loudly instead.
bool start_server() { return g_env->session().started() || g_env->start_session() > 0; }

}  // namespace

// Checks the helper pixel by pixel against libqrencode's own modules, whose low bit is 1 for dark.
// With 37 modules and scale 3, pixel (4, 7) belongs to column 1, row 2, which is `data[2 * 37 +
// 1]`.
TEST(AppQrHelper, ModulesBecomeScaleSquaresWithoutQuietZone) {
  const std::string text = "tv://192.168.1.23:21575,token:0a1b2c3d";
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1));
  ASSERT_TRUE(code);
  for (int scale : {1, 3, 4}) {
    SCOPED_TRACE(scale);
    std::unique_ptr<app::QrImage, QrFree> h(app::make_qr_image(text.c_str(), QR_ECLEVEL_H, QR_MODE_8, scale));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->scale, scale);
    // Fatal on purpose: the loop below derives its index into `code->data` from `h->size`, so a
    // larger size would read past the modules.
    ASSERT_EQ(h->size, code->width * scale);
    // Counted rather than expected one by one, so a wrong picture gives one failure instead of
    // thousands.
    int mismatches = 0;
    for (int y = 0; y < h->size; ++y)
      for (int x = 0; x < h->size; ++x)
        if (app::qr_pixel(h.get(), x, y) != (code->data[(y / scale) * code->width + x / scale] & 1)) ++mismatches;
    EXPECT_EQ(mismatches, 0);
    // The finder pattern sits in the very corner: no light margin.
    EXPECT_EQ(app::qr_pixel(h.get(), 0, 0), 1);
    // Only three corners are tested, since a QR symbol has no finder pattern at the bottom right.
    EXPECT_EQ(app::qr_pixel(h.get(), h->size - 1, 0), 1);
    EXPECT_EQ(app::qr_pixel(h.get(), 0, h->size - 1), 1);
  }
}

TEST(AppQrHelper, ScaleBelowOneMeansTenAndOutsideIsLight) {
  for (int scale : {0, -5}) {
    std::unique_ptr<app::QrImage, QrFree> h(app::make_qr_image("abc", QR_ECLEVEL_H, QR_MODE_8, scale));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->scale, 10);
    EXPECT_EQ(h->size, 10 * symbol_width("abc"));
  }
  std::unique_ptr<app::QrImage, QrFree> h(app::make_qr_image("abc", QR_ECLEVEL_H, QR_MODE_8, 3));
  ASSERT_TRUE(h);
  const int s = h->size;
  EXPECT_EQ(app::qr_pixel(h.get(), s - 1, s - 1 - 3 * 7), 0);  // inside, a light module below the finder
  // Valid coordinates run from 0 to s - 1, so s is the first one outside on either axis.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{s, 0}, {0, s}, {-1, 0}, {0, -1}, {s, s}})
    EXPECT_EQ(app::qr_pixel(h.get(), x, y), 0) << x << "," << y;
  EXPECT_EQ(app::qr_pixel(nullptr, 0, 0), 0);
  // The numbers are not zero, so pixel (0, 0) has to be light because of the null pointer and not
  // because the picture has no extent.
  app::QrImage empty{nullptr, 5, 1};
  EXPECT_EQ(app::qr_pixel(&empty, 0, 0), 0);
  EXPECT_EQ(app::make_qr_image(nullptr, QR_ECLEVEL_H, QR_MODE_8, 3), nullptr);
  // Passes by not crashing; there is no result to compare.
  app::free_qr_image(nullptr);
}

TEST(AppQrPicture, PictureDecodesToThePayload) {
  struct Case {
    const char* text;
  };
  // The last case pairs a long address and the highest port with an empty token, so the decoded
  // text must end right after the colon.
  const Case cases[] = {{"tv://192.168.1.23:21575,token:0a1b2c3d"},
                        {"tv://10.0.0.7:21575,token:ffffffff"},
                        {"tv://172.16.254.254:65535,token:"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QImage img = app::qr_picture(c.text, 3);
    const int size = 3 * symbol_width(c.text);
    ASSERT_EQ(img.size(), QSize(size, size));
    EXPECT_TRUE(only_black_and_white(img));
    EXPECT_EQ(img.pixel(0, 0) & 0xFFFFFF, 0u) << "the border modules start at the edge";
    // The picture has no light border of its own, and 12 pixels at scale 3 give the 4 modules of
    // quiet zone a QR reader expects.
    EXPECT_EQ(zbar_decode(with_margin(img, 12), "label" + std::to_string(n++)), c.text);
  }
}

TEST(AppQrPicture, ThirtySevenModulesGive111PixelsAndNoSymbolNoPicture) {
  const char* text = "tv://192.168.1.23:21575,token:0a1b2c3d";
  // The text has 38 bytes, more than the 34 a version 4 symbol holds at level H, so version 5 is
  // used: 17 + 4 * 5 = 37 modules, and 37 * 3 = 111 pixels.
  ASSERT_EQ(symbol_width(text), 37);
  EXPECT_EQ(app::qr_picture(text, 3).size(), QSize(111, 111));
  EXPECT_TRUE(app::qr_picture("", 3).isNull());  // libqrencode makes no symbol of an empty text
}

TEST(AppQrPayload, FormatIsFixed) {
  EXPECT_EQ(host::pairing_payload("192.168.1.23:21575", "0a1b2c3d"), "tv://192.168.1.23:21575,token:0a1b2c3d");
  // Empty parts are not refused; only the length makes the result empty.
  EXPECT_EQ(host::pairing_payload("", ""), "tv://,token:");
  EXPECT_EQ(host::pairing_payload(std::string(300, '1'), "t"), "") << "an over-long payload is refused, not cut";
}

TEST(AppQrDialog, ShowsTheServersAddressAndToken) {
  ASSERT_TRUE(start_server());
  const std::string token = "9f8e7d6c";
  // Set before the dialog is built, because the dialog encodes the token it finds at construction.
  g_env->session().token().set(token);
  const std::string addr = g_env->session().local_ip() + ":" + std::to_string(g_env->session().port());
  ASSERT_EQ(g_env->session().local_address(), addr);

  QTranslator en;
  ASSERT_TRUE(app::load_catalogue(en, "en_US"));
  // The catalogue is installed only around the constructor, yet the English texts are expected
  // afterwards: they are set during construction and must survive the translator's removal.
  QCoreApplication::installTranslator(&en);
  // Drops earlier lines, so that the log checks at the end cover only what building the dialog
  // wrote.
  log_lines_clear();
  log_lines_collect();
  auto dialog = std::make_unique<app::PairingDialog>(g_env->session());
  log_lines_stop();
  QCoreApplication::removeTranslator(&en);

  EXPECT_EQ(dialog->objectName(), "PairingDialog");
  EXPECT_EQ(dialog->size(), QSize(300, 300));
  EXPECT_EQ(dialog->windowTitle(), "QR");
  EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(dialog->styleSheet(), "background-color:#FFF");
  EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(dialog->windowFlags() & Qt::WindowContextHelpButtonHint);

  auto* qr = dialog->findChild<QLabel*>("label_qr");
  auto* ip = dialog->findChild<QLabel*>("label_local_ip");
  auto* scan = dialog->findChild<QLabel*>("label_scan");
  ASSERT_TRUE(qr && ip && scan);
  EXPECT_EQ(ip->text(), QString::fromStdString(addr));
  EXPECT_EQ(scan->text(), "scan QR by tavri");
  dialog->show();
  // The geometry below is valid only once the show and layout events have run.
  QApplication::processEvents();
  // Laid out at the first size as designed: the two lines centred across
  // the dialog at 250 and 270, the code centred above them, 3 pixels a module.
  EXPECT_EQ(ip->geometry(), QRect(0, 250, 300, 20));
  EXPECT_EQ(scan->geometry(), QRect(0, 270, 300, 20));
  EXPECT_EQ(ip->alignment(), Qt::AlignCenter);
  EXPECT_EQ(scan->alignment(), Qt::AlignCenter);

  const std::string payload = "tv://" + addr + ",token:" + token;
  const int size = 3 * symbol_width(payload);
  EXPECT_EQ(dialog->codeScale(), 3);
  const QImage code = qr->pixmap(Qt::ReturnByValue).toImage();
  EXPECT_EQ(code.size(), QSize(size, size));
  // The label fills the whole area above the address, and its centred alignment places the smaller
  // code within it.
  EXPECT_EQ(qr->geometry(), QRect(0, 0, 300, 250));
  EXPECT_EQ(qr->alignment(), Qt::AlignCenter);
  EXPECT_TRUE(only_black_and_white(code));

  // What the user sees: the whole dialog, its white background as margin.
  EXPECT_EQ(zbar_decode(dialog->grab().toImage(), "dialog"), payload);

  // A larger dialog draws a larger code, still whole modules of pure black
  // and white, still centred above the address; back at the first size it
  // is drawn as first.
  const struct {
    QSize dialog;
    int scale;
  } sizes[] = {{QSize(600, 600), 6}, {QSize(900, 500), 5}, {QSize(300, 300), 3}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.dialog.width());
    dialog->resize(c.dialog);
    QApplication::processEvents();
    EXPECT_EQ(dialog->codeScale(), c.scale);
    const QImage big = qr->pixmap(Qt::ReturnByValue).toImage();
    EXPECT_EQ(big.size(), QSize(c.scale * symbol_width(payload), c.scale * symbol_width(payload)));
    EXPECT_TRUE(only_black_and_white(big));
    // The address keeps its distance from the bottom edge: at height 600 it starts at 550, as it
    // started at 250 of 300.
    EXPECT_EQ(ip->geometry(), QRect(0, c.dialog.height() - 50, c.dialog.width(), 20));
    EXPECT_EQ(zbar_decode(dialog->grab().toImage(), "dialog-" + std::to_string(c.scale)), payload);
  }

  bool qr_line = false;
  for (const std::string& line : log_lines()) {
    // The address may be logged but the token may not, as it is what lets a phone sign in.
    EXPECT_EQ(line.find(token), std::string::npos) << "token in the log: " << line;
    if (line.find("qr") != std::string::npos && line.find(addr) != std::string::npos) qr_line = true;
  }
  EXPECT_TRUE(qr_line);
}

// Both dialogs are shown and decoded after the second token is set, so the first would fail here
// if it read the token again when shown or painted.
TEST(AppQrDialog, EachDialogEncodesTheTokenOfItsConstruction) {
  ASSERT_TRUE(start_server());
  const std::string addr = g_env->session().local_address();
  g_env->session().token().set("11111111");
  app::PairingDialog first(g_env->session());
  g_env->session().token().set("22222222");
  app::PairingDialog second(g_env->session());
  first.show();
  second.show();
  QApplication::processEvents();
  EXPECT_EQ(zbar_decode(first.grab().toImage(), "first"), "tv://" + addr + ",token:11111111");
  EXPECT_EQ(zbar_decode(second.grab().toImage(), "second"), "tv://" + addr + ",token:22222222");
}

// Checks texts only, so it does not start the server and says nothing about the code drawn.
TEST(AppQrDialog, ChineseTitleAndHint) {
  QTranslator zh;
  ASSERT_TRUE(app::load_catalogue(zh, "zh_CN"));
  QCoreApplication::installTranslator(&zh);
  app::PairingDialog dialog(g_env->session());
  QCoreApplication::removeTranslator(&zh);
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("本机二维码"));
  EXPECT_EQ(dialog.findChild<QLabel*>("label_scan")->text(), QString::fromUtf8("使用手机 [Tavri] 扫描建立连接"));
}
