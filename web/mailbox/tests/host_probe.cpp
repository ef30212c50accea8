// A stand-in for the session object: a shared library that links the
// mailbox library and drives one MailBox, loaded by a host with dlopen.
#include <cstdio>
#include <string>

#include "common/web_settings.h"
#include "lvwmimap/mailbox.h"
#include "platform/registry.h"

extern "C" __attribute__((visibility("default"))) void lvwm_probe_session(const char* server,
                                                                        const char* mailbox,
                                                                        const char* password,
                                                                        int checks, char* out,
                                                                        size_t size) {
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, kWebSettingsKey);
  if (key) key->SetString("IMAPServer", server);
  MailBox box(nullptr, nullptr, "");
  const bool in = box.Login(mailbox, password);
  std::string counts;
  for (int i = 0; in && i < checks; ++i) counts += box.CheckForNewMessages() + " ";
  const bool out_ = box.Logout();
  snprintf(out, size, "login=%d counts=%slogout=%d error=%s", int(in), counts.c_str(), int(out_),
           box.CheckErrorCode().c_str());
}
