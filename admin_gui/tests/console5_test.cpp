// Console 5: watching and tuning a listener from the console: the Monitor charts and the Actions
// list under curl load, the Compression pages against a real engine (curl --compressed proves
// the table) and the fake engine for the content proxy, and the MIME type list editor.
#include <QFile>
#include <QTemporaryDir>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QComboBox>
#include <QLineSeries>
#include <QTreeWidget>
#include <QHeaderView>
#include <QSplitter>
#include <QCheckBox>
#include <QGroupBox>
#include <QListWidget>
#include <QTextEdit>
#include <QChart>
#include <QChartView>
#include <QGraphicsTextItem>
#include <QValueAxis>

#include <filesystem>
#include <fstream>

#include "admin_gui/core/main_form.h"
#include "admin_gui/core/mime_types_form.h"
#include "admin_gui/core/page_widgets.h"
#include "admin_gui/core/remote_browser.h"
#include "admin_gui/proxy_pages/actions_page.h"
#include "admin_gui/proxy_pages/cache_options_page.h"
#include "admin_gui/proxy_pages/error_pages_page.h"
#include "admin_gui/proxy_pages/log_fields_form.h"
#include "admin_gui/proxy_pages/log_page.h"
#include "admin_gui/proxy_pages/rewrite_pages.h"
#include "admin_gui/proxy_pages/compression_page.h"
#include "admin_gui/proxy_pages/monitor_page.h"
#include "admin_gui/tests/fake_engine.h"
#include "platform/vcl/string_list.h"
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
  void contentProxyRestartsUnlessRefused();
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
  AddGroup(page, "text/css", "9");       // not limited here: the engine takes 0..9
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
  QCOMPARE(Field(stored, "compressionLevels"), std::string("6,0,6,9"));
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

void CompressionTest::contentProxyRestartsUnlessRefused() {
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
  // A refusal is told and restarts nothing.
  Click(page->ApplySaveCompressionBitBtn);
  QCOMPARE(site.seam.Boxes.size(), size_t{1});
  QCOMPARE(site.seam.Boxes[0].Text, std::string(kRefusedText));
  QVERIFY(!Has(engine.Received, "CPROXY_SERVER_ACTIVE"));
  QVERIFY(Has(engine.Received, "SET_CPROXY_COMPRESSION_TYPES"));
  const std::string sent = engine.Bodies[static_cast<size_t>(
      std::find(engine.Received.begin(), engine.Received.end(), "SET_CPROXY_COMPRESSION_TYPES") - engine.Received.begin())];
  QVERIFY2(sent.find("<compressionLevels>5,0</compressionLevels>") != std::string::npos, sent.c_str());
  // A reply that is no refusal, whatever else it says, asks to restart the proxy.
  engine.Answer("SET_CPROXY_COMPRESSION_TYPES", "SET_CPROXY_COMPRESSION_TYPES", {{"result", ""}});
  site.seam.Answers = {false};
  Click(page->ApplySaveCompressionBitBtn);
  QCOMPARE(site.seam.Boxes.size(), size_t{2});
  QCOMPARE(site.seam.Boxes[1].Caption, std::string("Really restart HTTP port?"));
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
  // Each button asks for a text file, suggesting the default name.
  const auto checkQuestion = [&seam](size_t at, bool save) {
    QVERIFY(seam.FileQuestions.size() > at);
    const LocalFileQuestion& question = seam.FileQuestions[at];
    QCOMPARE(question.Title, save ? QString("Enter file name to export the users")
                                  : QString("Enter file name to import the users"));
    QCOMPARE(question.Save, save);
    QCOMPARE(question.Filter, QString("Text files (*.txt *.TXT)"));
    QCOMPARE(question.SuggestedName, QString("ExportedZVRPMIMETypes.txt"));
    QCOMPARE(question.DefaultSuffix, QString("txt"));
    QCOMPARE(question.ShowHidden, save);
  };
  seam.FileAnswers = {file, file};
  {
    TImportExportMIMETypesForm editor(nullptr, group);
    editor.show();
    Click(editor.findChild<QPushButton*>("SaveToFileBitBtn"));
  }
  checkQuestion(0, true);
  if (QTest::currentTestFailed()) return;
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
    checkQuestion(1, false);
    if (QTest::currentTestFailed()) return;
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

// A 64 MB download curl reads slowly in the background (far more than the socket buffers hold,
// so the engine serves it for over five minutes, however slowly a loaded machine runs the test's
// steps) from the site at `port`, or with `proxyPort` through that content proxy from the back
// end at `port`.
constexpr const char* kSlowPath = "/page?bytes=67108864";
constexpr const char* kSlowTotal = "/64.00MB";
std::unique_ptr<e2e::ChildProcess> SlowDownload(int port, int proxyPort = 0) {
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "--limit-rate", "200k", "--max-time", "400"};
  if (proxyPort != 0) argv.insert(argv.end(), {"-x", "http://127.0.0.1:" + std::to_string(proxyPort)});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + kSlowPath);
  return std::make_unique<e2e::ChildProcess>(argv, std::map<std::string, std::string>{});
}

// A slow download that was cut short ends in an error of its own: neither complete (0) nor run
// out of time (curl's 28, or not ended past its --max-time), however slowly the machine drains
// what the client's receive buffer held.
void ExpectCutShort(e2e::ChildProcess& download) {
  const int exitCode = download.Wait(410s).ExitCode;
  QVERIFY2(exitCode != -1 && exitCode != 0 && exitCode != 28, qPrintable(QString::number(exitCode)));
}

std::vector<double> Values(const QLineSeries* series) {
  std::vector<double> values;
  for (const QPointF& point : series->points()) values.push_back(point.y());
  return values;
}

class MonitorTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { ShortWaits(20000); }
  void zeroFillRules();
  void recordedRepliesAndUnitSwitch();
  void idleHoursScrollTheOldestPointsOut();
  void leftAxisLabelsAreWholeNumbers();
  void chartsGainPointsUnderLoad();
};

void MonitorTest::zeroFillRules() {
  const auto entries = [](int n, const std::string& entry) { return std::vector<std::string>(static_cast<size_t>(n), entry); };
  const struct {
    const char* Name;
    std::vector<std::string> Entries;
    int ClientPoints, BandwidthPoints;
    int64_t Elapsed;
    bool KiloBits;
    size_t Clients, LeadingZeros, Bandwidth;
    int32_t MaxClients;
    int64_t MaxKB;
  } cases[] = {
      {"120 entries on empty charts", entries(120, "1*0"), 0, 0, 5, false, 300, 180, 0, 1, 0},
      {"301 entries", entries(301, "2*2048"), 0, 0, 0, false, 301, 0, 301, 2, 2},
      {"idle to empty charts", entries(5, "0*1000"), 0, 0, 9, false, 0, 0, 0, 0, 0},
      {"7 idle seconds", entries(3, "0*0"), 300, 300, 7, false, 7, 7, 7, 0, 0},
      {"clients without traffic", entries(4, "3*10"), 300, 300, 4, false, 4, 0, 4, 3, 0},
      {"3000 bytes in kilobits", {"0*3000"}, 10, 10, 1, true, 1, 1, 1, 0, 2},
      {"entry without star", {"2048"}, 10, 10, 1, false, 1, 0, 1, 2048, 2},
      {"not numbers", {"x*y"}, 10, 10, 2, false, 2, 2, 2, 0, 0},
  };
  for (const auto& c : cases) {
    int32_t maxClients = 0;
    int64_t maxKB = 0;
    const StatsPoints points =
        StatsPointsOf(c.Entries, c.ClientPoints, c.BandwidthPoints, c.Elapsed, c.KiloBits, maxClients, maxKB);
    QVERIFY2(points.Clients.size() == c.Clients, c.Name);
    QVERIFY2(static_cast<size_t>(std::count(points.Clients.begin(), points.Clients.begin() +
                                                static_cast<long>(std::min(c.LeadingZeros, points.Clients.size())), 0.0)) ==
                 c.LeadingZeros, c.Name);
    QVERIFY2(points.Bandwidth.size() == c.Bandwidth, c.Name);
    QVERIFY2(maxClients == c.MaxClients && maxKB == c.MaxKB, c.Name);
  }
  // 3000 bytes are 2 KB a second, 16 kilobits.
  int32_t clients = 0;
  int64_t kb = 0;
  QCOMPARE(StatsPointsOf({"1*3000"}, 1, 1, 1, true, clients, kb).Bandwidth, std::vector<double>{16});
  QCOMPARE(StatsPointsOf({"1*3000"}, 1, 1, 1, false, clients, kb).Bandwidth, std::vector<double>{2});
  // An hour at most of idle seconds is drawn, however long the gap.
  QCOMPARE(StatsPointsOf({}, 1, 0, 86400 * 30, false, clients, kb).Clients.size(), size_t(kMaxChartPoints));
  // Stamps are day counts times 10^8: 8102 units are 7.0001 s, 8101 are 6.9993 s.
  QCOMPARE(SecondsBetweenStamps(4600000000000, 4600000008102), int64_t{7});
  QCOMPARE(SecondsBetweenStamps(4600000000000, 4600000008101), int64_t{6});
  QCOMPARE(SecondsBetweenStamps(0, 0), int64_t{0});
}

