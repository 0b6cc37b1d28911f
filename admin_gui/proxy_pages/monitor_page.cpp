/*
 * Turns the engine's per-second counters into scrolling area charts, one client chart and one
 * bandwidth chart per listener. An update sends the last stamp received, StatsPointsOf converts
 * the reply's entries into points according to what the series already hold, and Append puts them
 * on the series and refits both axes. The stamp and the maxima carry over between updates: the
 * distance between two stamps gives the number of idle points, and the maxima stay in kilobytes
 * whichever unit is shown. Changing the unit clears the series and starts again from stamp 0.
 */
#include "admin_gui/proxy_pages/monitor_page.h"

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "admin_gui/proxy_pages/page_support.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// Used twice: NewChart sets it as the minimum height, and resizeEvent applies it again because
// setFixedHeight replaces that minimum.
constexpr int kMinChartHeight = 200;

struct StatsEntry {
  int32_t Clients = 0;
  // Whole kilobytes, so a second with fewer than 1024 bytes counts as one without traffic.
  int64_t KB = 0;
};

// "clients*bytes"; an entry without "*" is read as both; a part that is no number counts 0.
StatsEntry ParseEntry(const std::string& entry) {
  // Without a star, substr(0, npos) is the whole entry. So "3*4096" gives 3 clients and 4 KB,
  // while "2048" gives 2048 clients and 2 KB.
  const size_t star = entry.find('*');
  const std::string clients = entry.substr(0, star);
  const std::string bytes = star == std::string::npos ? entry : entry.substr(star + 1);
  return {platform::StrToIntDef(clients, 0), platform::StrToInt64Def(bytes, 0) / 1024};
}

// Hands the line back through `line`, for Append to feed later. Only the area is added to the
// chart; the line is its upper edge and merely has the chart as its parent.
QChartView* NewChart(const char* name, const char* title, QLineSeries*& line, const QColor& colour) {
  auto* chart = new QChart;
  chart->setTitle(title);
  chart->legend()->hide();
  line = new QLineSeries(chart);
  // Every point is labelled with one blank: the bottom axis names no seconds.
  line->setPointLabelsFormat(" ");
  auto* area = new QAreaSeries(line);
  area->setColor(colour);
  area->setBorderColor(colour);
  chart->addSeries(area);
  auto* x = new QValueAxis;
  x->setLabelsVisible(false);
  x->setGridLineVisible(false);
  auto* y = new QValueAxis;
  y->setMin(0);
  y->setGridLineVisible(false);
  // Whole numbers, each at the value it names: ticks from 0 in whole steps (FitLeftAxis).
  y->setTickType(QValueAxis::TicksDynamic);
  y->setTickAnchor(0);
  y->setTickInterval(1);
  y->setLabelFormat("%d");
  // The axes must belong to the chart before a series can be attached to them.
  chart->addAxis(x, Qt::AlignBottom);
  chart->addAxis(y, Qt::AlignLeft);
  area->attachAxis(x);
  area->attachAxis(y);
  auto* view = new QChartView(chart);
  view->setObjectName(name);
  // Tall enough for the title and six whole labels; a smaller window scrolls the page.
  view->setMinimumHeight(kMinChartHeight);
  return view;
}

// The left axis from 0 to at least `top`, labelled in a whole step of 1, 2 or 5 times a power of
// ten that gives at most six labels; the top is the next multiple of the step.
void FitLeftAxis(QValueAxis* axis, double top) {
  // The decade grows until one of its three steps fits. 7 is above 5 but not above 10, so the step
  // is 2 and the axis ends at 8. For 23 the step is 5 and the end 25, which gives the six labels
  // 0, 5, 10, 15, 20 and 25.
  double step = 1;
  for (double decade = 1;; decade *= 10) {
    const double fitting = top <= 5 * decade ? decade : top <= 10 * decade ? 2 * decade : top <= 25 * decade ? 5 * decade : 0;
    if (fitting > 0) {
      step = fitting;
      break;
    }
  }
  // The interval goes first, so a grown range never meets the old, finer step. The 1.0 keeps the
  // axis one step high when `top` is 0.
  axis->setTickInterval(step);
  axis->setRange(0, std::max(1.0, std::ceil(top / step)) * step);
}

