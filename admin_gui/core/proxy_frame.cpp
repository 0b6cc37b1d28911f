#include "admin_gui/core/proxy_frame.h"

namespace zv {

namespace {
ProxyFrameFactory FFactory;
}

void SetProxyFrameFactory(ProxyFrameFactory factory) { FFactory = std::move(factory); }

ProxyFrame* CreateProxyFrame(QWidget* tabSheet, ListenerKind kind, const std::string& name) {
  return FFactory ? FFactory(tabSheet, kind, name) : nullptr;
}

}  // namespace zv