namespace {

// The fake engine's content proxy "C" with two minutes of history on its Monitor page (the first
// update made by showing the page): one client a second, the last second four clients and 3000
// bytes.
struct RecordedMonitor {
  RecordedMonitor() {
    std::vector<std::string> history(120, "1*0");
    history.back() = "4*3000";
    Answered = Reply("4600000000000", platform::CommaTextOf(history));
    frame = site.FrameNamed("CProxy: C");
    if (frame == nullptr) return;
    page = frame->PageControlHTTP->findChild<TMonitorPage*>("TabSheetStatsHTTP");
    frame->PageControlHTTP->setCurrentWidget(page);
  }
  // The engine's next statistics reply.
  bool Reply(const std::string& stamp, const std::string& stats) {
    return site.engine.Answer("GET_CPROXY_STATS", "GET_CPROXY_STATS", {{"lastReadTime", stamp}, {"httpStats", stats}});
  }
  FakeSite site;
  bool Answered = false;  // the history was given to the engine
  ProxyFrameCommon* frame = nullptr;
  TMonitorPage* page = nullptr;
};

// Every point of the HTTP charts has its pair's colour and the label " ".
void EveryPointColoured(TMonitorPage* page, int count) {
  for (QLineSeries* series : {page->Normal.Clients, page->Normal.Bandwidth}) {
    const QColor colour = series == page->Normal.Clients ? kClientPointColour : kBandwidthPointColour;
    QCOMPARE(series->count(), count);
    QCOMPARE(series->pointLabelsFormat(), QString(" "));
    const auto configured = series->pointsConfiguration();
    QCOMPARE(configured.size(), count);
    for (const int i : {0, count - 1}) {
      QCOMPARE(configured.value(i).value(QXYSeries::PointConfiguration::Color).value<QColor>(), colour);
    }
  }
}

}  // namespace

void MonitorTest::recordedRepliesAndUnitSwitch() {
  RecordedMonitor m;
  FakeEngine& engine = m.site.engine;
  FakeSite& site = m.site;
  TMonitorPage* page = m.page;
  ProxyFrameCommon* frame = m.frame;
  QVERIFY(m.Answered && frame != nullptr);
  const auto reply = [&m](const std::string& stamp, const std::string& stats) { QVERIFY(m.Reply(stamp, stats)); };
  QVERIFY(site.LastBody("GET_CPROXY_STATS").find("<lastReadTime>0</lastReadTime>") != std::string::npos);
  QCOMPARE(page->Normal.Clients->count(), 300);
  QCOMPARE(Values(page->Normal.Clients)[179], 0.0);
  QCOMPARE(Values(page->Normal.Clients)[180], 1.0);
  QCOMPARE(page->Normal.Bandwidth->count(), 300);
  QCOMPARE(Values(page->Normal.Bandwidth).back(), 2.0);
  QCOMPARE(page->Normal.MaxClients->text(), QString("4"));
  QCOMPARE(page->Normal.MaxBandwidth->text(), QString("2"));
  // Seven idle seconds later: seven zero points each, however many entries came.
  reply("4600000008102", "0*0,0*0,0*0");
  Click(page->BitBtnStatsHTTPUpdate);
  QVERIFY(site.LastBody("GET_CPROXY_STATS").find("<lastReadTime>4600000000000</lastReadTime>") != std::string::npos);
  QCOMPARE(page->Normal.Clients->count(), 307);
  QCOMPARE(page->Normal.Bandwidth->count(), 307);
  EveryPointColoured(page, 307);
  if (QTest::currentTestFailed()) return;
  // Kilobits: the charts are emptied and redrawn from the whole history; maxima kept.
  reply("4600000016204", "0*3000");
  page->ComboBoxStatsHTTPBandwidth->setCurrentIndex(1);
  QVERIFY(site.LastBody("GET_CPROXY_STATS").find("<lastReadTime>0</lastReadTime>") != std::string::npos);
  QCOMPARE(page->Normal.Clients->count(), 0);  // no clients in that history
  QCOMPARE(page->Normal.Bandwidth->count(), 300);
  QCOMPARE(Values(page->Normal.Bandwidth).back(), 16.0);
  QCOMPARE(page->Normal.MaxClients->text(), QString("4"));
  QCOMPARE(page->Normal.MaxBandwidth->text(), QString("16"));
  reply("4600000016204", "");
  page->ComboBoxStatsHTTPBandwidth->setCurrentIndex(0);
  QCOMPARE(page->Normal.MaxBandwidth->text(), QString("2"));
  QCOMPARE(page->Normal.Bandwidth->count(), 0);
  // The frame's refresh updates only while "Auto refresh" is ticked.
  const size_t asked = engine.Received.size();
  page->CheckBoxStatsHTTPAutoUpdate->setChecked(false);
  frame->RefreshActiveTab(false);
  QCOMPARE(engine.Received.size(), asked);
  page->CheckBoxStatsHTTPAutoUpdate->setChecked(true);
  frame->RefreshActiveTab(false);
  QCOMPARE(engine.Received.size(), asked + 1);
  QVERIFY(site.seam.Boxes.empty());
}


// Two idle hours after the history: the oldest points scroll out, and every point kept keeps its
// pair's colour. Apart from the other replies, as drawing an hour of points under the sanitizers
// on a loaded machine takes minutes.
void MonitorTest::idleHoursScrollTheOldestPointsOut() {
  RecordedMonitor m;
  QVERIFY(m.Answered && m.frame != nullptr);
  QCOMPARE(m.page->Normal.Clients->count(), 300);
  QVERIFY(m.Reply("4600008341436", "0*0"));
  Click(m.page->BitBtnStatsHTTPUpdate);
  EveryPointColoured(m.page, kMaxChartPoints);
}

// The labels the left axis of a drawn chart shows, bottom up.
QStringList LeftAxisLabels(QChartView* view) {
  view->grab();  // lays the chart out
  const QRectF plot = view->chart()->plotArea();
  std::vector<std::pair<double, QString>> labels;
  for (QGraphicsItem* item : view->scene()->items()) {
    auto* text = dynamic_cast<QGraphicsTextItem*>(item);
    if (text == nullptr || !text->isVisible() || text->toPlainText().isEmpty()) continue;
    const QRectF at = text->sceneBoundingRect();
    if (at.right() <= plot.left() + 1 && at.center().y() <= plot.bottom() + at.height()) {
      labels.emplace_back(-at.center().y(), text->toPlainText());
    }
  }
  std::sort(labels.begin(), labels.end());
  QStringList shown;
  for (const auto& label : labels) shown << label.second;
  return shown;
}

void MonitorTest::leftAxisLabelsAreWholeNumbers() {
  FakeSite site;
  std::vector<std::string> history(120, "0*0");
  history.back() = "1*10240";  // one client, 10 KB in that second
  QVERIFY(site.engine.Answer("GET_CPROXY_STATS", "GET_CPROXY_STATS",
                             {{"lastReadTime", "4600000000000"}, {"httpStats", platform::CommaTextOf(history)}}));
  // At the window's smallest size.
  TMainForm* main = site.login.MainForm();
  main->resize(main->minimumSize());
  QTRY_COMPARE(main->size(), QSize(main->minimumWidth(), 598));
  ProxyFrameCommon* frame = site.FrameNamed("CProxy: C");
  QVERIFY(frame != nullptr);
  auto* page = frame->PageControlHTTP->findChild<TMonitorPage*>("TabSheetStatsHTTP");
  frame->PageControlHTTP->setCurrentWidget(page);
  QCOMPARE(page->Normal.Clients->count(), 300);
  QTRY_VERIFY(page->Normal.ClientsChart->isVisible());
  // Labels at the values they name: 0 to 1 in ones, 0 to 10 in twos.
  QTRY_COMPARE(LeftAxisLabels(page->Normal.ClientsChart), (QStringList{"0", "1"}));
  QTRY_COMPARE(LeftAxisLabels(page->Normal.BandwidthChart), (QStringList{"0", "2", "4", "6", "8", "10"}));
  // Larger values keep whole steps that end on a label at or above the largest point.
  const struct {
    int KB;
    QStringList Labels;
  } cases[] = {{7, {"0", "2", "4", "6", "8"}}, {37, {"0", "10", "20", "30", "40"}},
               {1000, {"0", "200", "400", "600", "800", "1000"}}};
  std::string stamp = "4600000000000";
  for (const auto& c : cases) {
    stamp = std::to_string(std::stoll(stamp) + 1158);  // one second later
    QVERIFY(site.engine.Answer("GET_CPROXY_STATS", "GET_CPROXY_STATS",
                               {{"lastReadTime", stamp}, {"httpStats", "1*" + std::to_string(c.KB * 1024)}}));
    page->ComboBoxStatsHTTPBandwidthChange();  // the charts start again from this history
    QTRY_COMPARE(LeftAxisLabels(page->Normal.BandwidthChart), c.Labels);
    auto* axis = qobject_cast<QValueAxis*>(page->Normal.BandwidthChart->chart()->axes(Qt::Vertical).first());
    QCOMPARE(axis->min(), 0.0);
  }
}

