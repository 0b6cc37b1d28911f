// Console 5: tuning a listener from the console: the Compression pages against a real engine
// (curl --compressed proves the table) and the fake engine for the content proxy, and the MIME
// type list editor.
#include <QFile>
#include <QTemporaryDir>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "admin_gui/core/mime_types_form.h"
#include "admin_gui/proxy_pages/compression_page.h"
#include "admin_gui/tests/fake_engine.h"
#include "admin_gui/tests/site_session.h"
#include "tests/e2e/engine_fixture.h"

using namespace zv;
using namespace zv::test;

namespace {

// Appends a row (Down in the last row) and types its group and factor.
void AddGroup(TCompressionPage* page, const QString& group, const QString& factor) {
  QTableWidget* grid = page->ValueListEditorCompression;
  if (grid->rowCount() > 0) grid->setCurrentCell(grid->rowCount() - 1, 0);
  QTest::keyClick(grid, Qt::Key_Down);
  const int row = grid->rowCount() - 1;
  grid->setItem(row, 0, new QTableWidgetItem(group));
  grid->setItem(row, 1, new QTableWidgetItem(factor));
}

// The Content-Encoding of GET `path` with gzip accepted ("" when none).
// `padding` goes into a request header (the echo page answers with the request as text/plain).
std::string Encoding(int port, const std::string& path, const std::string& padding = "") {
  const std::string headers = Curl({"--compressed", "-D", "-", "-o", "/dev/null", "-H", "X-Pad: " + padding,
                                    "http://127.0.0.1:" + std::to_string(port) + path});
  const size_t at = headers.find("Content-Encoding: ");
  return at == std::string::npos ? "" : headers.substr(at + 18, headers.find('\r', at) - at - 18);
}

}  // namespace

class CompressionTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { ShortWaits(20000); }
  void reverseProxyTableReachesTheEngine();
  void contentProxyRestartsWhateverTheReply();
  void mimeTypeEditor();
};

void CompressionTest::reverseProxyTableReachesTheEngine() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(true);
  QVERIFY(s.frame != nullptr && alpha.Port() > 0);
  s.AssignDefaultRule(alpha.Port());
  auto* page = s.Show<TCompressionPage>("TabSheetCompressionHTTP");
  QVERIFY(page != nullptr);
  page->ValueListEditorCompression->setRowCount(0);
  AddGroup(page, "text/html", "6");
  AddGroup(page, "image/png", "x");      // a letter is sent as 0
  AddGroup(page, "text/html", "2");      // a repeated group takes the first factor
  AddGroup(page, "text/css", "15");      // not limited here
  page->MinFileSizeCompressedEdit->clear();
  QTest::keyClicks(page->MinFileSizeCompressedEdit, "1k");
  page->MaxFileSizeCompressedEdit->clear();
  QTest::keyClicks(page->MaxFileSizeCompressedEdit, "200");
  QCOMPARE(page->MinFileSizeCompressedEdit->text(), QString("1"));
  s.seam.Answers = {true, false};
  Click(page->ApplySaveCompressionBitBtn);
  QCOMPARE(s.seam.Boxes.size(), size_t{2});
  QCOMPARE(s.seam.Boxes[0].Caption, std::string("Really restart HTTP port?"));
  const std::string stored = s.Command("GET_RPROXY_COMPRESSION_TYPES", "<domainName></domainName>");
  QCOMPARE(Field(stored, "compressionLevels"), std::string("6,0,6,15"));
  QCOMPARE(Field(stored, "compressionMinSize"), std::string("1"));
  // An HTML page within the range is gzipped; below the minimum, or of another type, it is not.
  QCOMPARE(Encoding(s.engine.SitePort, "/page?bytes=4000"), std::string("gzip"));
  QCOMPARE(Encoding(s.engine.SitePort, "/page?bytes=300"), std::string());
  QCOMPARE(Encoding(s.engine.SitePort, "/echo", std::string(2000, 'p')), std::string());
  // Shown again, the page holds the engine's table.
  s.Show<QWidget>("TabSheetStatusHTTP");
  s.Show<TCompressionPage>("TabSheetCompressionHTTP");
  QCOMPARE(page->ValueListEditorCompression->rowCount(), 4);
  QCOMPARE(page->ValueListEditorCompression->item(1, 1)->text(), QString("0"));
}

