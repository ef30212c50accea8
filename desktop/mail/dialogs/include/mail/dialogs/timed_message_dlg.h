// The mail session's message window: caption and button captions from one
// style text of the language library, grows to fit its message, and can end
// itself after a time as if OK had been pressed.
#pragma once

#include <string>

#include "platform/dialog.h"

constexpr unsigned IDD_TIMED_MESSAGE = 1108;
constexpr int IDC_MESSAGE_TEXT = 706;
constexpr uintptr_t kTimedMessageTimer = 1;

// A style text cut at ';' into caption, OK caption, Cancel caption and the
// rest. Each field is the text before the next ';'; once a ';' is missing,
// that field and the later ones are empty and the unsplit remainder is the
// rest.
struct StyleText {
  std::string caption, ok, cancel, rest;
};
StyleText SplitStyleText(const std::string& text);

class CTimedMessageDlg : public plat::Dialog {
 public:
  // A server's text can be of any length: the window shows it cut to what a
  // person reads (plat::CutForDisplay).
  CTimedMessageDlg(const std::string& text, unsigned styleId, plat::WindowHandle parent,
                   unsigned timeoutMs);
  CTimedMessageDlg(unsigned textId, unsigned styleId, plat::WindowHandle parent,
                   unsigned timeoutMs);

  std::string m_strText;
  unsigned m_nStyleId;
  unsigned m_nTimeoutMs;

 protected:
  bool OnInitDialog() override;
  void DoDataExchange(plat::DataExchange& dx) override;
  void OnOK() override;
  void OnCancel() override;
  void OnTimer(uintptr_t id) override;

 private:
  void StopTimer();
  void CentreButton(plat::Control* button);
};
