// What the main window needs of a listener's frame. The frames themselves live in
// admin_gui/proxy_pages, above this module: the program registers their factory at start-up.
#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QTreeWidgetItem;

namespace zv {

enum class ListenerKind { ReverseProxy = 0, ContentProxy = 1 };

class ProxyFrame : public QWidget {
  Q_OBJECT
 public:
  ProxyFrame(QWidget* tabSheet, ListenerKind kind, std::string listenerName)
      : QWidget(tabSheet), FKind(kind), FListenerName(std::move(listenerName)) {}

  ListenerKind Kind() const { return FKind; }
  const std::string& ListenerName() const { return FListenerName; }
  // The frame's root node in the main window's tree (carries the tab sheet).
  QTreeWidgetItem* RootNode() const { return rootNode; }

  // Reloads the visible page the way the 3-second timer does.
  virtual void RefreshActiveTab(bool includeServerLists) = 0;
  // Stops every handler of the frame from sending; called before the tab goes.
  virtual void PrepareForRemoval() = 0;
  // Selects the active page's node in the main window's tree.
  virtual void PageControlHTTPChange() = 0;
  // Shows the page that a node of the frame's subtree carries.
  virtual void ShowPageOfNode(QTreeWidgetItem* node) = 0;
  // Opens the frame's web-site publishing wizard, which the main window offers on a first run;
  // frames without one do nothing.
  virtual void OpenPublishingWizard() {}

  // Raised while the main window attaches the frame and from PrepareForRemoval on: handlers
  // that test it send nothing.
  bool closing = false;
  // Raised while a page fills its controls, so their change handlers send nothing.
  bool loading = false;

 protected:
  QTreeWidgetItem* rootNode = nullptr;

 private:
  ListenerKind FKind;
  std::string FListenerName;
};

using ProxyFrameFactory =
    std::function<ProxyFrame*(QWidget* tabSheet, ListenerKind kind, const std::string& name)>;
void SetProxyFrameFactory(ProxyFrameFactory factory);
ProxyFrame* CreateProxyFrame(QWidget* tabSheet, ListenerKind kind, const std::string& name);

// The URL Rules page's explanation of the rule syntax, which the main window also shows once
// after an upgrade; registered with the frames' factory.
void SetUrlRuleSyntaxHelp(std::string text);
const std::string& UrlRuleSyntaxHelp();

}  // namespace zv
