#include "engine/service/site_tls_commands.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/admin/admin_server.h"
#include "engine/admin/site_command_fields.h"
#include "engine/core/path_utils.h"
#include "engine/core/self_signed_cert.h"
#include "engine/reverse_proxy/site/reverse_proxy.h"
#include "engine/service/engine_parts_factory.h"
#include "engine/service/server_container.h"
#include "platform/net/ssl_context.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

constexpr int kCertificateValidityDays = 365;
constexpr int kDefaultKeySize = 1024;  // raised to the smallest key made (2048) when writing
constexpr const char* kCSRFailedText = "The Certificate Signing Request could not be created.";
constexpr const char* kAssignmentNotSavedText =
    "The key and certificate were written, but their assignment could not be saved.";

// Refuses the command with `why` logged and, where given, `message` as its errorMessage.
void RefuseWith(AdminCommandCall& call, const std::string& why, const std::string& message) {
  Refuse(call.Request, call.Reply, why);
  if (!message.empty()) call.Reply.SetValue(qbw::errorMessage, message);
}

// The site named by `serverName`. None is a failure the dispatcher answers with its
// processing-error reply; nothing has been changed then.
ReverseProxy& SiteOf(serverContainer& container, const QBData& request) {
  ReverseProxyEntry* entry = container.FindReverseProxy(request.GetValue(qbw::serverName));
  ReverseProxy* site = entry != nullptr ? SiteObjectOf(entry->site.get()) : nullptr;
  if (site == nullptr) throw std::runtime_error("no site of that name");
  return *site;
}

