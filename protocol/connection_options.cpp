#include "protocol/connection_options.h"

#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// Takes "*"-separated fields in turn; once no "*" is left, the rest is the last field and is
// given again for every further read.
class SettingsFields {
 public:
  explicit SettingsFields(std::string_view text) : FRest(text) {}
  std::string Next() {
    const size_t star = FRest.find('*');
    if (star == std::string_view::npos) {
      FRanOut = true;
      return std::string(FRest);
    }
    std::string field(FRest.substr(0, star));
    FRest.remove_prefix(star + 1);
    return field;
  }
  bool NextFlag() { return platform::StrToIntDef(Next(), 0) != 0; }
  // What follows the fields read, empty once a read took the last field.
  std::string Rest() const { return FRanOut ? std::string() : std::string(FRest); }

 private:
  std::string_view FRest;
  bool FRanOut = false;
};

const char* OneZero(bool on) { return on ? "1" : "0"; }

}  // namespace

void HTTPClientConnectionOptions::LoadFromText(std::string_view text) {
  SettingsFields fields(text);
  UseSsl = platform::SameText(fields.Next(), "Yes");
  CertFile = fields.Next();
  PrivateKeyFile = fields.Next();
  VerifyPeer = fields.NextFlag();
  CAFile = fields.Next();
  if (CAFile.empty()) CAFile = "TrustedCABundle.pem";
  SocksEnabled = fields.NextFlag();
  SocksServer = fields.Next();
  SocksPort = fields.Next();
  SocksLevel = platform::StrToIntDef(fields.Next(), 0);
  ProxyEnabled = fields.NextFlag();
  ProxyHttpVersion = fields.Next();
  ProxyServer = fields.Next();
  ProxyPort = fields.Next();
  ExtraText = fields.Rest();
}

std::string HTTPClientConnectionOptions::SettingsText() const {
  return std::string(UseSsl ? "Yes" : "No") + "*" + CertFile + "*" + PrivateKeyFile + "*" +
         OneZero(VerifyPeer) + "*" + CAFile + "*" + OneZero(SocksEnabled) + "*" + SocksServer +
         "*" + SocksPort + "*" + std::to_string(SocksLevel) + "*" + OneZero(ProxyEnabled) + "*" +
         ProxyHttpVersion + "*" + ProxyServer + "*" + ProxyPort + "*" + ExtraText;
}

}  // namespace zv