void MonitorTest::chartsGainPointsUnderLoad() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(true);
  QVERIFY(s.frame != nullptr && alpha.Port() > 0);
  s.AssignDefaultRule(alpha.Port());
  auto* page = s.Show<TMonitorPage>("TabSheetStatsHTTP");
  QVERIFY(page != nullptr);
  QVERIFY(page->Secure.Clients != nullptr);
  auto download = SlowDownload(s.engine.SitePort);
  QVERIFY2(QTest::qWaitFor([&] {
    Click(page->BitBtnStatsHTTPUpdate);
    return page->Normal.MaxClients->text().toInt() > 0 && page->Normal.MaxBandwidth->text().toInt() > 0;
  }, 20000), s.Command("GET_RPROXY_STATS", "<lastReadTime>0</lastReadTime>").c_str());  // the history, if not
  QVERIFY(page->Normal.Clients->count() >= kChartStartSeconds);
  QVERIFY(page->Normal.Bandwidth->count() >= kChartStartSeconds);
  QCOMPARE(page->Secure.Clients->count(), 0);  // no HTTPS traffic: its charts stay empty
  QCOMPARE(page->Secure.MaxClients->text(), QString("0"));
}

class ActionsTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { ShortWaits(20000); }
  void progressAndSorting();
  void disconnectEndsAndBlocksTheClient();
  void aClientShownByNameIsNotBlocked();
};

void ActionsTest::progressAndSorting() {
  const struct { const char* Progress; const char* Shown; } cases[] = {
      {"2048/4096", "2KB/4KB"}, {"Client Cached", "Client Cached"}, {"0/0", "0KB/?"}, {"512/0", "1KB/?"},
      {"0/???", "0KB/0KB"}, {"x/5000", "0KB/4KB"},
  };
  for (const auto& c : cases) QCOMPARE(ProgressText(c.Progress), std::string(c.Shown));

  FakeSite site;
  FakeEngine& engine = site.engine;
  QVERIFY(engine.Answer("GET_CPROXY_ACTIONS_DATA", "GET_CPROXY_ACTIONS_DATA",
                        {{"cproxyActionsData", "\"10.0.0.2*DE*b.example*US*GET /b*1/999\","
                                               "\"10.0.0.1*FR*a.example*US*GET /c*5/1000\","
                                               "\"host.example*FR*c.example*US*GET /a*Client Cached\""},
                         {"actionsCountryResolutionEnabled", "FALSE"}}));
  QVERIFY(engine.Answer("FILTER_CPROXY_CLIENT_IP", "FILTER_CPROXY_CLIENT_IP",
                        {{"result", "false"}}));
  QVERIFY(engine.Answer("SET_CPROXY_ACTIONS_COUNTRY_RESOLUTION", "SET_CPROXY_ACTIONS_COUNTRY_RESOLUTION", {{"result", "true"}}));
  ProxyFrameCommon* frame = site.FrameNamed("CProxy: C");
  auto* page = frame->PageControlHTTP->findChild<TActionsPage*>("TabSheetActions");
  frame->PageControlHTTP->setCurrentWidget(page);
  QTreeWidget* list = page->ListViewReports;
  const auto column = [list](int c) {
    QStringList texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i) texts << list->topLevelItem(i)->text(c);
    return texts;
  };
  // Descending by client at first; loading unticked the switch without sending anything.
  QCOMPARE(column(0), (QStringList{"host.example", "10.0.0.2", "10.0.0.1"}));
  QCOMPARE(column(5), (QStringList{"Client Cached", "1KB/1KB", "1KB/1KB"}));
  QCOMPARE(list->headerItem()->text(2), QString("Target"));
  QVERIFY(!page->ActionsAlwaysResolveCountryCheckBox->isChecked());
  QVERIFY(!Has(engine.Received, "SET_CPROXY_ACTIONS_COUNTRY_RESOLUTION"));
  QVERIFY(!page->DisconnectAndFilterBitBtn->isEnabled());
  // "Request" ascending, again descending; another column starts ascending.
  const struct { int Column; QStringList Clients; } clicks[] = {
      {4, {"host.example", "10.0.0.2", "10.0.0.1"}},
      {4, {"10.0.0.1", "10.0.0.2", "host.example"}},
      {1, {"10.0.0.2", "10.0.0.1", "host.example"}},
      {5, {"10.0.0.1", "10.0.0.2", "host.example"}},  // "1000" before "999", then "Client Cached"
  };
  for (const auto& c : clicks) {
    QTest::mouseClick(list->header()->viewport(), Qt::LeftButton, {},
                      QPoint(list->header()->sectionViewportPosition(c.Column) + 5, 5));
    QCOMPARE(column(0), c.Clients);
  }
  QCOMPARE(page->Tag, -6);
  // Ticking the switch by hand sends "true".
  Click(page->ActionsAlwaysResolveCountryCheckBox);
  QVERIFY(site.LastBody("SET_CPROXY_ACTIONS_COUNTRY_RESOLUTION").find(
              "<actionsCountryResolutionEnabled>true</actionsCountryResolutionEnabled>") != std::string::npos);
  // A row showing a host name: blocking needs the address, and nothing is sent.
  list->setCurrentItem(list->topLevelItem(2));
  QVERIFY(page->DisconnectAndFilterBitBtn->isEnabled());
  Click(page->DisconnectAndFilterBitBtn);
  QVERIFY(!Has(engine.Received, "FILTER_CPROXY_CLIENT_IP"));
  QCOMPARE(site.seam.Boxes.size(), size_t{1});
  QCOMPARE(site.seam.Boxes[0].Text, std::string(kBlockNeedsAddressText));
  // A row with an address is sent; the engine's refusal is told.
  list->setCurrentItem(list->topLevelItem(0));
  Click(page->DisconnectAndFilterBitBtn);
  QVERIFY(site.LastBody("FILTER_CPROXY_CLIENT_IP").find("<ip>10.0.0.1</ip>") != std::string::npos);
  QCOMPARE(site.seam.Boxes.size(), size_t{2});
  QCOMPARE(site.seam.Boxes[1].Text, std::string(kRefusedText));
  // A reload clears the selection; no rows leaves an empty list.
  QVERIFY(engine.Answer("GET_CPROXY_ACTIONS_DATA", "GET_CPROXY_ACTIONS_DATA", {{"cproxyActionsData", ""}}));
  Click(page->RefreshActionsBitBtn);
  QCOMPARE(list->topLevelItemCount(), 0);
  QVERIFY(!page->DisconnectAndFilterBitBtn->isEnabled());
}

void ActionsTest::disconnectEndsAndBlocksTheClient() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(true);
  QVERIFY(s.frame != nullptr && alpha.Port() > 0);
  s.AssignDefaultRule(alpha.Port());
  const auto status = [&s] {
    return Curl({"-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:" + Port(s.engine.SitePort) + "/page?bytes=10"});
  };
  QCOMPARE(status(), std::string("200"));
  auto download = SlowDownload(s.engine.SitePort);
  auto* page = s.Show<TActionsPage>("TabSheetActions");
  QVERIFY(page != nullptr);
  // The row comes with the request; its total once the back end's answer has begun.
  QVERIFY(QTest::qWaitFor([&] {
    Click(page->RefreshActionsBitBtn);
    return page->ListViewReports->topLevelItemCount() > 0 &&
           page->ListViewReports->topLevelItem(0)->text(5).endsWith(kSlowTotal);
  }, 15000));
  QTreeWidgetItem* row = page->ListViewReports->topLevelItem(0);
  QCOMPARE(row->text(0), QString("127.0.0.1"));
  QVERIFY2(row->text(4).startsWith("GET /page"), qPrintable(row->text(4)));
  page->ListViewReports->setCurrentItem(row);
  Click(page->DisconnectAndFilterBitBtn);
  QVERIFY(s.seam.Boxes.empty());
  // The engine resets the download, and the address is refused from now on. curl reports the
  // reset only once it has read what its own receive buffer still holds (up to a few MB at
  // 200 KB/s, slower on a loaded machine).
  ExpectCutShort(*download);
  QVERIFY(status() != "200");
  // The engine's status lines follow within a second.
  QVERIFY(QTest::qWaitFor([&] {
    Click(page->RefreshActionsBitBtn);
    return page->ListViewReports->topLevelItemCount() == 0;
  }, 5000));
  QVERIFY(!Has(s.Sent(), "SET_RPROXY_ACTIONS_COUNTRY_RESOLUTION"));
}