// Why an SNI domain with these settings could not be served, "" when it could: its files are
// loaded as the site's HTTPS listener would load them.
std::string DomainProblem(const EncryptionSettings& domain) {
  platform::TSslContext context;
  ConfigureDomainContext(context, domain);
  return InitDomainContext(context);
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

// Why the key and the certificate (or request) cannot go to the paths given, "" when they can:
// paths that name one file (also through a link) would leave it holding only the second.
std::string PathsProblem(const CertificateRequest& r) {
  if (r.keyFile.empty() || r.certFile.empty() || !NameOneFile(r.keyFile, r.certFile)) return "";
  return "certFile and privateKey name one file (\"" + r.certFile + "\", \"" + r.keyFile +
         "\"): the key and the certificate need a file each";
}

// Writes the key and a self-signed certificate, both or neither; `check` is asked about the new
// files before they replace the old. False with `error` set on any failure.
bool CreateCertificate(const CertificateRequest& r, std::string& error,
                       const CertificateFilesCheck& check = {}) {
  try {
    return CreateSelfSignedCertificate(r.keyFile, r.certFile, r.keySize, r.country, r.state, r.city,
                                       r.organization, r.organizationUnit, r.commonName,
                                       r.contactEmail, error, kCertificateValidityDays, check);
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
    return false;
  }
}

// Restarts the site's HTTPS listener after a change the command has made and stored, so that it
// serves what the change gave it. The change stands whatever the listener does: one that does
// not come back (its port taken, say) is logged on one line naming the command and why, and the
// command still answers "true" (the listener's state shows in RPROXY_SERVER_ACTIVE).
void RestartAfterChange(const AdminCommandCall& call, ReverseProxy& site) {
  site.RestartHTTPSListener();
  if (site.IsHTTPSListenerRunning()) return;
  LogCommandNote(call.Request, "the change is stored, but the HTTPS listener did not start again: " +
                                   site.HTTPSStartFailure());
}

// Saves the site's domain list after a change the command made. When it cannot be written the
// list goes back to `before` (a Clone taken before the change) and the command is refused, with
// `message` as its errorMessage where given. True when saved.
bool SaveDomains(AdminCommandCall& call, SNIDomainsInfoContainer& domains,
                 const SNIDomainsInfoContainer& before, const std::string& message = {}) {
  if (domains.SaveSNIDomains()) return true;
  domains.RestoreFrom(before);
  RefuseWith(call, NotSavedReason(call.Request), message);
  return false;
}

// ---- Certificates ----------------------------------------------------------------------------
//
// The key and the certificate (or request) replace the files of their names together (two
// names of one file are refused before anything is written), and an assigned pair only once it
// loads: a command that fails leaves every file, setting and listener
// as it was. Once the files are in place the change is made: the answer is "true", and a
// listener restart after it that fails is logged, not answered as a refusal.

void CreateAdminCertificate(AdminCommandCall& call) {
  const CertificateRequest r = ReadCertificateRequest(call.Request);
  if (const std::string problem = PathsProblem(r); !problem.empty()) {
    RefuseWith(call, problem, problem);
    return;
  }
  std::string error;
  const bool ok = CreateCertificate(
      r, error,
      r.assign ? CertificateFilesCheck([](const std::string& key, const std::string& cert) {
        return AdminCertificateProblem(cert, key);
      })
             : CertificateFilesCheck());
  if (!ok) {
    RefuseWith(call, error, error);
    return;
  }
  if (r.assign) {
    AdminServer& server = call.Server;
    server.encryptionSettings.certFile = r.certFile;
    server.encryptionSettings.privateKey = r.keyFile;
    // After the reply the HTTPS listener comes back on its port with the new files.
    server.pendingSecurePort = server.HttpsPort();
    server.SaveSettings();
  }
  call.Reply.SetValue(qbw::result, qbw::True);
}

// The running HTTPS listener goes on serving while the files are made; it restarts once they
// are in place, so that it serves what they now hold.
void CreateSiteCertificate(serverContainer& container, AdminCommandCall& call) {
  ReverseProxy& site = SiteOf(container, call.Request);
  const CertificateRequest r = ReadCertificateRequest(call.Request);
  // An assignment could not be saved over a file that did not load.
  if (r.assign && RefuseUnloaded(call.Request, call.Reply)) return;
  if (const std::string problem = PathsProblem(r); !problem.empty()) {
    RefuseWith(call, problem, problem);
    return;
  }
  const std::string domain = call.Request.GetValue(qbw::SNIDomain);
  std::string error;
  const bool ok = CreateCertificate(
      r, error,
      r.assign ? CertificateFilesCheck([](const std::string& key, const std::string& cert) {
        EncryptionSettings files;
        files.certFile = cert;
        files.privateKey = key;
        return DomainProblem(files);
      })
             : CertificateFilesCheck());
  if (!ok) {
    RefuseWith(call, error, error);
    return;
  }
  if (r.assign) {
    SNIDomainsInfoContainer& domains = site.SNIDomains();
    const std::unique_ptr<SNIDomainsInfoContainer> before = domains.Clone();
    if (domains.SetDomainCertificate(domain, r.certFile, r.keyFile) &&
        !SaveDomains(call, domains, *before, kAssignmentNotSavedText)) {
      return;
    }
  }
  call.Reply.SetValue(qbw::result, qbw::True);
  if (site.IsHTTPSListenerRunning()) RestartAfterChange(call, site);
}

void CreateCSR(AdminCommandCall& call) {
  const CertificateRequest r = ReadCertificateRequest(call.Request);
  std::string error = PathsProblem(r);
  bool ok = false;
  if (error.empty()) {
    try {
      ok = CreateCertRequest(r.certFile, r.keyFile, r.country, r.state, r.city, r.organization,
                             r.organizationUnit, r.commonName, r.contactEmail, r.keySize, &error);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!ok) {
    RefuseWith(call, error, kCSRFailedText);
    return;
  }
  call.Reply.SetValue(qbw::result, qbw::True);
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

// Whether the site lists the domain (letter case ignored).
bool ListsDomain(SNIDomainsInfoContainer& domains, const std::string& name) {
  const std::vector<std::string> names = platform::ParseCommaText(domains.GetDomainNames());
  return std::find(names.begin(), names.end(), platform::LowerCase(name)) != names.end();
}

// Files the listener could not load are refused before anything is stored: the running
// listener goes on serving with what it has. Stored files restart the listener (also a stopped
// one), which then serves them; a restart that fails is logged and the answer stays "true". A
// name other than "*" with neither file is stored and served with the certificate of "*"; "*"
// with neither file is stored while the listener is off (it stays off, with its notice) and
// refused while it runs, which it would take down.
void SetSNIDomainSettings(serverContainer& container, AdminCommandCall& call) {
  ReverseProxy& site = SiteOf(container, call.Request);
  const QBData& request = call.Request;
  if (RefuseUnloaded(request, call.Reply)) return;
  auto settings = std::make_unique<EncryptionSettings>();
  settings->certFile = request.GetValue(qbw::certFile);
  settings->privateKey = request.GetValue(qbw::privateKey);
  settings->caFile = request.GetValue(qbw::caFile);
  settings->acceptedHosts = request.GetValue(qbw::acceptedHosts);
  settings->useSSLv2 = ReadBool(request, qbw::useSSLv2);
  settings->useSSLv3 = ReadBool(request, qbw::useSSLv3);
  settings->useTLSv1 = ReadBool(request, qbw::useTLSv1);
  const std::string name = request.GetValue(qbw::SNIDomain);
  if (!ListsDomain(site.SNIDomains(), name)) {
    Refuse(request, call.Reply, "the site has no SNI domain \"" + name + "\"");
    return;
  }
  const bool noFiles = settings->certFile.empty() && settings->privateKey.empty();
  if (noFiles && name == "*" && site.IsHTTPSListenerRunning()) {
    Refuse(request, call.Reply,
           "the SNI domain \"*\" needs a certificate and private key file while the site's HTTPS "
           "listener runs");
    return;
  }
  if (!noFiles) {
    if (std::string problem = DomainProblem(*settings); !problem.empty()) {
      Refuse(request, call.Reply, problem);
      return;
    }
  }
  SNIDomainsInfoContainer& domains = site.SNIDomains();
  const std::unique_ptr<SNIDomainsInfoContainer> before = domains.Clone();
  domains.RenameDomain(name, name, std::move(settings));
  // The change is written here; the save step after the command would write nothing new.
  call.SavedItself = true;
  if (!SaveDomains(call, domains, *before)) return;
  call.Reply.SetValue(qbw::result, qbw::True);
  RestartAfterChange(call, site);
}

// Runs a change of the site's domain list and saves the list (a list that cannot be written is
// put back and the command refused); `refusal` says why a change the list does not take is
// refused.
template <class Change, class Refusal>
void ChangeSNIDomains(serverContainer& container, AdminCommandCall& call, Change change,
                      Refusal refusal) {
  SNIDomainsInfoContainer& domains = SiteOf(container, call.Request).SNIDomains();
  if (RefuseUnloaded(call.Request, call.Reply)) return;
  const std::unique_ptr<SNIDomainsInfoContainer> before = domains.Clone();
  if (!change(domains, call.Request)) {
    Refuse(call.Request, call.Reply, refusal(domains, call.Request));
    return;
  }
  if (!SaveDomains(call, domains, *before)) return;
  call.Reply.SetValue(qbw::result, qbw::True);
}

// Why a change of `SNIDomain` was not taken: "*" cannot be renamed or removed, or the name is
// not listed.
std::string NotListedOrDefault(SNIDomainsInfoContainer& domains, const QBData& request) {
  const std::string name = request.GetValue(qbw::SNIDomain);
  if (name == "*") return "the default SNI domain \"*\" keeps its name and stays";
  if (!ListsDomain(domains, name)) return "the site has no SNI domain \"" + name + "\"";
  return "the SNI domain \"" + name + "\" cannot take that name";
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
    ChangeSNIDomains(
        *c, call,
        [](SNIDomainsInfoContainer& d, const QBData& r) {
          return d.AddDomain(ReadName(r, qbw::SNIDomain));
        },
        [](SNIDomainsInfoContainer&, const QBData& r) {
          return "the site has an SNI domain \"" + r.GetValue(qbw::SNIDomain) + "\"";
        });
  });
  server.AddCommand(qbw::RPROXY_EDIT_SNI_DOMAIN, [c](AdminCommandCall& call) {
    ChangeSNIDomains(
        *c, call,
        [](SNIDomainsInfoContainer& d, const QBData& r) {
          return d.RenameDomain(r.GetValue(qbw::SNIDomain), ReadName(r, qbw::URL), nullptr);
        },
        NotListedOrDefault);
  });
  server.AddCommand(qbw::RPROXY_REMOVE_SNI_DOMAIN, [c](AdminCommandCall& call) {
    ChangeSNIDomains(
        *c, call,
        [](SNIDomainsInfoContainer& d, const QBData& r) {
          return d.RemoveDomain(r.GetValue(qbw::SNIDomain));
        },
        NotListedOrDefault);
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
