// The client and target lists of the listener pages: the Firewall page's "IP", "Domain" and
// "Country" sub-pages (both frames) and the content proxy's "Domain" and "Country" filters. A
// list has a mode (off, permit only, block only) and entries; it is edited locally and sent
// whole with its save button.
//
// GUI thread only; every request goes through AdminClient::SendRequest.
#pragma once

#include <QObject>
#include <QStringList>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QWidget;

namespace zv {

class ProxyFrame;

// Alphabetical as the lists show it: letter case folded first, then byte order.
bool TextLess(const std::string& a, const std::string& b);
// The choices of the country lists: "LAN Subnet", "-----", the seven continents, "-----", then
// the country names of the GeoIP name table in alphabetical order.
const QStringList& CountryChoices();
// The entries and the chosen ones (a continent brings its countries, "-----" nothing) as one
// sorted list without duplicates.
std::vector<std::string> MergeCountryChoice(const std::vector<std::string>& entries,
                                            const std::string& choice);
// Whether the list holds the text in any letter case.
bool ContainsNoCase(const std::vector<std::string>& list, std::string_view text);

// The help texts the lists share.
extern const char* const kDomainListHelp;
extern const char* const kCountryListHelp;

enum class AccessListKind { Address, Domain, Country };

// The names and commands of one list page.
struct AccessListSpec {
  AccessListKind Kind;
  const char* Sheet;
  const char* ModeBox;
  QStringList ModeItems;
  const char* List;
  const char* Input;
  const char* Add;
  const char* DeleteSelected;
  const char* DeleteAll;
  const char* Help;
  const char* Save;
  const char* SaveCaption;
  std::string_view LoadType;
  std::string_view SaveType;
};

class TAccessListPage : public QObject {
  Q_OBJECT
 public:
  // Builds the page's controls into `sheet`; `afterSave` runs after every save the engine took
  // (the restart step of the content proxy's filters), empty for none.
  TAccessListPage(ProxyFrame& frame, QWidget* sheet, AccessListSpec spec,
                  std::function<void()> afterSave = {});

  // The sub-page's show handler: empties the list and loads it. Until a load succeeds the save
  // button stays disabled, so an empty list never replaces the engine's.
  void Load();
  void AddClick();
  void DeleteSelectedClick();
  void DeleteAllClick();
  void SaveClick();
  void HelpClick();

  std::vector<std::string> Entries() const;

  QComboBox* ModeBox;
  QListWidget* List;
  QLineEdit* Edit = nullptr;         // IP and domain
  QComboBox* Countries = nullptr;    // country
  QPushButton* SaveButton;

 private:
  void SetEntries(const std::vector<std::string>& entries);

  ProxyFrame& FFrame;
  AccessListSpec FSpec;
  std::function<void()> FAfterSave;
};

}  // namespace zv