// With a host-name list in force the engine names each client (127.0.0.1 is "localhost"): the
// button tells that blocking needs the address and sends nothing, and the client goes on.
void ActionsTest::aClientShownByNameIsNotBlocked() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(true);
  QVERIFY(s.frame != nullptr && alpha.Port() > 0);
  s.AssignDefaultRule(alpha.Port());
  const std::string listed =
      s.Command("SET_RPROXY_DOMAIN_FIREWALL_MODE_DATA",
                "<filterMode>1</filterMode><filterData>blocked.example</filterData>");
  QVERIFY2(Field(listed, "result") == "true", listed.c_str());
  auto download = SlowDownload(s.engine.SitePort);
  auto* page = s.Show<TActionsPage>("TabSheetActions");
  QVERIFY(page != nullptr);
  QTreeWidget* list = page->ListViewReports;
  QVERIFY2(QTest::qWaitFor([&] {
    Click(page->RefreshActionsBitBtn);
    return list->topLevelItemCount() > 0 && list->topLevelItem(0)->text(5).endsWith(kSlowTotal);
  }, 15000), s.Command("GET_RPROXY_ACTIONS_DATA", "").c_str());
  QCOMPARE(list->topLevelItem(0)->text(0), QString("localhost"));
  list->setCurrentItem(list->topLevelItem(0));
  s.Sent().clear();
  Click(page->DisconnectAndFilterBitBtn);
  QCOMPARE(s.seam.Boxes.size(), size_t{1});
  QCOMPARE(s.seam.Boxes[0].Text, std::string(kBlockNeedsAddressText));
  QVERIFY(s.Sent().empty());
  // The client is still served, and the site's address list is as it was.
  Click(page->RefreshActionsBitBtn);
  QVERIFY(!list->findItems(kSlowTotal, Qt::MatchEndsWith, 5).isEmpty());
  const std::string page10 = "http://127.0.0.1:" + Port(s.engine.SitePort) + "/page?bytes=10";
  QCOMPARE(Curl({"-o", "/dev/null", "-w", "%{http_code}", page10}), std::string("200"));
  QCOMPARE(Field(s.Command("GET_RPROXY_IP_FIREWALL_MODE_DATA", ""), "filterData"), std::string());
}

// ---- Log pages and the W3C field chooser -------------------------------------------------------

namespace {

// Refreshes the screen log until its text holds `part` (false after 30 s: a loaded machine).
bool LogShows(TLogPage* page, const QString& part) {
  return QTest::qWaitFor([&] {
    page->RefreshScreenLog();
    return page->HTTPServerRichEdit->toPlainText().contains(part);
  }, 30000);
}

// The text of a log file: the engine names each file by its start time ("name@time.log").
std::string LogFileText(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string stem = file.stem().string() + "@";
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().rfind(stem, 0) == 0) text += ReadFile(entry.path().string());
  }
  return text;
}

std::string Get(int port, const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = extra;
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  return Curl(args);
}

}  // namespace

class LogTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { ShortWaits(20000); }
  void fieldChooserWords();
  void screenLogFilesAndExcludedAddresses();
  void errorViewAndContentProxyRequests();
};

void LogTest::fieldChooserWords() {
  const struct { const char* Sent; int Ticked; } cases[] = {
      {"true,false", 0}, {"TRUE,true", 1}, {"1,false,true", 2}, {"", -1},
  };
  for (const auto& c : cases) {
    TLogFieldsForm chooser(nullptr);
    chooser.SetLogFieldsString(c.Sent);
    for (int i = 0; i < chooser.LogFieldsCheckBoxList->count(); ++i) {
      QVERIFY2((chooser.LogFieldsCheckBoxList->item(i)->checkState() == Qt::Checked) == (i == c.Ticked), c.Sent);
    }
  }
  TLogFieldsForm chooser(nullptr);
  QCOMPARE(chooser.LogFieldsCheckBoxList->item(0)->text(), QString("Date (date)"));
  QCOMPARE(chooser.LogFieldsCheckBoxList->item(6)->text(), QString("Server  Name (s-computername)"));
  std::string all = "false";
  for (int i = 1; i < 22; ++i) all += ",false";
  QCOMPARE(chooser.GetLogFieldsString(), all);
  chooser.AllBitBtnClick();
  chooser.SetLogFieldsString("false");  // a short list leaves the other items as they are
  QCOMPARE(chooser.GetLogFieldsString().substr(0, 16), std::string("false,true,true,"));
  QVERIFY(!chooser.Applied());
}

void LogTest::screenLogFilesAndExcludedAddresses() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(true);
  QVERIFY(s.frame != nullptr && alpha.Port() > 0);
  s.AssignDefaultRule(alpha.Port());
  auto* page = s.Show<TLogPage>("TabSheetLogHTTP");
  QVERIFY(page != nullptr);
  // The engine lists its default rule last: it becomes the page's rule.
  QCOMPARE(page->CurrentDomainPanel->text(), QString("Rule: *://*"));
  QCOMPARE(s.frame->LogRule, std::string("*://*"));
  // Each format shows the engine's own file for it.
  page->LogFormatCombobox->setCurrentIndex(1);
  const QString textFile = page->LogFileEdit->text();
  page->LogFormatCombobox->setCurrentIndex(2);
  const QString w3cFile = page->LogFileEdit->text();
  QVERIFY(!textFile.isEmpty() && !w3cFile.isEmpty() && textFile != w3cFile);
  QVERIFY(page->EnableFileLogsCheckBox->isEnabled() && page->W3CLogFieldsBitButton->isEnabled());
  // A "?" in the path is refused while logging is on; nothing is sent.
  page->LogFileEdit->setText(w3cFile + "?");
  Click(page->LogSettingsApplySaveBitBtn);
  QCOMPARE(s.seam.Boxes.size(), size_t{1});
  QCOMPARE(s.seam.Boxes[0].Text, std::string(kBadLogNameText));
  QVERIFY(!Has(s.Sent(), "SET_RPROXY_LOG_SETTINGS"));
  // W3C with file and screen logging: HTTP restarts unasked, HTTPS is asked about.
  page->LogFileEdit->setText(w3cFile);
  page->EnableFileLogsCheckBox->setChecked(true);
  page->EnableScreenLogsCheckBox->setChecked(true);
  s.seam.Answers = {false};
  Click(page->LogSettingsApplySaveBitBtn);
  QCOMPARE(s.seam.Boxes.size(), size_t{2});
  QCOMPARE(s.seam.Boxes[1].Kind, std::string("question"));
  QVERIFY(s.seam.Boxes[1].Caption.find("SSL") != std::string::npos);
  QVERIFY(Has(s.Sent(), "RESTART_RPROXY_SERVER"));
  // The chosen W3C fields make the "#Fields:" line of the log file.
  OnDialog<TLogFieldsForm>([](TLogFieldsForm* chooser) {
    Click(chooser->findChild<QPushButton*>("ClearBitBtn"));
    for (int item : {0, 2, 10}) chooser->LogFieldsCheckBoxList->item(item)->setCheckState(Qt::Checked);
    Click(chooser->findChild<QPushButton*>("ApplySaveButton"));
  });
  Click(page->W3CLogFieldsBitButton);
  const std::string stored = s.Command("GET_RPROXY_LOG_FIELDS", "<domainName>*://*</domainName>");
  QCOMPARE(Field(stored, "logFieldsString").substr(0, 22), std::string("true,false,true,false,"));
  // Requests come as lines of the rule's screen log and of the file.
  Get(s.engine.SitePort, "/first");
  QVERIFY(LogShows(page, "/first"));
  QVERIFY(QTest::qWaitFor([&] { return LogFileText(S(w3cFile)).find("/first") != std::string::npos; }, 10000));
  const std::string log = LogFileText(S(w3cFile));
  QVERIFY2(log.find("#Fields: date c-ip cs-uri-stem \r\n") != std::string::npos, log.c_str());
  // After "Clear Screen" only newer lines come.
  Click(page->ClearLogViewBitBtn);
  QCOMPARE(page->HTTPServerRichEdit->toPlainText(), QString());
  Get(s.engine.SitePort, "/second");
  QVERIFY(LogShows(page, "/second"));
  QVERIFY(!page->HTTPServerRichEdit->toPlainText().contains("/first"));
  // Excluded IPs: a bad line is named by the engine and the dialog stays; a good list is kept
  // and its clients' requests are not logged any more.
  bool stayedOpen = false;
  OnDialog<TImportExportLogExceptionsForm>([&s, &stayedOpen](TImportExportLogExceptionsForm* form) {
    form->Memo->setPlainText("10.1.1.1\nnot an address");
    Click(form->findChild<QPushButton*>("ApplySaveUsersBitBtn"));
    stayedOpen = form->isVisible() && s.seam.Boxes.back().Text == "IP address invalid in line: 2";
    form->Memo->setPlainText("10.1.1.1\n127.0.0.1");
    Click(form->findChild<QPushButton*>("ApplySaveUsersBitBtn"));
  });
  Click(page->LoggingExceptedIPsBitBtn);
  QVERIFY(stayedOpen);
  QCOMPARE(s.seam.Boxes.back().Text, std::string("Logging excepted IP addresses successfully imported!"));
  QCOMPARE(Field(s.Command("GET_RPROXY_LOG_EXCEPTIONS", ""), "IPList"), std::string("10.1.1.1,127.0.0.1"));
  Get(s.engine.SitePort, "/third");
  Get(s.engine.SitePort, "/fourth");
  // A later request from an address not excepted is logged; once it shows, the two before it
  // would have shown too.
  Get(s.engine.SitePort, "/fifth", {"--interface", "127.0.0.2"});
  QVERIFY2(LogShows(page, "/fifth"), "the request from 127.0.0.2 in the screen log");
  QVERIFY(!page->HTTPServerRichEdit->toPlainText().contains("/third"));
  QVERIFY(!page->HTTPServerRichEdit->toPlainText().contains("/fourth"));
  // "No Logging": the path check is off and anything is sent.
  page->LogFormatCombobox->setCurrentIndex(0);
  QVERIFY(!page->EnableFileLogsCheckBox->isEnabled() && !page->EnableFileLogsCheckBox->isChecked());
  page->LogFileEdit->setText("a?b");
  s.seam.Answers = {false};
  const size_t boxes = s.seam.Boxes.size();
  Click(page->LogSettingsApplySaveBitBtn);
  QCOMPARE(s.seam.Boxes.size(), boxes + 1);  // only the HTTPS question
  QCOMPARE(Field(s.Command("GET_RPROXY_LOG_SETTINGS", "<domainName>*://*</domainName>"), "logFormat"), std::string("0"));
}

