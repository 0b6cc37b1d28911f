// The Monitor page of both frames: per-second charts of the connected clients and the bandwidth
// of each listener (the reverse proxy has an HTTP and an HTTPS pair, the content proxy one),
// fed from the engine's short per-second history. Each update asks for the seconds after the
// last stamp received and appends them; an idle chart keeps moving by one zero point per
// elapsed second, a chart that never saw traffic stays empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QColor>

#include "admin_gui/proxy_pages/frame_page.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QLineSeries;
class QChartView;
class QPushButton;

namespace zv {

// A chart keeps at most this many points (an hour of seconds); older ones scroll out.
inline constexpr int kMaxChartPoints = 3600;
// A chart drawn for the first time starts this many seconds wide.
inline constexpr int kChartStartSeconds = 300;
// The colour of every client-count point and every bandwidth point (and of their areas).
inline const QColor kClientPointColour{0, 0, 255};
inline const QColor kBandwidthPointColour{0, 128, 0};

// What one chart pair adds for one reply. Largest values seen live in `maxClients`/`maxKB`.
struct StatsPoints {
  std::vector<double> Clients;
  std::vector<double> Bandwidth;
};
// Turns a reply's entries ("clients*bytes") into the points of one pair whose series hold
// `clientPoints` and `bandwidthPoints` now; `elapsedSeconds` since the previous reply;
// `kiloBits`: bandwidth points in kilobits per second. Raises the maxima.
StatsPoints StatsPointsOf(const std::vector<std::string>& entries, int clientPoints,
                          int bandwidthPoints, int64_t elapsedSeconds, bool kiloBits,
                          int32_t& maxClients, int64_t& maxKB);
// Whole seconds between two stamps (day counts times 100000000).
int64_t SecondsBetweenStamps(int64_t previous, uint64_t current);

class TMonitorPage : public FramePage {
  Q_OBJECT
 public:
  explicit TMonitorPage(ProxyFrameCommon& frame);

  void PageShow() override { BitBtnStatsHTTPUpdateClick(); }
  void RefreshPage(bool includeServerLists) override;
  void BitBtnStatsHTTPUpdateClick();
  void ComboBoxStatsHTTPBandwidthChange();

  // One listener's charts and maxima.
  struct ChartPair {
    QGroupBox* Group = nullptr;
    QLineEdit* MaxClients = nullptr;
    QLineEdit* MaxBandwidth = nullptr;
    QChartView* ClientsChart = nullptr;
    QChartView* BandwidthChart = nullptr;
    QLineSeries* Clients = nullptr;    // the area's upper line
    QLineSeries* Bandwidth = nullptr;
    int32_t MaxClientsSeen = 0;
    int64_t MaxKBSeen = 0;
  };

  QComboBox* ComboBoxStatsHTTPBandwidth;
  QPushButton* BitBtnStatsHTTPUpdate;
  QCheckBox* CheckBoxStatsHTTPAutoUpdate;
  ChartPair Normal;
  ChartPair Secure;  // reverse proxy only (all null otherwise)

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildPair(ChartPair& pair, const char* caption, const char* maxClients,
                 const char* maxBandwidth, const char* clientsChart, const char* bandwidthChart);
  void AddPoints(ChartPair& pair, const std::vector<std::string>& entries, int64_t elapsed);

  uint64_t FStatsStamp = 0;
};

}  // namespace zv