// Appends the values after the series' last point, each in `pointColour`, keeps the newest
// kMaxChartPoints and fits the axes to what is kept.
void Append(QLineSeries* line, const std::vector<double>& values, const QColor& pointColour) {
  // After this check the series is sure to hold a point, which line->at(0) below relies on.
  if (values.empty()) return;
  // The whole series is replaced at once: QXYSeries appends and removes point by point, each
  // making the chart lay out every point again, which an hour of idle seconds turned into
  // minutes of a frozen window.
  QList<QPointF> points = line->points();
  // x counts on from the last point and trimming does not reset it. With 3600 points ending at
  // 3599, two more get 3600 and 3601, the two oldest go, and the bottom axis then runs from 2 to
  // 3601.
  double x = points.isEmpty() ? 0 : points.back().x() + 1;
  points.reserve(points.size() + static_cast<qsizetype>(values.size()));
  for (const double value : values) points.append(QPointF(x++, value));
  if (points.size() > kMaxChartPoints) points.remove(0, points.size() - kMaxChartPoints);
  line->replace(points);
  // Configurations are kept by index, so after a trim they are laid out again.
  const QHash<QXYSeries::PointConfiguration, QVariant> colour{{QXYSeries::PointConfiguration::Color, pointColour}};
  QHash<int, QHash<QXYSeries::PointConfiguration, QVariant>> colours;
  colours.reserve(line->count());
  for (int i = 0; i < line->count(); ++i) colours.insert(i, colour);
  line->setPointsConfiguration(colours);
  // Measured after the trim, so the axis shrinks again once a peak has scrolled out.
  double top = 1;
  for (const QPointF& point : line->points()) top = std::max(top, point.y());
  QChart* chart = line->chart();
  // The line itself was not added to a chart, so the chart is reached through the parent given in
  // NewChart.
  if (chart == nullptr) chart = qobject_cast<QChart*>(line->parent());
  if (chart == nullptr) return;
  const QList<QAbstractAxis*> xs = chart->axes(Qt::Horizontal);
  const QList<QAbstractAxis*> ys = chart->axes(Qt::Vertical);
  // x is one past the last point here. A single point would give an empty range, so the width is
  // at least 1.
  if (!xs.isEmpty()) xs.first()->setRange(line->at(0).x(), std::max(line->at(0).x() + 1, x - 1));
  if (auto* y = ys.isEmpty() ? nullptr : qobject_cast<QValueAxis*>(ys.first())) FitLeftAxis(y, top);
}

}  // namespace

// The order of the stamps does not matter, as the distance is taken. 1157 units are 999648
// microseconds, which round to 1000 milliseconds and count as 1 second; 1156 units round to 999
// milliseconds and count as 0.
int64_t SecondsBetweenStamps(int64_t previous, uint64_t current) {
  // A stamp unit is 864 microseconds; rounded to milliseconds, then whole seconds.
  const int64_t units = std::llabs(static_cast<int64_t>(current) - previous);
  // Keeps the product below from overflowing; StatsPointsOf clamps the huge result to a chart's
  // length.
  if (units > INT64_MAX / 864) return INT64_MAX / 1000;
  return (units * 864 + 500) / 1000 / 1000;
}

// Clients and bandwidth are judged separately, each over the whole reply. A value that is zero in
// all entries adds zeros for the elapsed time to a chart with points and nothing to an empty one.
// Otherwise the entries are added one for one: "2*4096" and "0*0" on empty charts give 298 zeros
// followed by 2 and 0 clients, and 298 zeros followed by 4 and 0 KB.
StatsPoints StatsPointsOf(const std::vector<std::string>& entries, int clientPoints,
                          int bandwidthPoints, int64_t elapsedSeconds, bool kiloBits,
                          int32_t& maxClients, int64_t& maxKB) {
  std::vector<StatsEntry> parsed;
  parsed.reserve(entries.size());
  bool noClients = true, noTraffic = true;
  for (const std::string& entry : entries) {
    parsed.push_back(ParseEntry(entry));
    noClients = noClients && parsed.back().Clients == 0;
    noTraffic = noTraffic && parsed.back().KB == 0;
  }
  StatsPoints points;
  for (const StatsEntry& entry : parsed) {
    maxClients = std::max(maxClients, entry.Clients);
    maxKB = std::max(maxKB, entry.KB);
  }
  if (noClients && noTraffic && clientPoints == 0 && bandwidthPoints == 0) return points;
  const int n = static_cast<int>(parsed.size());
  // Leading zeros fill the chart to 300 points, so the first traffic appears at its right edge; a
  // reply of 300 entries or more gets none.
  if (clientPoints == 0 && !noClients) points.Clients.assign(std::max(0, kChartStartSeconds - n), 0);
  if (bandwidthPoints == 0 && !noTraffic) points.Bandwidth.assign(std::max(0, kChartStartSeconds - n), 0);
  for (const StatsEntry& entry : parsed) {
    if (!noClients) points.Clients.push_back(entry.Clients);
    if (!noTraffic) points.Bandwidth.push_back(static_cast<double>(kiloBits ? entry.KB * 8 : entry.KB));
  }
  // Idle seconds; more than a chart keeps would only scroll out again.
  const auto idle = static_cast<size_t>(std::clamp<int64_t>(elapsedSeconds, 0, kMaxChartPoints));
  if (clientPoints > 0 && noClients) points.Clients.insert(points.Clients.end(), idle, 0);
  if (bandwidthPoints > 0 && noTraffic) points.Bandwidth.insert(points.Bandwidth.end(), idle, 0);
  return points;
}

