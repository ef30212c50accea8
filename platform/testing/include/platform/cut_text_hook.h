// A modal dialog's first idle moment on the display: notes which of its texts
// the font in use cuts and its native window (for a picture), then keeps the
// dialog up until `done`, when it closes it with IDCANCEL. For tests that
// link the on-screen front end.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "platform/qt_front_end.h"

namespace plat_test {

class CutTextHook : public plat::ModalIdleHook {
 public:
  explicit CutTextHook(const plat::QtFrontEnd& fe) : fe_(fe) {}
  bool OnModalIdle(plat::Dialog& modal) override {
    if (!shown) {
      cut = fe_.CutTexts(modal.handle());
      shown = fe_.NativeWindow(modal.handle());
    }
    if (!done) return false;
    modal.EndDialog(plat::IDCANCEL);
    return true;
  }
  const plat::QtFrontEnd& fe_;
  std::vector<std::string> cut;
  std::atomic<uint64_t> shown{0};
  std::atomic<bool> done{false};
};

}  // namespace plat_test