void LogTest::errorViewAndContentProxyRequests() {
  FakeSite site;
  FakeEngine& engine = site.engine;
  QVERIFY(engine.Answer("GET_RPROXY_DOMAIN_LIST", "GET_RPROXY_DOMAIN_LIST", {{"domainList", "portal/app,*://*"}}));
  QVERIFY(engine.Answer("GET_RPROXY_LOG_SETTINGS", "GET_RPROXY_LOG_SETTINGS",
                        {{"logFormat", "1"}, {"screenLogsEnabled", "true"}, {"errorScreenLogsEnabled", "true"}}));
  QVERIFY(engine.Answer("GET_RPROXY_LOG_FILE_LOC", "GET_RPROXY_LOG_FILE_LOC", {{"logFile", "/var/log/zv/text.log"}}));
  QVERIFY(engine.Answer("GET_RPROXY_LOG_TEXT", "GET_RPROXY_LOG_TEXT", {{"lastReadTime", "4600000000100"}, {"logLines", "line one"}}));
  ProxyFrameCommon* frame = site.FrameNamed("RProxy: R");
  auto* page = frame->PageControlHTTP->findChild<TLogPage*>("TabSheetLogHTTP");
  frame->PageControlHTTP->setCurrentWidget(page);
  QCOMPARE(frame->LogRule, std::string("*://*"));
  QVERIFY(site.LastBody("GET_RPROXY_LOG_FILE_LOC").find("<logFormat>true</logFormat>") != std::string::npos);
  QCOMPARE(page->LogFileEdit->text(), QString("/var/log/zv/text.log"));
  // Another rule: its settings and its screen log from stamp 0.
  // Dragging the splitter keeps the rule list's column 30 pixels narrower than the list, and
  // the list at least 200 pixels wide.
  // A window wider than the smallest: there both sides of the splitter are at their minimum.
  site.login.MainForm()->resize(1200, 900);
  QVERIFY(QTest::qWaitFor([&] { return page->LogSplitter->width() > 900; }, 5000));
  QSplitterHandle* handle = page->LogSplitter->handle(1);
  const auto drag = [handle](int dx) {
    const QPoint from = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, from);
    QTest::mouseMove(handle, from + QPoint(dx, 0));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, from + QPoint(dx, 0));
  };
  const int before = page->DomainsListView->width();
  drag(120);
  QVERIFY(page->DomainsListView->width() > before);
  QCOMPARE(page->DomainsListView->columnWidth(0), page->DomainsListView->width() - 30);
  drag(-1000);
  QCOMPARE(page->LogSplitter->sizes()[0], 200);
  QCOMPARE(page->DomainsListView->columnWidth(0), page->DomainsListView->width() - 30);
  page->DomainsListView->setCurrentItem(page->DomainsListView->topLevelItem(0));
  QCOMPARE(page->CurrentDomainPanel->text(), QString("Rule: portal/app"));
  QVERIFY(site.LastBody("GET_RPROXY_LOG_SETTINGS").find("<domainName>portal/app</domainName>") != std::string::npos);
  page->RefreshScreenLog();
  QVERIFY(site.LastBody("GET_RPROXY_LOG_TEXT").find("<lastReadTime>4600000000100</lastReadTime>") != std::string::npos);
  // The error view fetches the whole error log of the rule.
  page->LogDisplayModeComboBox->setCurrentIndex(1);
  const std::string asked = site.LastBody("GET_RPROXY_LOG_TEXT");
  QVERIFY(asked.find("<lastReadTime>0</lastReadTime>") != std::string::npos);
  QVERIFY(asked.find("<screenLogMode>error</screenLogMode>") != std::string::npos);
  QVERIFY(page->ErrorLogFileGroupBox->isVisibleTo(page) && !page->LogFileGroupBox->isVisibleTo(page));
  // Shown again: the rule chosen stays.
  site.FrameNamed("CProxy: C");
  frame = site.FrameNamed("RProxy: R");
  frame->PageControlHTTP->setCurrentIndex(0);
  frame->PageControlHTTP->setCurrentWidget(page);
  QCOMPARE(frame->LogRule, std::string("portal/app"));

  // The content proxy: one set of settings, no rule; the view is cleared only after a reply.
  QVERIFY(engine.Answer("GET_CPROXY_LOG_SETTINGS", "GET_CPROXY_LOG_SETTINGS", {{"logFormat", "2"}, {"fileLogsEnabled", "true"}}));
  QVERIFY(engine.Answer("GET_CPROXY_LOG_FILE_LOC", "GET_CPROXY_LOG_FILE_LOC", {{"logFile", "/var/log/zv/w3c.log"}}));
  QVERIFY(engine.Answer("GET_CPROXY_LOG_TEXT", "GET_CPROXY_LOG_TEXT", {{"lastReadTime", "7"}, {"logLines", "a,b"}}));
  QVERIFY(engine.Answer("SET_CPROXY_LOG_SETTINGS", "SET_CPROXY_LOG_SETTINGS", {{"result", "true"}}));
  QVERIFY(engine.Answer("CPROXY_SERVER_ACTIVE", "CPROXY_SERVER_ACTIVE", {{"serverRunning", "true"}}));
  QVERIFY(engine.Answer("RESTART_CPROXY_SERVER", "RESTART_CPROXY_SERVER", {{"result", "true"}}));
  ProxyFrameCommon* content = site.FrameNamed("CProxy: C");
  auto* cpage = content->PageControlHTTP->findChild<TLogPage*>("TabSheetLogHTTP");
  content->PageControlHTTP->setCurrentWidget(cpage);
  QCOMPARE(cpage->objectName(), QString("TabSheetLogHTTP"));
  QVERIFY(cpage->findChild<QComboBox*>("logFormat") != nullptr);
  QVERIFY(site.LastBody("GET_CPROXY_LOG_FILE_LOC").find("<logFormat>false</logFormat>") != std::string::npos);
  QCOMPARE(cpage->LogFileEdit->text(), QString("/var/log/zv/w3c.log"));
  QCOMPARE(cpage->HTTPServerRichEdit->toPlainText(), QString("a\nb\n"));
  cpage->LogFileRotationDateDayEdit->setText("x");
  Click(cpage->LogSettingsApplySaveBitBtn);  // restarts without a question
  const std::string saved = site.LastBody("SET_CPROXY_LOG_SETTINGS");
  QVERIFY(saved.find("<logRotationDay>x</logRotationDay>") != std::string::npos);
  QVERIFY(saved.find("<fileLogsEnabled>true</fileLogsEnabled>") != std::string::npos);
  QVERIFY(saved.find("<logFormat>2</logFormat>") != std::string::npos);
  QVERIFY(Has(engine.Received, "RESTART_CPROXY_SERVER"));
  QVERIFY(site.seam.Boxes.empty());
}

// ---- Error pages, cache options ------------------------------------------------------------------