TMonitorPage::TMonitorPage(ProxyFrameCommon& frame) : FramePage(frame) {
  const bool reverse = frame.Kind() == ListenerKind::ReverseProxy;
  auto* panel = new QWidget;
  panel->setObjectName("PanelStatsHTTP");
  (new QVBoxLayout(this))->addWidget(panel);
  auto* layout = new QVBoxLayout(panel);
  auto* top = new QWidget;
  top->setObjectName("PanelStatsHTTPRightPanel");
  auto* topRow = new QHBoxLayout(top);
  topRow->addStretch();
  topRow->addWidget(new QLabel("View bandwidth in:"));
  ComboBoxStatsHTTPBandwidth = NamedComboBox("ComboBoxStatsHTTPBandwidth",
                                             {"kilo Bytes per second", "kilo bits per second"});
  topRow->addWidget(ComboBoxStatsHTTPBandwidth);
  BitBtnStatsHTTPUpdate = NamedButton("BitBtnStatsHTTPUpdate", reverse ? "&Update" : "Update", "Update stats now");
  topRow->addWidget(BitBtnStatsHTTPUpdate);
  // Has no handler of its own; RefreshPage reads its state.
  CheckBoxStatsHTTPAutoUpdate = NamedCheckBox("CheckBoxStatsHTTPAutoUpdate", "Auto refresh");
  CheckBoxStatsHTTPAutoUpdate->setChecked(true);
  topRow->addWidget(CheckBoxStatsHTTPAutoUpdate);
  layout->addWidget(top);
  auto* groups = new QHBoxLayout;
  layout->addLayout(groups, 1);
  BuildPair(Normal, "HTTP", "LabeledEditStatsMaxNormalClients", "LabeledEditStatsHTTPNormalMaxBandwidth",
            "ChartStatsHTTPNormalNRClients", "ChartStatsHTTPNormalBandwidth");
  groups->addWidget(Normal.Group);
  if (reverse) {
    BuildPair(Secure, "SSL", "LabeledEditStatsMaxSSLClients", "LabeledEditStatsHTTPSSLMaxBandwidth",
              "ChartStatsHTTPSSLNRClients", "ChartStatsHTTPSSLBandwidth");
    groups->addWidget(Secure.Group);
  }
  // Connected after the list is filled, so building the page sends no request.
  connect(BitBtnStatsHTTPUpdate, &QPushButton::clicked, this, &TMonitorPage::BitBtnStatsHTTPUpdateClick);
  connect(ComboBoxStatsHTTPBandwidth, &QComboBox::currentIndexChanged, this,
          &TMonitorPage::ComboBoxStatsHTTPBandwidthChange);
}

void TMonitorPage::BuildPair(ChartPair& pair, const char* caption, const char* maxClients,
                             const char* maxBandwidth, const char* clientsChart,
                             const char* bandwidthChart) {
  pair.Group = new QGroupBox(caption);
  // Compared as text; two plain char pointers would compare addresses.
  pair.Group->setObjectName(caption == std::string("HTTP") ? "GroupBoxStatsHTTPNormal" : "GroupBoxStatsHTTPSSL");
  auto* layout = new QVBoxLayout(pair.Group);
  auto* maxima = new QHBoxLayout;
  const auto readOnly = [maxima](const char* name, const char* label) {
    QLineEdit* edit = NamedEdit(name);
    edit->setReadOnly(true);
    edit->setText("0");
    maxima->addWidget(new QLabel(label));
    maxima->addWidget(edit);
    return edit;
  };
  pair.MaxClients = readOnly(maxClients, "Max clients:");
  pair.MaxBandwidth = readOnly(maxBandwidth, "Max bandwidth:");
  layout->addLayout(maxima);
  pair.ClientsChart = NewChart(clientsChart, "Connected Clients", pair.Clients, kClientPointColour);
  pair.BandwidthChart = NewChart(bandwidthChart, "Bandwidth Utilization", pair.Bandwidth, kBandwidthPointColour);
  layout->addWidget(pair.ClientsChart);
  layout->addWidget(pair.BandwidthChart, 1);
}

