// The player dialog's option sheet.
#include "config_audio_page.h"
#include "config_volume_page.h"
#include "option_sheet.h"
#include "server_profile_page.h"
#include "vonsal_dlg.h"
#include "platform/process_resources.h"
#include "trace/trace_ui.h"

// Runs the modal option sheet and, once it has closed, turns a changed playback setting into a
// posted message. The pages are locals that outlive DoModal(), and the mode is asked of
// IsTelsetOption() whatever the sheet returned.
int RunOptionSheet(plat::WindowHandle owner) {
  ServerProfilePage profiles;
  DWExConfigAudio audio;
  DWExConfigVolume volume;
  ZYNPropertySheet sheet(plat::LoadText(IDS_OPTIONS_CAPTION), owner, kOptionsStartPage);
  sheet.SetFlags(sheet.flags() & ~plat::PSH_HASHELP);
  for (plat::PropertyPage* page : {static_cast<plat::PropertyPage*>(&profiles),
                                   static_cast<plat::PropertyPage*>(&audio),
                                   static_cast<plat::PropertyPage*>(&volume)}) {
    page->SetFlags(page->flags() & ~plat::PSP_HASHELP);
    sheet.AddPage(page);
  }
  return sheet.DoModal();
}

void CVonsalDlg::ShowOptions() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::ShowOptions()\n");
  RunOptionSheet(handle());
  const int mode = IsTelsetOption() ? 1 : 0;
  if (mode != m_nPlaybackOption) {
    // Posting with 1 makes the handler set the opposite mode first, since OnTelset() and
    // OnSpeaker() return at once when this member already names their mode.
    m_nPlaybackOption = mode;
    Post(mode ? WM_VONSAL_PLAYBACK_TELSET : WM_VONSAL_PLAYBACK_COMPUTER, 1, 0);
  }
}