namespace {

// Whether a request document carries `field` empty.
bool SentEmpty(const std::string& document, const std::string& field) {
  return document.find("<" + field + "/>") != std::string::npos ||
         document.find("<" + field + "></" + field + ">") != std::string::npos;
}

// Picks folder/name in the next remote browser, once its first listing is in and no request is
// in flight (the browser lists again when the folder is typed).
void PickInBrowser(const std::string& folder, const QString& name) {
  AnswerModal(
      "the remote browser to pick " + name + " in",
      [](QWidget* modal) {
        auto* browser = qobject_cast<TFolderSelectionForm*>(modal);
        return browser != nullptr && !browser->FolderPathEdit->text().isEmpty() && !AdminClientInstance->IsBusy();
      },
      [folder, name](QWidget* modal) {
        auto* browser = qobject_cast<TFolderSelectionForm*>(modal);
        browser->FolderPathEdit->setText(QString::fromStdString(folder));
        QTest::keyClick(browser->FolderPathEdit, Qt::Key_Return);
        const QList<QListWidgetItem*> found = browser->ListView->findItems(name, Qt::MatchExactly);
        if (!found.isEmpty()) browser->ListView->setCurrentItem(found[0]);
        QTest::mouseClick(browser->OkBitBtn, Qt::LeftButton);
      });
}

}  // namespace

class TuningTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { ShortWaits(20000); }
  void errorPagesReachTheClient();
  void cacheOptionsDecideWhatTheBackEndSees();
  void contentProxyCacheAndErrorPages();
};

void TuningTest::errorPagesReachTheClient() {
  SiteSession s(true);
  QVERIFY(s.frame != nullptr);
  // No web server answers: the client gets the page of the 404 slot.
  s.AssignDefaultRule(e2e::FreePortList(1)[0]);
  const std::string home = s.engine.Engine.Home();
  {
    std::ofstream page(home + "/unavailable.html");
    page << "<html>our own page</html>";
  }
  s.Command("SET_RPROXY_ERROR_PAGES", "<domainName></domainName><Error401Page></Error401Page><Error403Page></Error403Page>"
                                      "<Error404Page></Error404Page><Error501Page>/srv/501.html</Error501Page>"
                                      "<adminEmail>web@example.com</adminEmail>");
  auto* page = s.Show<TErrorPagesPage>("TabSheetErrorPagesHTTP");
  QVERIFY(page != nullptr);
  QCOMPARE(page->Slots.size(), size_t{4});
  for (size_t i = 0; i < 3; ++i) QCOMPARE(page->Slots[i].Edit->text(), QString(kDefaultPageMarker));
  QCOMPARE(page->Slots[3].Edit->text(), QString("/srv/501.html"));
  QVERIFY(!page->Slots[3].Group->isVisibleTo(page));
  QCOMPARE(page->AdminEmailLabeledEdit->text(), QString("web@example.com"));
  PickInBrowser(home, "unavailable.html");
  Click(page->Slots[2].Browse);
  QCOMPARE(page->Slots[2].Edit->text().toStdString(), home + "/unavailable.html");
  s.seam.Answers = {false, false};
  Click(page->ErrorPagesApplyBitBtn);
  QCOMPARE(s.seam.Boxes.size(), size_t{2});  // each listener asked about
  const std::string stored = s.Command("GET_RPROXY_ERROR_PAGES", "<domainName></domainName>");
  QCOMPARE(Field(stored, "Error501Page"), std::string("/srv/501.html"));
  QCOMPARE(Field(stored, "Error401Page"), std::string());
  QCOMPARE(Get(s.engine.SitePort, "/missing"), std::string("<html>our own page</html>"));
  // "Default" brings the built-in page back.
  Click(page->Slots[2].Default);
  QCOMPARE(page->Slots[2].Edit->text(), QString(kDefaultPageMarker));
  s.seam.Answers = {false, false};
  Click(page->ErrorPagesApplyBitBtn);
  QCOMPARE(Field(s.Command("GET_RPROXY_ERROR_PAGES", "<domainName></domainName>"), "Error404Page"), std::string());
  QVERIFY(Get(s.engine.SitePort, "/missing").find("Target Server Unavailable") != std::string::npos);
}

void TuningTest::cacheOptionsDecideWhatTheBackEndSees() {
  e2e::PythonBackend counter("cache", "", "", "cache_backend.py");
  SiteSession s(true);
  QVERIFY(s.frame != nullptr && counter.Port() > 0);
  s.AssignDefaultRule(counter.Port());
  auto* page = s.Show<TCacheOptionsPage>("TabSheetCacheOptions");
  QVERIFY(page != nullptr);
  const auto count = [&](const std::string& path) {
    return Get(counter.Port(), "/_count?p=" + path);
  };
  // RAM on, disk off, the verify periods edited while the grid is disabled.
  page->EnableRAMCacheCheckBox->setChecked(true);
  page->EnableDiskCacheCheckBox->setChecked(false);
  page->VerifyFrequencyCheckBox->setChecked(false);
  QVERIFY(!page->ValueListEditorVerifyPeriod->isEnabled() && !page->EditCacheMIMETypesBitBtn->isEnabled());
  page->ValueListEditorVerifyPeriod->setRowCount(0);
  Click(page->AddNewCacheMimeTypeLineBitBtn);
  page->ValueListEditorVerifyPeriod->item(0, 0)->setText("text/plain ");
  page->ValueListEditorVerifyPeriod->item(0, 1)->setText("ten");
  Click(page->AddNewCacheMimeTypeLineBitBtn);
  page->CacheWaitTimeoutEdit->clear();
  QTest::keyClicks(page->CacheWaitTimeoutEdit, "12a34567");
  QCOMPARE(page->CacheWaitTimeoutEdit->text(), QString("12345"));
  s.seam.Answers = {true, false};
  Click(page->SaveAndApplyCacheOptionsBitBtn);
  const std::string stored = s.Command("GET_RPROXY_CACHE_OPTIONS", "");
  QCOMPARE(Field(stored, "frequencyLevels"), std::string("0,0"));
  QCOMPARE(Field(stored, "verifyFrequencyExtensions"), std::string("\"text/plain \","));
  QCOMPARE(Field(stored, "enableRAMCache"), std::string("true"));
  QCOMPARE(Field(stored, "cacheWaitTimeout"), std::string("12345"));
  QVERIFY(QTest::qWaitFor([&] { return SiteStatus(s.engine.SitePort) != "000"; }, 10000));
  Get(s.engine.SitePort, "/a");
  Get(s.engine.SitePort, "/a");
  QCOMPARE(count("/a"), std::string("1"));
  // Both tiers off: fetched again every time.
  page->EnableRAMCacheCheckBox->setChecked(false);
  s.seam.Answers = {true, false};
  Click(page->SaveAndApplyCacheOptionsBitBtn);
  QVERIFY(QTest::qWaitFor([&] { return SiteStatus(s.engine.SitePort) != "000"; }, 10000));
  Get(s.engine.SitePort, "/b");
  Get(s.engine.SitePort, "/b");
  QCOMPARE(count("/b"), std::string("2"));
  // Shown again: the engine's values.
  s.Show<QWidget>("TabSheetStatusHTTP");
  s.Show<TCacheOptionsPage>("TabSheetCacheOptions");
  QVERIFY(!page->EnableRAMCacheCheckBox->isChecked());
  QCOMPARE(page->ValueListEditorVerifyPeriod->rowCount(), 2);
  QCOMPARE(page->ValueListEditorVerifyPeriod->item(0, 1)->text(), QString("0"));
}

