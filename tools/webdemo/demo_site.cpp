/*
 * Fills the registry store with a web mail site and runs outside programs for the rest of the
 * setup. Configure writes its values one after another, stops at the first that fails, and
 * registers the session library only once they are all in. It and MakeCertificate start their
 * programs through Run, which waits for the child to end. SampleMessages stands apart and only
 * reads files.
 */
#include "demo_site.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/registry.h"

extern char** environ;

namespace webdemo {

namespace {

// Only Create is given error: when SetString fails, the result is false without a reason, and
// Configure then supplies a general one.
bool Set(const std::string& path, const std::string& name, const std::string& value, std::string* error) {
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, path, error);
  return key && key->SetString(name, value);
}

bool SetDword(const std::string& path, const std::string& name, uint32_t value, std::string* error) {
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, path, error);
  return key && key->SetDword(name, value);
}

}  // namespace

int Run(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must come after the open, so that standard error joins standard output in the file; before it,
  // errors would go to the caller's own output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and gives -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Configure(const Site& s, std::string* error) {
  const std::string web = "SOFTWARE\\Brisko\\Lumivox\\Mirandel";
  const std::string site = "SOFTWARE\\WebHost\\W3SVC\\1";
  bool keep = false;
  if (s.keepSslLogin) {
    auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, web);
    // The value's presence counts, not its content: a stored "0" is kept as well.
    keep = key && key->QueryString("SSLEnabled").has_value();
  }
  bool ok = Set(web, "IMAPServer", s.imapServer, error) && Set(web, "VRAlias", s.alias, error) &&
            Set(web, "SecureAlias", s.secureAlias, error) &&
            (keep || Set(web, "SSLEnabled", s.sslLogin ? "1" : "0", error)) &&
            Set(site, "KeyType", "IIsWebServer", error) && Set(site, "ServerComment", "Web mail", error) &&
            Set(site, "ServerBindings", s.port ? "127.0.0.1:" + std::to_string(s.port) + ":" : "", error) &&
            Set(site, "SecureBindings", s.tlsPort ? "127.0.0.1:" + std::to_string(s.tlsPort) + ":" : "", error) &&
            Set(site + "\\Root", "KeyType", "IIsWebVirtualDir", error) &&
            Set(site + "\\Root", "Path", s.staticDir, error);
  for (const auto& [alias, secure] : {std::pair<std::string, bool>{s.alias, false}, {s.secureAlias, true}}) {
    const std::string key = site + "\\Root\\" + alias;
    ok = ok && Set(key, "KeyType", "IIsWebVirtualDir", error) && Set(key, "Path", s.staticDir, error) &&
         SetDword(key, "AccessFlags", 1 | 4 | 512, error) && SetDword(key, "AccessSSLFlags", secure ? 8 : 0, error);
  }
  if (!ok) {
    if (error && error->empty()) *error = "cannot write the registry store";
    return false;
  }
  if (!s.hostProgram.empty() && !Set("SOFTWARE\\WebHost\\W3SVC", "ImagePath", s.hostProgram, error)) return false;
  if (!s.extensionLibrary.empty() && !Set("SOFTWARE\\WebHost\\Extensions", "LVWMIsapi.dll", s.extensionLibrary, error))
    return false;
  if (Run({s.regsvr, "/s", s.sessionLibrary}) != 0) {
    if (error) *error = "regsvr could not register " + s.sessionLibrary;
    return false;
  }
  return true;
}

bool MakeCertificate(const std::string& folder, std::string* certFile, std::string* keyFile, std::string* error) {
  *certFile = folder + "/webhost-cert.pem";
  *keyFile = folder + "/webhost-key.pem";
  // -nodes leaves the key without a passphrase, so a server can load it unattended. The
  // subjectAltName is needed because clients check an IP address against it rather than against
  // the CN.
  const int rc = Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-sha256", "-days", "30", "-subj", "/CN=127.0.0.1", "-addext",
                      "subjectAltName=IP:127.0.0.1", "-keyout", *keyFile, "-out", *certFile},
                     folder + "/openssl.log");
  if (rc != 0) {
    if (error) *error = "openssl could not make a certificate (see " + folder + "/openssl.log)";
    return false;
  }
  chmod(keyFile->c_str(), 0600);
  return true;
}

std::vector<std::string> SampleMessages(const std::string& folder) {
  std::vector<std::string> names, messages;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0) names.push_back(n);
    }
    closedir(d);
  }
  // readdir gives no fixed order. The sort compares characters, not numbers, so "10-a.eml" would
  // come before "2-a.eml".
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::ifstream in(folder + "/" + n, std::ios::binary);
    messages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return messages;
}

}  // namespace webdemo