void CompressionTest::contentProxyRestartsWhateverTheReply() {
  FakeSite site;
  FakeEngine& engine = site.engine;
  engine.Answer("GET_CPROXY_COMPRESSION_TYPES", "GET_CPROXY_COMPRESSION_TYPES",
                {{"compressionExtensions", "\"text/html text/css\",image/svg"}, {"compressionLevels", "5"},
                 {"compressionMinSize", "2"}, {"compressionMaxSize", "9"}});
  engine.Answer("SET_CPROXY_COMPRESSION_TYPES", "SET_CPROXY_COMPRESSION_TYPES", {{"result", "false"}});
  engine.Answer("CPROXY_SERVER_ACTIVE", "CPROXY_SERVER_ACTIVE", {{"serverRunning", "true"}});
  ProxyFrameCommon* frame = site.FrameNamed("CProxy: C");
  QVERIFY(frame != nullptr);
  auto* page = frame->PageControlHTTP->findChild<TCompressionPage*>("TabSheetCompressionHTTP");
  frame->PageControlHTTP->setCurrentWidget(page);
  QCOMPARE(page->ValueListEditorCompression->rowCount(), 2);
  QCOMPARE(page->ValueListEditorCompression->item(0, 0)->text(), QString("text/html text/css"));
  QCOMPARE(page->ValueListEditorCompression->item(1, 1)->text(), QString());
  QCOMPARE(page->MaxFileSizeCompressedEdit->text(), QString("9"));
  site.seam.Answers = {false};
  Click(page->ApplySaveCompressionBitBtn);
  QCOMPARE(site.seam.Boxes.size(), size_t{1});
  QCOMPARE(site.seam.Boxes[0].Caption, std::string("Really restart HTTP port?"));
  QVERIFY(Has(engine.Received, "SET_CPROXY_COMPRESSION_TYPES"));
  const std::string sent = engine.Bodies[static_cast<size_t>(
      std::find(engine.Received.begin(), engine.Received.end(), "SET_CPROXY_COMPRESSION_TYPES") - engine.Received.begin())];
  QVERIFY2(sent.find("<compressionLevels>5,0</compressionLevels>") != std::string::npos, sent.c_str());
}

void CompressionTest::mimeTypeEditor() {
  // Opened on "text/html": one line; applied unchanged it gains its blank.
  std::string group = "text/html";
  {
    TImportExportMIMETypesForm editor(nullptr, group);
    editor.show();
    QCOMPARE(editor.Memo->toPlainText(), QString("text/html"));
    // Two types on a line and a blank line: doubled blanks now, two lines and no gap next time.
    editor.Memo->setPlainText("text/html\n\ntext/css image/png");
    Click(editor.findChild<QPushButton*>("ApplySaveMIMETypessBitBtn"));
  }
  QCOMPARE(group, std::string("text/html  text/css image/png "));
  QCOMPARE(MIMETypeLines(group), (QStringList{"text/html", "text/css", "image/png"}));
  // Saved to a local file with CR LF; loaded back, a UTF-8 byte-order mark accepted.
  RecordingSeam seam;
  QTemporaryDir folder;
  const QString file = folder.filePath("ExportedZVRPMIMETypes.txt");
  TImportExportMIMETypesForm::ChooseLocalFile = [file](QWidget*, bool) { return file; };
  {
    TImportExportMIMETypesForm editor(nullptr, group);
    editor.show();
    Click(editor.findChild<QPushButton*>("SaveToFileBitBtn"));
  }
  QCOMPARE(ReadFile(file.toStdString()), std::string("text/html\r\ntext/css\r\nimage/png\r\n"));
  {
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("\xEF\xBB\xBFtext/xml\r\napplication/json\r\n");
  }
  std::string loaded = "x/y";
  {
    TImportExportMIMETypesForm editor(nullptr, loaded);
    editor.show();
    Click(editor.findChild<QPushButton*>("LoadFromFileBitBtn"));
    QCOMPARE(loaded, std::string("x/y"));  // nothing changes before Apply
    Click(editor.findChild<QPushButton*>("ApplySaveMIMETypessBitBtn"));
  }
  QCOMPARE(loaded, std::string("text/xml application/json "));
  // Emptied and applied: an empty group.
  {
    TImportExportMIMETypesForm editor(nullptr, loaded);
    editor.show();
    editor.Memo->clear();
    Click(editor.findChild<QPushButton*>("ApplySaveMIMETypessBitBtn"));
  }
  QCOMPARE(loaded, std::string());
  QVERIFY(seam.Boxes.empty());
}

int main(int argc, char** argv) {
  CompressionTest compression;
  return RunConsoleTests(argc, argv, {&compression});
}

#include "console5_test.moc"