void TuningTest::contentProxyCacheAndErrorPages() {
  FakeSite site;
  FakeEngine& engine = site.engine;
  QVERIFY(engine.Answer("GET_CPROXY_CACHE_OPTIONS", "GET_CPROXY_CACHE_OPTIONS",
                        {{"enableRAMCache", "TRUE"}, {"overrideServerFrequency", "true"},
                         {"verifyFrequencyExtensions", "text/html,text/html,image/png"}, {"frequencyLevels", "5,9"},
                         {"cacheWaitTimeout", ""}}));
  QVERIFY(engine.Answer("SET_CPROXY_CACHE_OPTIONS", "SET_CPROXY_CACHE_OPTIONS", {{"result", "true"}}));
  QVERIFY(engine.Answer("GET_CPROXY_ERROR_PAGES", "GET_CPROXY_ERROR_PAGES", {{"Error407Page", "/p/407.html"}}));
  QVERIFY(engine.Answer("SET_CPROXY_ERROR_PAGES", "SET_CPROXY_ERROR_PAGES", {{"result", "true"}}));
  QVERIFY(engine.Answer("CPROXY_SERVER_ACTIVE", "CPROXY_SERVER_ACTIVE", {{"serverRunning", "true"}}));
  ProxyFrameCommon* frame = site.FrameNamed("CProxy: C");
  auto* cache = frame->PageControlHTTP->findChild<TCacheOptionsPage*>("TabSheetCacheOptions");
  frame->PageControlHTTP->setCurrentWidget(cache);
  QVERIFY(cache->GoogleAdwordsModeCheckBox == nullptr);
  QVERIFY(cache->EnableRAMCacheCheckBox->isChecked() && cache->ValueListEditorVerifyPeriod->isEnabled());
  QCOMPARE(cache->ValueListEditorVerifyPeriod->rowCount(), 3);
  site.seam.Answers = {false};
  Click(cache->SaveAndApplyCacheOptionsBitBtn);
  const std::string sent = site.LastBody("SET_CPROXY_CACHE_OPTIONS");
  // Equal groups both take the first period; a missing period is 0; an empty time-out as typed.
  QVERIFY2(sent.find("<frequencyLevels>5,5,0</frequencyLevels>") != std::string::npos, sent.c_str());
  QVERIFY(SentEmpty(sent, "cacheWaitTimeout"));
  QVERIFY(sent.find("ignoreRequestNoCache") == std::string::npos);
  QCOMPARE(site.seam.Boxes.size(), size_t{1});

  auto* errors = frame->PageControlHTTP->findChild<TErrorPagesPage*>("TabSheetErrorPagesHTTP");
  frame->PageControlHTTP->setCurrentWidget(errors);
  QCOMPARE(errors->Slots[0].Group->title(), QString("403 Client/Content Blocked"));
  QCOMPARE(errors->Slots[0].Edit->text(), QString(kDefaultPageMarker));
  QCOMPARE(errors->Slots[2].Edit->text(), QString("/p/407.html"));
  errors->Slots[1].Edit->setText("<DEFAULT>");  // not the marker: a path
  site.seam.Answers = {false};
  Click(errors->ErrorPagesApplyBitBtn);
  const std::string pages = site.LastBody("SET_CPROXY_ERROR_PAGES");
  QVERIFY2(SentEmpty(pages, "Error403Page"), pages.c_str());
  QVERIFY(pages.find("<Error404Page>&lt;DEFAULT&gt;</Error404Page>") != std::string::npos);
  QVERIFY(pages.find("Error501Page") == std::string::npos);
}

// ---- URL rewrite, header rewrite, anti-hotlink -----------------------------------------------------

class RewriteTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { ShortWaits(20000); }
  void urlRewriteTesterAndRules();
  void headerRulesAndAntiHotlinking();
};

void RewriteTest::urlRewriteTesterAndRules() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(true);
  QVERIFY(s.frame != nullptr && alpha.Port() > 0);
  s.AssignDefaultRule(alpha.Port());
  s.Command("ADD_URL_DATA", "<URL>*://*/shop/a-long-rule-name/*</URL>");
  auto* page = s.Show<TURLRewritePage>("TabSheetURLRewrite");
  QVERIFY(page != nullptr);
  QListWidget* rules = page->URLRewriteURLRulesListView;
  QVERIFY(rules->count() >= 1);
  const QList<QListWidgetItem*> fallback = rules->findItems("*://*", Qt::MatchExactly);
  QCOMPARE(fallback.size(), 1);
  rules->setCurrentItem(fallback[0]);
  QCOMPARE(page->URLRewriteGroupBox->title(), QString("Rule: *://*"));
  // The tester runs the typed lines on the engine.
  page->URLRewriteEnabledCheckBox->setChecked(true);
  page->URLRewriteMemo->setPlainText("^/products/([0-9]*)/$ /productinfo.php?prodID=$1");
  page->TestFromURLRewriteLabeledEdit->setText("/products/125/");
  Click(page->RunTestURLRewriteBitBtn);
  QCOMPARE(page->TestToURLRewriteLabeledEdit->text(), QString("Line 1 matched: /productinfo.php?prodID=125"));
  page->URLRewriteMemo->setPlainText("^/products/([0-9]*)/$ /echo?prodID=$1\nnonsense");
  page->TestFromURLRewriteLabeledEdit->setText("/nothing");
  Click(page->RunTestURLRewriteBitBtn);
  QVERIFY2(page->TestToURLRewriteLabeledEdit->text().contains("2"), qPrintable(page->TestToURLRewriteLabeledEdit->text()));
  // Saved, the back end sees the rewritten path.
  page->URLRewriteMemo->setPlainText("^/products/([0-9]*)/$ /echo?prodID=$1");
  Click(page->ApplyAndSaveURLRewriteBitBtn);
  QVERIFY(QTest::qWaitFor([&] { return Get(s.engine.SitePort, "/products/125/").find("GET /echo?prodID=125 ") != std::string::npos; }, 10000));
  // Choosing the same rule again keeps unsaved edits; unticked, the memo is disabled but sent.
  page->URLRewriteMemo->setPlainText("unsaved");
  s.Show<QWidget>("TabSheetStatusHTTP");
  s.Show<TURLRewritePage>("TabSheetURLRewrite");
  QCOMPARE(page->URLRewriteMemo->toPlainText(), QString("unsaved"));
  page->URLRewriteEnabledCheckBox->setChecked(false);
  QVERIFY(!page->URLRewriteMemo->isEnabled());
  Click(page->ApplyAndSaveURLRewriteBitBtn);
  const std::string stored = s.Command("GET_REG_EX_RULES", "<URL>*://*</URL>");
  QCOMPARE(Field(stored, "regExRules"), std::string("unsaved"));
  QCOMPARE(Field(stored, "urlRewriteEnabled"), std::string("false"));
  // A long rule name is shortened in the caption.
  for (int i = 0; i < rules->count(); ++i) {
    if (rules->item(i)->text().contains("a-long-rule-name")) rules->setCurrentRow(i);
  }
  QCOMPARE(page->URLRewriteGroupBox->title(), QString("Rule: *://*/shop/a-long..."));
  QVERIFY(s.seam.Boxes.empty());
}

void RewriteTest::headerRulesAndAntiHotlinking() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(true);
  QVERIFY(s.frame != nullptr && alpha.Port() > 0);
  s.AssignDefaultRule(alpha.Port());
  auto* headers = s.Show<THeaderRewritePage>("TabSheetHeaderRewrite");
  QVERIFY(headers != nullptr);
  headers->HeaderRewriteEnabledCheckBox->setChecked(true);
  headers->LineByLineRewriteCheckBox->setChecked(true);
  headers->RequestRewriteMemo->setPlainText("^X-Pad:(.*)$ X-Seen:$1");
  Click(headers->ApplyAndSaveHeaderRewriteBitBtn);
  QVERIFY(s.seam.Boxes.empty());
  // The running listener applies it to the next request.
  const std::string echoed = Get(s.engine.SitePort, "/echo", {"-H", "X-Pad: abc"});
  QVERIFY2(echoed.find("X-Seen: abc") != std::string::npos, echoed.c_str());
  headers->HeaderRewriteEnabledCheckBox->setChecked(false);
  QVERIFY(!headers->RequestRewriteMemo->isEnabled() && !headers->LineByLineRewriteCheckBox->isEnabled());
  s.Show<QWidget>("TabSheetStatusHTTP");
  s.Show<THeaderRewritePage>("TabSheetHeaderRewrite");
  QVERIFY(headers->HeaderRewriteEnabledCheckBox->isChecked());  // reloaded from the engine

  // Any file of the counting back end is there.
  e2e::PythonBackend files("files", "", "", "cache_backend.py");
  s.AssignDefaultRule(files.Port());
  auto* hotlink = s.Show<TAntiHotLinkPage>("TabSheetAntiHotLink");
  QVERIFY(hotlink != nullptr);
  hotlink->AntiHotLinkCheckBox->setChecked(true);
  hotlink->LabeledEditAntiHotLink->setText("jpg");
  hotlink->AntiHotLinkWhitelistMemo->setPlainText("*.friend.example");
  Click(hotlink->SaveAndApplyAntiHotLinkBitBtn);
  const auto status = [&](const std::string& referer) {
    return Curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Referer: " + referer,
                 "http://127.0.0.1:" + Port(s.engine.SitePort) + "/img/a.jpg"});
  };
  QVERIFY(QTest::qWaitFor([&] { return status("http://evil.example/page") == "403"; }, 10000));
  QCOMPARE(status("http://www.friend.example/page"), std::string("200"));
  hotlink->AntiHotLinkCheckBox->setChecked(false);
  QVERIFY(!hotlink->LabeledEditAntiHotLink->isEnabled() && !hotlink->LabelAntiHotlink->isEnabled());
  hotlink->LabeledEditAntiHotLink->clear();
  Click(hotlink->SaveAndApplyAntiHotLinkBitBtn);
  const std::string stored = s.Command("GET_ANTI_HOTLINK_SETTINGS", "");
  QCOMPARE(Field(stored, "antiHotlinkExtensions"), std::string());
  QCOMPARE(Field(stored, "hotlinkWhitelist"), std::string("*.friend.example"));
}

// ---- The content proxy's halves against the real engine, asked with curl -x ---------------------

class ContentProxyTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { ShortWaits(20000); }
  void chartsAndDisconnectUnderLoad();
  void logLinesAndErrorPages();
  void compressionTableReachesTheEngine();
};

