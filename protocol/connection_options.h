// The connection options of one outgoing HTTP client, in the "*"-separated text the engine
// stores per back-end server ("Settings") and the console edits. One reader and one writer for
// both sides, so a text the console writes is read back field for field by the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

// Plain data, copied freely.
class HTTPClientConnectionOptions {
 public:
  bool UseSsl = false;         // connect with TLS
  std::string CertFile;        // client certificate (PEM)
  std::string PrivateKeyFile;  // its key (PEM; may be the certificate file)
  bool VerifyPeer = false;     // verify the server's certificate
  std::string CAFile;          // CA bundle (PEM); a bare name lies in the program folder
  bool SocksEnabled = false;
  std::string SocksServer;
  std::string SocksPort;
  int32_t SocksLevel = 0;     // 0 SOCKS "5", 1 "4A", 2 "4"
  bool ProxyEnabled = false;  // chain through an HTTP proxy
  std::string ProxyHttpVersion;
  std::string ProxyServer;
  std::string ProxyPort;
  std::string ExtraText;  // fields after the thirteenth, carried along uninterpreted

  // Reads UseSsl ("Yes", any case), CertFile, PrivateKeyFile, VerifyPeer (number), CAFile
  // (empty gives "TrustedCABundle.pem"), SocksEnabled, SocksServer, SocksPort, SocksLevel,
  // ProxyEnabled, ProxyHttpVersion, ProxyServer, ProxyPort, then ExtraText. Numbers that do not
  // read fall back to 0. A text that runs out repeats its last field for the fields still to
  // read; ExtraText is then empty.
  void LoadFromText(std::string_view text);
  // The form LoadFromText reads: the thirteen fields, "*", then ExtraText.
  std::string SettingsText() const;
};

}  // namespace zv
