#include "engine/service/site_tls_commands.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "engine/admin/admin_server.h"
#include "engine/admin/site_command_fields.h"
#include "engine/core/path_utils.h"
#include "engine/core/self_signed_cert.h"
#include "engine/reverse_proxy/site/reverse_proxy.h"
#include "engine/service/engine_parts_factory.h"
#include "engine/service/server_container.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

constexpr int kCertificateValidityDays = 365;
constexpr int kDefaultKeySize = 1024;  // raised to the smallest key made (2048) when writing
constexpr const char* kCSRFailedText = "The Certificate Signing Request could not be created.";

void SetResult(QBData& reply, bool ok, const std::string& error = "") {
  reply.SetValue(qbw::result, BoolWord(ok));
  if (!ok && !error.empty()) reply.SetValue(qbw::errorMessage, error);
}

// The site named by `serverName`. None is a failure the dispatcher answers with its
// processing-error reply; nothing has been changed then.
ReverseProxy& SiteOf(serverContainer& container, const QBData& request) {
  ReverseProxyEntry* entry = container.FindReverseProxy(request.GetValue(qbw::serverName));
  ReverseProxy* site = entry != nullptr ? SiteObjectOf(entry->site.get()) : nullptr;
  if (site == nullptr) throw std::runtime_error("no such reverse-proxy site");
  return *site;
}

// The subject, key size and file paths common to the three creating commands.
struct CertificateRequest {
  std::string keyFile;
  std::string certFile;  // the request file for a signing request
  int keySize = kDefaultKeySize;
  bool assign = false;  // the made certificate goes to its server at once
  std::string country, state, city, organization, organizationUnit, commonName, contactEmail;
};

CertificateRequest ReadCertificateRequest(const QBData& request) {
  CertificateRequest r;
  r.keyFile = ResolveProgramPath(request.GetValue(qbw::privateKey));
  r.certFile = ResolveProgramPath(request.GetValue(qbw::certFile));
  r.keySize = ReadUnsigned(request, qbw::keySize, kDefaultKeySize);
  r.assign = ReadBool(request, qbw::assignCertToServer);
  r.country = request.GetValue(qbw::countryCode);
  r.state = request.GetValue(qbw::state);
  r.city = request.GetValue(qbw::city);
  r.organization = request.GetValue(qbw::organization);
  r.organizationUnit = request.GetValue(qbw::organizationUnit);
  r.commonName = request.GetValue(qbw::commonName);
  r.contactEmail = request.GetValue(qbw::contactEmail);
  return r;
}

// Writes the key and a self-signed certificate; false with `error` set on any failure.
bool CreateCertificate(const CertificateRequest& r, std::string& error) {
  try {
    return CreateSelfSignedCertificate(r.keyFile, r.certFile, r.keySize, r.country, r.state, r.city,
                                       r.organization, r.organizationUnit, r.commonName,
                                       r.contactEmail, error, kCertificateValidityDays);
  } catch (const std::exception&) {
    return false;  // the error text as far as it was filled
  }
}

// Starts the site's HTTPS listener anew with its current domains. False, with the listener's
// own reason, when it did not come back.
bool RestartHTTPSListener(ReverseProxy& site, std::string& error) {
  site.RestartHTTPSListener();
  if (site.IsHTTPSListenerRunning()) return true;
  error = site.HTTPSStartFailure();
  return false;
}

// ---- Certificates ----------------------------------------------------------------------------

void CreateAdminCertificate(AdminCommandCall& call) {
  const CertificateRequest r = ReadCertificateRequest(call.Request);
  std::string error;
  const bool ok = CreateCertificate(r, error);
  if (ok && r.assign) {
    AdminServer& server = call.Server;
    server.encryptionSettings.certFile = r.certFile;
    server.encryptionSettings.privateKey = r.keyFile;
    // After the reply the HTTPS listener comes back on its port with the new files.
    server.pendingSecurePort = server.HttpsPort();
    server.SaveSettings();
  }
  SetResult(call.Reply, ok, error);
}

void CreateSiteCertificate(serverContainer& container, AdminCommandCall& call) {
  ReverseProxy& site = SiteOf(container, call.Request);
  const CertificateRequest r = ReadCertificateRequest(call.Request);
  // The listener is stopped while its files may be rewritten.
  const bool wasRunning = site.IsHTTPSListenerRunning();
  if (wasRunning) site.StopHTTPSListener();
  std::string error;
  bool ok = CreateCertificate(r, error);
  if (ok && r.assign) {
    SNIDomainsInfoContainer& domains = site.SNIDomains();
    if (domains.SetDomainCertificate(call.Request.GetValue(qbw::SNIDomain), r.certFile,
                                     r.keyFile)) {
      domains.SaveSNIDomains();
    }
  }
  if (wasRunning) {
    std::string restartError;
    if (!RestartHTTPSListener(site, restartError)) {
      error = ok ? restartError : error + " " + restartError;
      ok = false;
    }
  }
  SetResult(call.Reply, ok, error);
}

void CreateCSR(AdminCommandCall& call) {
  const CertificateRequest r = ReadCertificateRequest(call.Request);
  bool ok = false;
  try {
    ok = CreateCertRequest(r.certFile, r.keyFile, r.country, r.state, r.city, r.organization,
                           r.organizationUnit, r.commonName, r.contactEmail, r.keySize);
  } catch (const std::exception&) {
  }
  SetResult(call.Reply, ok, kCSRFailedText);
}