void ContentProxyTest::chartsAndDisconnectUnderLoad() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(true, true);
  QVERIFY2(s.frame != nullptr && alpha.Port() > 0, ReadFile(s.engine.Engine.Home() + "/stderr.txt").c_str());
  const std::string target = "http://127.0.0.1:" + Port(alpha.Port());
  QCOMPARE(s.ThroughProxy(target + "/page?bytes=10"), std::string("200"));
  auto download = SlowDownload(alpha.Port(), s.proxyPort);
  ProxyFrameCommon* gate = s.FrameOf("CProxy: Gate");
  QVERIFY(gate != nullptr);
  auto* monitor = gate->PageControlHTTP->findChild<TMonitorPage*>("TabSheetStatsHTTP");
  gate->PageControlHTTP->setCurrentWidget(monitor);
  QVERIFY(monitor->Secure.Clients == nullptr);
  QVERIFY2(QTest::qWaitFor([&] {
    Click(monitor->BitBtnStatsHTTPUpdate);
    return monitor->Normal.MaxClients->text().toInt() > 0 && monitor->Normal.MaxBandwidth->text().toInt() > 0;
  }, kWaitMs), s.engine.Command("GET_CPROXY_STATS", "<serverName>Gate</serverName><lastReadTime>0</lastReadTime>").c_str());
  QVERIFY(monitor->Normal.Clients->count() >= kChartStartSeconds);

  auto* actions = gate->PageControlHTTP->findChild<TActionsPage*>("TabSheetActions");
  gate->PageControlHTTP->setCurrentWidget(actions);
  QTreeWidget* list = actions->ListViewReports;
  // The download's row (its total once the target's answer has begun): the first request's
  // row may still be listed beside it for a moment.
  QTreeWidgetItem* row = nullptr;
  QVERIFY2(QTest::qWaitFor([&] {
    Click(actions->RefreshActionsBitBtn);
    const QList<QTreeWidgetItem*> found = list->findItems(kSlowTotal, Qt::MatchEndsWith, 5);
    row = found.isEmpty() ? nullptr : found.front();
    return row != nullptr;
  }, kWaitMs), s.engine.Command("GET_CPROXY_ACTIONS_DATA", "<serverName>Gate</serverName>").c_str());
  QVERIFY(row->text(4).startsWith("GET /page"));
  QCOMPARE(row->text(0), QString("127.0.0.1"));
  QCOMPARE(row->text(2), QString::fromStdString("127.0.0.1:" + Port(alpha.Port())));
  list->setCurrentItem(row);
  Click(actions->DisconnectAndFilterBitBtn);
  QVERIFY(s.seam.Boxes.empty());
  // The proxy resets the download (curl reports it once it has read what its own receive
  // buffer holds: an error end well before the whole download's five minutes), and refuses the address
  // from now on.
  ExpectCutShort(*download);
  QVERIFY(s.ThroughProxy(target + "/page?bytes=10") != "200");
  // Each refresh is an exchange with the engine, which a loaded machine may take seconds over.
  QVERIFY(QTest::qWaitFor([&] {
    Click(actions->RefreshActionsBitBtn);
    return list->topLevelItemCount() == 0;
  }, kWaitMs));
}

void ContentProxyTest::logLinesAndErrorPages() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(true, true);
  QVERIFY2(s.frame != nullptr && alpha.Port() > 0, ReadFile(s.engine.Engine.Home() + "/stderr.txt").c_str());
  ProxyFrameCommon* gate = s.FrameOf("CProxy: Gate");
  QVERIFY(gate != nullptr);
  // Requests through the proxy become lines of its screen log; after "Clear Screen" only newer.
  auto* log = gate->PageControlHTTP->findChild<TLogPage*>("TabSheetLogHTTP");
  gate->PageControlHTTP->setCurrentWidget(log);
  const std::string target = "http://127.0.0.1:" + Port(alpha.Port());
  QCOMPARE(s.ThroughProxy(target + "/page?bytes=11"), std::string("200"));
  QVERIFY(LogShows(log, "/page?bytes=11"));
  Click(log->ClearLogViewBitBtn);
  QCOMPARE(s.ThroughProxy(target + "/page?bytes=12"), std::string("200"));
  QVERIFY(LogShows(log, "/page?bytes=12"));
  QVERIFY(!log->HTTPServerRichEdit->toPlainText().contains("/page?bytes=11"));

  // The 404 slot: a target nobody answers gets the chosen file, and after "Default" the
  // built-in page.
  const std::string home = s.engine.Engine.Home();
  std::ofstream(home + "/unreachable.html") << "<html>proxy page</html>";
  auto* errors = gate->PageControlHTTP->findChild<TErrorPagesPage*>("TabSheetErrorPagesHTTP");
  gate->PageControlHTTP->setCurrentWidget(errors);
  QCOMPARE(errors->Slots[1].Edit->text(), QString(kDefaultPageMarker));
  errors->Slots[1].Edit->setText(QString::fromStdString(home + "/unreachable.html"));
  s.seam.Answers = {false};
  Click(errors->ErrorPagesApplyBitBtn);
  QCOMPARE(Field(s.engine.Command("GET_CPROXY_ERROR_PAGES", "<serverName>Gate</serverName>"), "Error404Page"),
           home + "/unreachable.html");
  const std::string nobody = "http://127.0.0.1:" + Port(e2e::FreePortList(1)[0]) + "/";
  const auto body = [&] { return Curl({"-x", "http://127.0.0.1:" + Port(s.proxyPort), nobody}); };
  QCOMPARE(body(), std::string("<html>proxy page</html>"));
  Click(errors->Slots[1].Default);
  s.seam.Answers = {false};
  Click(errors->ErrorPagesApplyBitBtn);
  QVERIFY(body().find("Web Server Unreachable") != std::string::npos);
}

void ContentProxyTest::compressionTableReachesTheEngine() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(true, true);
  QVERIFY2(s.frame != nullptr && alpha.Port() > 0, ReadFile(s.engine.Engine.Home() + "/stderr.txt").c_str());
  ProxyFrameCommon* gate = s.FrameOf("CProxy: Gate");
  QVERIFY(gate != nullptr);
  auto* page = gate->PageControlHTTP->findChild<TCompressionPage*>("TabSheetCompressionHTTP");
  gate->PageControlHTTP->setCurrentWidget(page);
  page->ValueListEditorCompression->setRowCount(0);
  AddGroup(page, "text/html", "6");
  AddGroup(page, "image/png", "x");  // a letter is sent as 0
  page->MinFileSizeCompressedEdit->clear();
  QTest::keyClicks(page->MinFileSizeCompressedEdit, "1");
  page->MaxFileSizeCompressedEdit->clear();
  QTest::keyClicks(page->MaxFileSizeCompressedEdit, "200");
  s.seam.Answers = {false};
  Click(page->ApplySaveCompressionBitBtn);
  const std::string stored = s.engine.Command("GET_CPROXY_COMPRESSION_TYPES", "<serverName>Gate</serverName>");
  QCOMPARE(Field(stored, "compressionLevels"), std::string("6,0"));
  QCOMPARE(Field(stored, "compressionMinSize"), std::string("1"));
  QCOMPARE(Field(stored, "compressionMaxSize"), std::string("200"));
  // An HTML page within the range comes gzipped through the proxy; one below the minimum not.
  const std::string target = "http://127.0.0.1:" + Port(alpha.Port());
  const auto encoding = [&](const std::string& path) {
    const std::string headers = Curl({"--compressed", "-D", "-", "-o", "/dev/null", "-x",
                                      "http://127.0.0.1:" + Port(s.proxyPort), target + path});
    const size_t at = headers.find("Content-Encoding: ");
    return at == std::string::npos ? "" : headers.substr(at + 18, headers.find('\r', at) - at - 18);
  };
  QCOMPARE(encoding("/page?bytes=4000"), std::string("gzip"));
  QCOMPARE(encoding("/page?bytes=300"), std::string());
  // Shown again, the page holds the engine's table.
  gate->PageControlHTTP->setCurrentWidget(gate->PageControlHTTP->widget(0));
  gate->PageControlHTTP->setCurrentWidget(page);
  QCOMPARE(page->ValueListEditorCompression->rowCount(), 2);
  QCOMPARE(page->ValueListEditorCompression->item(1, 1)->text(), QString("0"));
  QCOMPARE(page->MaxFileSizeCompressedEdit->text(), QString("200"));
}

int main(int argc, char** argv) {
  MonitorTest monitor;
  ActionsTest actions;
  LogTest logs;
  CompressionTest compression;
  TuningTest tuning;
  RewriteTest rewrite;
  ContentProxyTest contentProxy;
  return RunConsoleTests(argc, argv, {&monitor, &actions, &logs, &compression, &tuning, &rewrite, &contentProxy});
}

#include "console5_test.moc"