void TMonitorPage::RefreshPage(bool includeServerLists) {
  (void)includeServerLists;
  // Showing the page or pressing the button updates it whatever this box says.
  if (CheckBoxStatsHTTPAutoUpdate->isChecked()) BitBtnStatsHTTPUpdateClick();
}

void TMonitorPage::BitBtnStatsHTTPUpdateClick() {
  if (Frame().closing) return;
  const bool reverse = Frame().Kind() == ListenerKind::ReverseProxy;
  std::unique_ptr<QBData> request = Request(reverse ? qbw::GET_RPROXY_STATS : qbw::GET_CPROXY_STATS);
  request->SetValue(qbw::lastReadTime, std::to_string(FStatsStamp));
  // Kept because a good reply overwrites the stamp, and the elapsed time needs both.
  const uint64_t previous = FStatsStamp;
  std::vector<std::string> http, ssl;
  std::unique_ptr<QBData> reply;
  // If the request fails the stamp stays, so the elapsed time is 0 and no points are added. The
  // next good reply then covers the whole gap.
  if (Send(*request, reply)) {
    // A stamp that is no number drops the whole reply.
    int64_t stamp = 0;
    if (platform::TryStrToInt64(reply->GetValue(qbw::lastReadTime), stamp)) {
      FStatsStamp = static_cast<uint64_t>(stamp);
      http = platform::ParseCommaText(reply->GetValue(qbw::httpStats));
      if (reverse) ssl = platform::ParseCommaText(reply->GetValue(qbw::sslStats));
    }
  }
  // The frame may have begun closing while Send ran.
  if (Frame().closing) return;
  const int64_t elapsed = SecondsBetweenStamps(static_cast<int64_t>(previous), FStatsStamp);
  AddPoints(Normal, http, elapsed);
  if (reverse) AddPoints(Secure, ssl, elapsed);
}

void TMonitorPage::AddPoints(ChartPair& pair, const std::vector<std::string>& entries, int64_t elapsed) {
  const bool kiloBits = ComboBoxStatsHTTPBandwidth->currentIndex() == 1;
  // The counts must be read before Append runs, as they tell an empty chart from an idle one.
  const StatsPoints points = StatsPointsOf(entries, static_cast<int>(pair.Clients->count()),
                                           static_cast<int>(pair.Bandwidth->count()), elapsed,
                                           kiloBits, pair.MaxClientsSeen, pair.MaxKBSeen);
  Append(pair.Clients, points.Clients, kClientPointColour);
  Append(pair.Bandwidth, points.Bandwidth, kBandwidthPointColour);
  pair.MaxClients->setText(QString::number(pair.MaxClientsSeen));
  // The maximum is converted for display only: 125 KB reads as 1000 in kilobits.
  pair.MaxBandwidth->setText(QString::number(kiloBits ? pair.MaxKBSeen * 8 : pair.MaxKBSeen));
}

// Points are stored in the unit chosen when they arrived, so old ones cannot stay beside new ones.
// Both series are emptied and the history is asked for again from stamp 0. The maxima hold
// kilobytes and are kept.
void TMonitorPage::ComboBoxStatsHTTPBandwidthChange() {
  for (ChartPair* pair : {&Normal, &Secure}) {
    // The content proxy has no second pair.
    if (pair->Clients == nullptr) continue;
    pair->Clients->clear();
    pair->Bandwidth->clear();
  }
  FStatsStamp = 0;
  BitBtnStatsHTTPUpdateClick();
}

void TMonitorPage::resizeEvent(QResizeEvent* event) {
  FramePage::resizeEvent(event);
  // Half the page less 50 pixels: a height of 900 gives 400, and under 500 the floor of 200 holds.
  // The bandwidth chart takes the remaining height through its stretch.
  const int clientsHeight = std::max(kMinChartHeight, height() / 2 - 50);
  Normal.ClientsChart->setFixedHeight(clientsHeight);
  if (Secure.ClientsChart != nullptr) {
    Normal.Group->setFixedWidth(width() / 2);
    Secure.ClientsChart->setFixedHeight(clientsHeight);
  }
}

}  // namespace zv