// ---- SNI domains -----------------------------------------------------------------------------

void GetSNIDomains(serverContainer& container, AdminCommandCall& call) {
  call.Reply.SetValue(qbw::SNIDomainList,
                      SiteOf(container, call.Request).SNIDomains().GetDomainNames());
}

void GetSNIDomainSettings(serverContainer& container, AdminCommandCall& call) {
  SNIDomainsInfoContainer& domains = SiteOf(container, call.Request).SNIDomains();
  EncryptionSettings settings;
  {
    std::lock_guard<platform::TCriticalSection> lock(domains.Lock());
    domains.GetDomainSettings(call.Request.GetValue(qbw::SNIDomain), settings);
  }
  call.Reply.SetValue(qbw::certFile, settings.certFile);
  call.Reply.SetValue(qbw::privateKey, settings.privateKey);
  call.Reply.SetValue(qbw::caFile, settings.caFile);
  call.Reply.SetValue(qbw::acceptedHosts, settings.acceptedHosts);
  call.Reply.SetValue(qbw::useSSLv2, BoolWord(settings.useSSLv2));
  call.Reply.SetValue(qbw::useSSLv3, BoolWord(settings.useSSLv3));
  call.Reply.SetValue(qbw::useTLSv1, BoolWord(settings.useTLSv1));
}

void SetSNIDomainSettings(serverContainer& container, AdminCommandCall& call) {
  ReverseProxy& site = SiteOf(container, call.Request);
  const QBData& request = call.Request;
  auto settings = std::make_unique<EncryptionSettings>();
  settings->certFile = request.GetValue(qbw::certFile);
  settings->privateKey = request.GetValue(qbw::privateKey);
  settings->caFile = request.GetValue(qbw::caFile);
  settings->acceptedHosts = request.GetValue(qbw::acceptedHosts);
  settings->useSSLv2 = ReadBool(request, qbw::useSSLv2);
  settings->useSSLv3 = ReadBool(request, qbw::useSSLv3);
  settings->useTLSv1 = ReadBool(request, qbw::useTLSv1);
  const std::string name = request.GetValue(qbw::SNIDomain);
  if (!site.SNIDomains().RenameDomain(name, name, std::move(settings))) {
    SetResult(call.Reply, false);
    return;
  }
  site.SNIDomains().SaveSNIDomains();
  std::string error;
  SetResult(call.Reply, RestartHTTPSListener(site, error), error);
}

// Runs a change of the site's domain list; saves the list when it changed.
template <class Change>
void ChangeSNIDomains(serverContainer& container, AdminCommandCall& call, Change change) {
  SNIDomainsInfoContainer& domains = SiteOf(container, call.Request).SNIDomains();
  const bool changed = change(domains, call.Request);
  if (changed) domains.SaveSNIDomains();
  SetResult(call.Reply, changed);
}

}  // namespace

void AddSiteTlsAdminCommands(AdminServer& server, serverContainer& container) {
  serverContainer* c = &container;
  server.AddCommand(qbw::CREATE_ADMIN_CERTIFICATE, CreateAdminCertificate);
  server.AddCommand(qbw::CREATE_CERTIFICATE,
                    [c](AdminCommandCall& call) { CreateSiteCertificate(*c, call); });
  server.AddCommand(qbw::CREATE_CSR, CreateCSR);
  server.AddCommand(qbw::RPROXY_GET_SNI_DOMAINS,
                    [c](AdminCommandCall& call) { GetSNIDomains(*c, call); });
  server.AddCommand(qbw::RPROXY_GET_SNI_DOMAIN_SETTINGS,
                    [c](AdminCommandCall& call) { GetSNIDomainSettings(*c, call); });
  server.AddCommand(qbw::RPROXY_SET_SNI_DOMAIN_SETTINGS,
                    [c](AdminCommandCall& call) { SetSNIDomainSettings(*c, call); });
  server.AddCommand(qbw::RPROXY_ADD_SNI_DOMAIN, [c](AdminCommandCall& call) {
    ChangeSNIDomains(*c, call, [](SNIDomainsInfoContainer& d, const QBData& r) {
      return d.AddDomain(ReadName(r, qbw::SNIDomain));
    });
  });
  server.AddCommand(qbw::RPROXY_EDIT_SNI_DOMAIN, [c](AdminCommandCall& call) {
    ChangeSNIDomains(*c, call, [](SNIDomainsInfoContainer& d, const QBData& r) {
      return d.RenameDomain(r.GetValue(qbw::SNIDomain), ReadName(r, qbw::URL), nullptr);
    });
  });
  server.AddCommand(qbw::RPROXY_REMOVE_SNI_DOMAIN, [c](AdminCommandCall& call) {
    ChangeSNIDomains(*c, call, [](SNIDomainsInfoContainer& d, const QBData& r) {
      return d.RemoveDomain(r.GetValue(qbw::SNIDomain));
    });
  });
}

void AddSiteTlsParts(EngineParts& parts) {
  auto previous = std::move(parts.AddAdminCommands);
  parts.AddAdminCommands = [previous](AdminServer& server, serverContainer& container) {
    if (previous) previous(server, container);
    AddSiteTlsAdminCommands(server, container);
  };
}

}  // namespace zv
