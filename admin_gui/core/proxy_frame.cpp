/*
 * Keeps what a higher module registers at run time, the frame factory and the rule help text, so
 * that this module need not depend on it.
 */
#include "admin_gui/core/proxy_frame.h"

namespace zv {

namespace {
ProxyFrameFactory FFactory;
std::string FUrlRuleSyntaxHelp;
}  // namespace

void SetProxyFrameFactory(ProxyFrameFactory factory) { FFactory = std::move(factory); }

ProxyFrame* CreateProxyFrame(QWidget* tabSheet, ListenerKind kind, const std::string& name) {
  // Before registration the answer is nullptr; calling an empty std::function would throw.
  return FFactory ? FFactory(tabSheet, kind, name) : nullptr;
}

void SetUrlRuleSyntaxHelp(std::string text) { FUrlRuleSyntaxHelp = std::move(text); }

const std::string& UrlRuleSyntaxHelp() { return FUrlRuleSyntaxHelp; }

}  // namespace zv
