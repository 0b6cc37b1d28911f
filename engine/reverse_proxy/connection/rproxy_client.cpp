// The TLS files of a back-end server's connection, for the road's requests and the probe.
#include "engine/reverse_proxy/connection/rproxy_client.h"

#include "engine/core/path_utils.h"
#include "protocol/connection_options.h"

namespace zv {

platform::ClientSslFiles BackendTlsFiles(const HTTPClientConnectionOptions& o) {
  std::string caFile = o.CAFile;
  if (!caFile.empty() && caFile.find('/') == std::string::npos) {
    caFile = JoinPath(GetProgramFolder(), caFile);
  }
  return {o.CertFile, o.PrivateKeyFile, caFile, o.VerifyPeer};
}

}  // namespace zv
