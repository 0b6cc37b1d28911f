/*
 * Stateless helpers for the windows: they shorten and normalise text, look up the countries of a
 * continent, compare version numbers and decide which typed keys a field accepts. Results depend
 * on the arguments alone, so the functions can be called in any order. Text is handled byte by
 * byte, and letter case is ignored for ASCII letters only where a helper does so explicitly.
 */
#include "admin_gui/client/gui_utils.h"

#include <cctype>
#include <map>

#include "platform/vcl/ascii.h"
#include "protocol/shared_utils.h"

namespace zv {

namespace {

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return platform::AsciiStartsWithNoCase(text, prefix);
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  // Written as a sum because both sizes are unsigned and a difference could wrap around.
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (platform::AsciiEqualNoCase(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

// Leading number and letter of one version part list: "7.4.6R" -> {7,4,6}, 'R'.
void SplitVersion(std::string_view text, std::vector<long>& numbers, char& letter) {
  // Stays 0 when the text has no letter, which ranks below every real letter in IsNewerVersion.
  letter = 0;
  long value = 0;
  bool inNumber = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      inNumber = true;
    } else if (c == '.') {
      // A dot closes a part even when no digit came before it, so "7..4" gives {7, 0, 4}.
      numbers.push_back(value);
      value = 0;
      inNumber = false;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      // The first letter ends the scan, so "7.4.6R2" reads like "7.4.6R". Characters that are
      // neither digit, dot nor letter are passed over.
      letter = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    }
  }
  // The last part has no dot after it and is added here: in "7.4.6R" the dots store 7 and 4, and
  // this line adds the 6. Text with neither digits nor dots leaves the list empty.
  if (inNumber || !numbers.empty()) numbers.push_back(value);
}

}  // namespace

// The three dots count towards maxLength. Ten letters "abcdefghij" with a limit of 8 keep 5 of
// them: "abcde..." with keepStart, otherwise "...fghij". Lengths are in bytes, so a multi-byte
// character can be cut.
std::string ShortenText(std::string_view text, size_t maxLength, bool keepStart) {
  if (text.size() <= maxLength) return std::string(text);
  // Guards the unsigned subtraction; a limit below 3 keeps no text and leaves just the dots.
  const size_t keep = maxLength >= 3 ? maxLength - 3 : 0;
  if (keepStart) return std::string(text.substr(0, keep)) + "...";
  return "..." + std::string(text.substr(text.size() - keep));
}

std::string NormalizeURLRuleScheme(std::string_view rule) {
  if (rule.size() > 8 && StartsNoCase(rule, "https://")) return "ssl://" + std::string(rule.substr(8));
  // The schemes are looked for anywhere in the rule, not only at its start, so a rule that carries
  // one further in is left alone.
  if (rule.find("*://") == std::string_view::npos && !ContainsNoCase(rule, "http://") &&
      !ContainsNoCase(rule, "ssl://")) {
    return "*://" + std::string(rule);
  }
  return std::string(rule);
}

// The table is built on the first call and kept. Continent names must match exactly, letter case
// included, and the caller gets its own copy of the list.
std::vector<std::string> GetCountriesOfContinent(std::string_view continent) {
  static const std::map<std::string_view, std::vector<std::string>> kContinents = {
      {"Africa",
       {"Algeria", "Angola", "Benin", "Botswana", "Burkina Faso", "Burundi", "Cameroon",
        "Cape Verde", "Central African Republic", "Chad", "Comoros", "Congo",
        "Congo, The Democratic Republic of the", "Cote D'Ivoire", "Djibouti", "Egypt",
        "Equatorial Guinea", "Eritrea", "Ethiopia", "Gabon", "Gambia", "Ghana", "Guinea",
        "Guinea-Bissau", "Kenya", "Lesotho", "Liberia", "Libyan Arab Jamahiriya", "Madagascar",
        "Malawi", "Mali", "Mauritania", "Mauritius", "Mayotte", "Morocco", "Mozambique",
        "Namibia", "Niger", "Nigeria", "Reunion", "Rwanda", "Saint Helena",
        "Sao Tome and Principe", "Senegal", "Seychelles", "Sierra Leone", "Somalia",
        "South Africa", "Sudan", "Swaziland", "Tanzania, United Republic of", "Togo", "Tunisia",
        "Uganda", "Western Sahara", "Zambia", "Zimbabwe"}},
      {"Antarctica",
       {"French Southern Territories", "Heard Island and McDonald Islands", "Antarctica",
        "Bouvet Island", "South Georgia and the South Sandwich Islands"}},
      {"Asia",
       {"Brunei Darussalam", "Indonesia", "Malaysia", "Maldives", "Philippines", "Timor-Leste",
        "Afghanistan", "Armenia", "Azerbaijan", "Bahrain", "Bangladesh", "Bhutan", "Cambodia",
        "China", "Cyprus", "Georgia", "Hong Kong", "India", "Iran, Islamic Republic of", "Iraq",
        "Israel", "Japan", "Jordan", "Kazakstan", "Korea, Democratic People's Republic of",
        "Korea, Republic of", "Kuwait", "Kyrgyzstan", "Lao People's Democratic Republic",
        "Lebanon", "Macao", "Mongolia", "Myanmar", "Nepal", "Oman", "Pakistan",
        "Palestinian Territory, Occupied", "Qatar", "Saudi Arabia", "Singapore", "Sri Lanka",
        "Syrian Arab Republic", "Taiwan", "Tajikistan", "Thailand", "Turkmenistan",
        "United Arab Emirates", "Uzbekistan", "Vietnam", "Yemen"}},
      {"Europe",
       {"Aland Islands", "Albania", "Andorra", "Austria", "Belarus", "Belgium",
        "Bosnia and Herzegovina", "Bulgaria", "Croatia", "Czech Republic", "Denmark", "Estonia",
        "Faroe Islands", "Finland", "France", "Germany", "Gibraltar", "Greece", "Guernsey",
        "Holy See (Vatican City State)", "Hungary", "Iceland", "Ireland", "Isle of Man", "Italy",
        "Jersey", "Latvia", "Liechtenstein", "Lithuania", "Luxembourg",
        "Macedonia, the Former Yugoslav Republic of", "Malta", "Moldova, Republic of", "Monaco",
        "Montenegro", "Netherlands", "Norway", "Poland", "Portugal", "Romania",
        "Russian Federation", "San Marino", "Serbia", "Slovakia", "Slovenia", "Spain",
        "Svalbard and Jan Mayen", "Sweden", "Switzerland", "Turkey", "Ukraine",
        "United Kingdom"}},
      {"North America",
       {"Anguilla", "Antigua and Barbuda", "Aruba", "Bahamas", "Barbados", "Belize", "Bermuda",
        "British Indian Ocean Territory", "Canada", "Cayman Islands", "Costa Rica", "Cuba",
        "Dominica", "Dominican Republic", "El Salvador", "Greenland", "Grenada", "Guadeloupe",
        "Guatemala", "Haiti", "Honduras", "Jamaica", "Martinique", "Mexico", "Montserrat",
        "Netherlands Antilles", "Nicaragua", "Panama", "Puerto Rico", "Saint Barthelemy",
        "Saint Kitts and Nevis", "Saint Lucia", "Saint Martin", "Saint Pierre and Miquelon",
        "Saint Vincent and the Grenadines", "Trinidad and Tobago", "Turks and Caicos Islands",
        "United States", "United States Minor Outlying Islands", "Virgin Islands, British",
        "Virgin Islands, U.S."}},
      {"Oceania",
       {"American Samoa", "Australia", "Christmas Island", "Cook Islands",
        "Cocos (Keeling) Islands", "Fiji", "French Polynesia", "Guam", "Kiribati",
        "Marshall Islands", "Micronesia, Federated States of", "Nauru", "New Caledonia",
        "New Zealand", "Niue", "Norfolk Island", "Northern Mariana Islands", "Palau",
        "Papua New Guinea", "Pitcairn", "Samoa", "Solomon Islands", "Tokelau", "Tonga", "Tuvalu",
        "Vanuatu", "Wallis and Futuna"}},
      {"South America",
       {"Argentina", "Bolivia", "Brazil", "Chile", "Colombia", "Ecuador",
        "Falkland Islands (Malvinas)", "French Guiana", "Guyana", "Paraguay", "Peru", "Suriname",
        "Uruguay", "Venezuela"}},
  };
  // An unknown continent gives an empty list, not an error.
  const auto it = kContinents.find(continent);
  return it == kContinents.end() ? std::vector<std::string>{} : it->second;
}

std::string ExtractLastPathPart(std::string_view path) {
  // One trailing slash is dropped, so a folder path still yields its name: "/a/b/" gives "b". The
  // path "/" gives an empty text, and a path without a slash comes back whole.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Compares the numbers from left to right and looks at the letter only when all of them are equal.
// Parts are compared as numbers, so 7.10 is newer than 7.9.
bool IsNewerVersion(std::string_view newest, std::string_view installed) {
  std::vector<long> a, b;
  char letterA = 0, letterB = 0;
  SplitVersion(newest, a, letterA);
  SplitVersion(installed, b, letterB);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // A missing part counts as 0, so "7.4" and "7.4.0" have the same numbers.
    const long x = i < a.size() ? a[i] : 0;
    const long y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  // Same numbers: a release is later than a beta or candidate of them, never than itself.
  if (letterA == letterB) return false;
  // "R" is settled before the alphabet is used, since a letter after it would otherwise win.
  // "7.4.6R" is therefore newer than "7.4.6B", and the reverse is false.
  if (letterA == 'R') return true;
  if (letterB == 'R') return false;
  // Neither side is "R" here: "C" beats "B", and a version without a letter (0) is older than one
  // with any letter.
  return letterA > letterB;
}

bool AcceptsNumericKey(int key, size_t currentLength, bool hasSelection, size_t maxLength) {
  if (key == kKeyBackspace) return true;
  if (key < '0' || key > '9') return false;
  // Typing replaces a selection, so a full field still accepts a digit then. With maxLength 5 and
  // five digits present, a sixth is refused unless something is selected.
  return currentLength < maxLength || hasSelection;
}

bool NameKeyAllowed(int key, const NameFilter& filter) {
  // These come before the filter because their codes match none of the cases below and would be
  // refused by the default.
  if (key == kKeyCopy || key == kKeyPaste) return true;
  // Without Restrict every key passes and the other flags are not consulted.
  if (!filter.Restrict) return true;
  // ASCII ranges only: an accented letter falls through to the switch and is refused there.
  if ((key >= 'a' && key <= 'z') || (key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9') ||
      key == kKeyBackspace || key == '_') {
    return true;
  }
  // Each of these characters has a flag of its own; anything not listed is refused, so a new
  // character needs both a flag and a case.
  switch (key) {
    case '*': return filter.Star;
    case '-': return filter.Minus;
    case '.': return filter.Dot;
    case '/': return filter.Slash;
    case ' ': return filter.Blank;
    case ':': return filter.Colon;
    case '%': return filter.Percent;
    case '~': return filter.Tilde;
    default: return false;
  }
}

}  // namespace zv
