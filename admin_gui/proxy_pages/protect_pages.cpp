/*
 * Creates the pages that guard a listener inside sheets the frame has already made, and refreshes
 * each one when its sheet comes to the front. The frame's PageShown signal carries the sheet
 * shown; each connection compares it with its own sheet and then calls that page's show handler.
 * The firewall page goes into both kinds of frame, the others into one kind only.
 */
#include "admin_gui/proxy_pages/protect_pages.h"

#include "admin_gui/proxy_pages/auth_pages.h"
#include "admin_gui/proxy_pages/encryption_page.h"
#include "admin_gui/proxy_pages/filter_page.h"
#include "admin_gui/proxy_pages/firewall_page.h"
#include "admin_gui/proxy_pages/frame_page.h"

namespace zv {

namespace {

// Runs `show` whenever the frame shows `sheet`.
template <class Show>
void OnShown(ProxyFrameCommon& frame, QWidget* sheet, QObject* page, Show show) {
  // With the page as context object, Qt drops the connection when the page is destroyed, so `show`
  // cannot run on a deleted page.
  QObject::connect(&frame, &ProxyFrameCommon::PageShown, page, [sheet, show](QWidget* shown) {
    if (shown == sheet) show();
  });
}

QWidget* Sheet(ProxyFrameCommon& frame, const char* name) {
  // Looks the sheet up by object name, so the name must match the one in the frame's page table.
  return frame.PageControlHTTP->findChild<QWidget*>(name);
}

}  // namespace

void InstallProtectPages(ProxyFrameCommon& frame) {
  QWidget* firewallSheet = Sheet(frame, "TabSheetFirewallHTTP");
  auto* firewall = new TFirewallPage(frame, firewallSheet);
  OnShown(frame, firewallSheet, firewall, [firewall] { firewall->TabSheetFirewallHTTPShow(); });
  if (frame.Kind() == ListenerKind::ReverseProxy) {
    QWidget* encryptionSheet = Sheet(frame, "TabSheetEncryptionHTTP");
    // The callback holds the frame by reference, so the frame has to outlive the page.
    auto* encryption = new TEncryptionPage(frame, encryptionSheet, [&frame] { frame.StartOrRestartHTTPSListener(false); });
    OnShown(frame, encryptionSheet, encryption, [encryption] { encryption->TabSheetEncryptionHTTPShow(); });
  }
  if (frame.Kind() == ListenerKind::ContentProxy) {
    QWidget* authSheet = Sheet(frame, "TabSheetAuthHTTP");
    auto* auth = new TContentProxyAuthPage(frame, authSheet);
    OnShown(frame, authSheet, auth, [auth] { auth->TabSheetAuthHTTPShow(); });
    QWidget* filterSheet = Sheet(frame, "TabSheetFilterHTTP");
    auto* filter = new TContentFilterPage(frame, filterSheet, [&frame] { frame.StartOrRestartHTTPListener(false); });
    OnShown(frame, filterSheet, filter, [filter] { filter->TabSheetFilterHTTPShow(); });
  }
}

}  // namespace zv
