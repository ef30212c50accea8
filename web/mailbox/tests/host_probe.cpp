// A stand-in for the session object: a shared library that links the
// mailbox library and drives one MailBox, loaded by a host with dlopen.
#include <cstdio>
#include <memory>
#include <string>

#include "common/web_settings.h"
#include "lvwmimap/mailbox.h"
#include "pages/include/ui_factory.h"
#include "platform/registry.h"

namespace {
// Both probes call this before constructing their MailBox. If the key can't be created, nothing is
// written and the probe still runs, with whatever setting is already there.
void UseServer(const char* server) {
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, kWebSettingsKey);
  if (key) key->SetString("IMAPServer", server);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void lvwm_probe_session(const char* server,
                                                                        const char* mailbox,
                                                                        const char* password,
                                                                        int checks, char* out,
                                                                        size_t size) {
  UseServer(server);
  MailBox box(nullptr, nullptr, "");
  const bool in = box.Login(mailbox, password);
  std::string counts;
  // A failed login skips the checks and leaves counts empty, as does a checks value of zero or
  // less; Logout runs either way.
  for (int i = 0; in && i < checks; ++i) counts += box.CheckForNewMessages() + " ";
  const bool out_ = box.Logout();
  // Each count brings its own trailing space, so the format has none before "logout": two checks
  // answering 3 give "counts=3 3 logout=1". snprintf cuts the text to size.
  snprintf(out, size, "login=%d counts=%slogout=%d error=%s", int(in), counts.c_str(), int(out_),
           box.CheckErrorCode().c_str());
}

// The pages of one message: the list (the subject's length in its first
// row) and its body part `section` as stored.
extern "C" __attribute__((visibility("default"))) void lvwm_probe_pages(const char* server, const char* mailbox,
                                                                      const char* password, CUIFactory* factory,
                                                                      const char* section, char* out, size_t size) {
  UseServer(server);
  // Declared before the box, which gets the raw pointer, so that it is destroyed after it.
  std::unique_ptr<CPublisher> publisher(factory->CreatePublisher(nullptr, 0));
  MailBox box(factory, publisher.get(), "");
  const bool in = box.Login(mailbox, password);
  std::unique_ptr<CTableListView> list(static_cast<CTableListView*>(factory->CreateView(ui_kind::kTableListView)));
  const bool listed = in && box.GetEnvelopeList(list.get());
  size_t subject = 0;
  // The subject is the third cell, after status and sender, so a row needs more than two cells
  // before std::next may step to it.
  if (listed && !list->rows.empty() && list->rows.front()->cells.size() > 2) {
    const CTableCell* cell = *std::next(list->rows.front()->cells.begin(), 2);
    // The subject cell is either a link or plain text; cellType decides which downcast is valid.
    if (cell->cellType == CTableCell::kReference)
      subject = static_cast<const CTableCellReference*>(cell)->link.text.size();
    else
      subject = static_cast<const CTableCellText*>(cell)->text.size();
  }
  std::unique_ptr<CRawDataView> raw(static_cast<CRawDataView*>(factory->CreateView(ui_kind::kRawDataView)));
  // Asks for voice as stored, not converted to WAV or replaced by a streaming reference.
  raw->deliveryFormat = ui_format::kVoiceBlocks;
  const bool part = in && box.GetBodyPart("1", section, raw.get());
  box.Logout();
  snprintf(out, size, "list=%d subject=%zu part=%d size=%u error=%s", int(listed), subject, int(part),
           part ? raw->size : 0u, box.CheckErrorCode().c_str());
}
