#include "site_fixture.h"

#include "host/webmail_site.h"

namespace webhost_test {

bool SiteFixture::Start(const std::vector<Mailbox>& mailboxes, const plat::web::HostOptions& options,
                        std::string* error) {
  machine = std::make_unique<plat_test::IsolatedMachine>();
  dovecot = std::make_unique<vqtest::DovecotServer>();
  for (const Mailbox& m : mailboxes) dovecot->AddUser(m.user, m.password);
  if (!dovecot->Start(error)) return false;
  for (const Mailbox& m : mailboxes) {
    for (const std::string& message : m.messages) {
      if (!dovecot->Append(m.user, m.password, message, "", "INBOX", error)) return false;
    }
  }
  site.staticDir = STATIC_DIR;
  site.imapServer = "127.0.0.1:" + std::to_string(dovecot->port());
  site.sessionLibrary = LVWMCTRL_PATH;
  site.regsvr = REGSVR_PATH;
  site.extensionLibrary = LVWMISAPI_PATH;
  if (!webdemo::Configure(site, error)) return false;
  plat::web::HostOptions o = options;
  if (!o.scripts) o.scripts = &webmail::Site();
  if (o.storeKey.empty()) o.storeKey = webmail::Options().storeKey;
  if (o.certFile.empty() && !webdemo::MakeCertificate(machine->path(), &o.certFile, &o.keyFile, error)) return false;
  if (o.port < 0) o.port = 0;
  if (o.tlsPort < 0) o.tlsPort = 0;
  host = std::make_unique<plat::web::WebHost>(o);
  return host->Start(error);
}

void SiteFixture::Stop() {
  if (host) host->Stop();
  host.reset();
  dovecot.reset();
  machine.reset();
}

std::string TextMessage(const std::string& to, const std::string& subject, const std::string& body) {
  return "From: Sender <sender@example.com>\r\nTo: " + to + "@example.com\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n";
}

}  // namespace webhost_test
