/*
 * Shows a message whose caption, buttons and trailing text come from a style text, and which can
 * close itself after a timeout. OnInitDialog splits the style, grows the layout to the message and
 * hides buttons without a caption. Button visibility then decides the result: OnOK and OnCancel
 * look at it when the dialog ends, and the timer goes through OnOK.
 */
#include "mail/dialogs/timed_message_dlg.h"

#include "platform/text.h"

StyleText SplitStyleText(const std::string& text) {
  StyleText s;
  std::string remainder = text;
  std::string* fields[] = {&s.caption, &s.ok, &s.cancel};
  for (std::string* f : fields) {
    const size_t semi = remainder.find(';');
    // The unfinished piece stays in remainder and becomes rest: "A;B" gives the caption A and the
    // rest B.
    if (semi == std::string::npos) break;
    *f = remainder.substr(0, semi);
    remainder.erase(0, semi + 1);
  }
  s.rest = remainder;
  return s;
}

CTimedMessageDlg::CTimedMessageDlg(const std::string& text, unsigned styleId,
                                   plat::WindowHandle parent, unsigned timeoutMs)
    : plat::Dialog(IDD_TIMED_MESSAGE, parent),
      m_strText(plat::CutForDisplay(text)),
      m_nStyleId(styleId),
      m_nTimeoutMs(timeoutMs) {}

CTimedMessageDlg::CTimedMessageDlg(unsigned textId, unsigned styleId, plat::WindowHandle parent,
                                   unsigned timeoutMs)
    : CTimedMessageDlg(LoadString(textId), styleId, parent, timeoutMs) {}

void CTimedMessageDlg::DoDataExchange(plat::DataExchange& dx) { dx.Text(IDC_MESSAGE_TEXT, m_strText); }

void CTimedMessageDlg::CentreButton(plat::Control* button) {
  if (!button) return;
  plat::Rect r = button->rect();
  const int w = r.Width();
  r.left = (ClientRect().Width() - w) / 2;
  r.right = r.left + w;
  button->Move(r);
}

bool CTimedMessageDlg::OnInitDialog() {
  StyleText style;
  if (m_nStyleId != 0) {
    style = SplitStyleText(LoadString(m_nStyleId));
    // Appended before measuring, so that the height below includes it.
    if (!style.rest.empty()) m_strText += "\n\n" + style.rest;
  }
  plat::Dialog::OnInitDialog();

  plat::Control* text = Item(IDC_MESSAGE_TEXT);
  plat::Control* ok = Item(plat::IDOK);
  plat::Control* cancel = Item(plat::IDCANCEL);
  if (text) {
    // The text control grows to the measured message; the buttons and the
    // window move down with it.
    const plat::Rect original = text->rect();
    plat::Rect measured = original;
    plat::MeasureText(m_strText, &measured,
                      plat::DT_WORDBREAK | plat::DT_EDITCONTROL | plat::DT_CALCRECT,
                      plat::StockFont::kDefaultGui);
    // The dialog never shrinks: a bottom measured at 90 against 51 gives 39, a shorter text gives
    // 0.
    const int growth = measured.bottom > original.bottom ? measured.bottom - original.bottom : 0;
    plat::Rect grown = original;
    grown.bottom += growth;
    text->Move(grown);
    for (plat::Control* b : {cancel, ok}) {
      if (!b) continue;
      plat::Rect r = b->rect();
      r.Offset(0, growth);
      b->Move(r);
    }
    plat::Rect w = WindowRect();
    w.bottom += growth;
    MoveWindow(w);
  }

  if (!style.caption.empty()) SetCaption(style.caption);
  if (!style.ok.empty()) {
    if (ok) ok->SetText(style.ok);
  } else {
    // Centring changes only left and right, so the downward shift made above is kept. If both
    // captions are empty, both buttons end up hidden.
    if (ok) ok->Show(false);
    CentreButton(cancel);
  }
  if (!style.cancel.empty()) {
    if (cancel) cancel->SetText(style.cancel);
  } else {
    if (cancel) cancel->Show(false);
    CentreButton(ok);
  }
  if (m_nTimeoutMs != 0) SetTimer(kTimedMessageTimer, m_nTimeoutMs);
  // Must follow MoveWindow, as the position depends on the final height.
  CenterWindow();
  BringToTop();
  return true;
}

void CTimedMessageDlg::StopTimer() {
  // m_nTimeoutMs also records that the timer is running; setting it to 0 makes a second call do
  // nothing.
  if (m_nTimeoutMs != 0) {
    KillTimer(kTimedMessageTimer);
    m_nTimeoutMs = 0;
  }
}

void CTimedMessageDlg::OnOK() {
  StopTimer();
  const plat::Control* ok = Item(plat::IDOK);
  // With no visible OK the answer is Cancel, even if Cancel is hidden too; OnCancel mirrors this
  // and then answers OK.
  EndDialog(ok && ok->visible() ? plat::IDOK : plat::IDCANCEL);
}

void CTimedMessageDlg::OnCancel() {
  StopTimer();
  const plat::Control* cancel = Item(plat::IDCANCEL);
  EndDialog(cancel && cancel->visible() ? plat::IDCANCEL : plat::IDOK);
}

void CTimedMessageDlg::OnTimer(uintptr_t id) {
  if (id == kTimedMessageTimer) OnOK();
}
