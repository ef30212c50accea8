// The file commands: close, new, save, save as, the accessory mode's save
// and quit, about; the file dialogs' filter and the save-name prompt; the
// menu bar and the enabling of its items.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "vonsal_app.h"
#include "vonsal_dlg.h"
#include "core/message_box.h"
#include "core/settings.h"
#include "mail/dialogs/about_splash_dlg.h"
#include "mail/session/imap_session.h"
#include "platform/filedlg.h"
#include "platform/process_resources.h"
#include "trace/trace_ui.h"

namespace {

constexpr unsigned kSaveFlags = plat::OFN_OVERWRITEPROMPT | plat::OFN_HIDEREADONLY | plat::OFN_PATHMUSTEXIST;
// Covers the File menu as BuildMenu() lays it out: New, Open, Close, separator, Save, Save As,
// separator, Exit. Separators count as positions, so a change to that menu needs a change here.
constexpr unsigned kAccessoryDisabledItems = 8;

// Texts of the menu bar.
constexpr unsigned IDS_MENU_FILE = 59101, IDS_MENU_NEW = 59102, IDS_MENU_OPEN = 59103, IDS_MENU_CLOSE = 59104,
                   IDS_MENU_SAVE = 59105, IDS_MENU_SAVE_AS = 59106, IDS_MENU_EXIT = 59107, IDS_MENU_PLAYER = 59108,
                   IDS_MENU_PLAY = 59109, IDS_MENU_STOP = 59110, IDS_MENU_RECORD = 59111, IDS_MENU_BEGIN = 59112,
                   IDS_MENU_BACK = 59113, IDS_MENU_FORWARD = 59114, IDS_MENU_END = 59115,
                   IDS_MENU_COMPUTER = 59116, IDS_MENU_TELSET = 59117, IDS_MENU_TOOLS = 59118,
                   IDS_MENU_OPTIONS = 59119, IDS_MENU_HELP = 59120, IDS_MENU_ABOUT = 59121;

struct NameParts {
  std::string folder, name, base, extension;  // extension without its dot
};
// Splits at the last slash and, within the name, at the last dot. "/a/b.c.wav" gives folder "/a",
// name "b.c.wav", base "b.c" and extension "wav". A file in the root keeps "/" as its folder, and
// a path without a slash has an empty one.
NameParts SplitName(const std::string& path) {
  NameParts p;
  const size_t slash = path.find_last_of('/');
  p.folder = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  p.name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = p.name.find_last_of('.');
  p.base = dot == std::string::npos ? p.name : p.name.substr(0, dot);
  p.extension = dot == std::string::npos ? std::string() : p.name.substr(dot + 1);
  return p;
}

void ShowSaveFailed(const std::string& path, plat::WindowHandle owner) {
  AppMessageBox(plat::LoadText(IDS_SAVE_FAILED) + path + plat::LoadText(IDS_SAVE_FAILED_END) + "\n",
                kDefaultCaptionText, plat::MB_OK | plat::MB_ICONEXCLAMATION, owner);
}

// The commands the dialog carries out (the others are disabled in menus).
bool HasHandler(int id) {
  // Keep this list in step with OnCommand(): a command handled there but missing here is reported
  // as having no handler. plat::IDOK is listed although OnCommand() returns false for it and
  // leaves it to its caller.
  switch (id) {
    case plat::IDOK:
    case IDC_PLAY:
    case IDC_STOP:
    case IDC_BACK:
    case IDC_FORWARD:
    case IDC_BEGIN:
    case IDC_END:
    case IDC_RECORD:
    case IDC_TELSET:
    case IDC_SPEAKER:
    case ID_TOOLS_OPTIONS:
    case ID_RIX_SEND_QUIT:
    case ID_FILE_NEW:
    case ID_FILE_OPEN:
    case ID_FILE_CLOSE:
    case ID_FILE_SAVE:
    case ID_FILE_SAVE_AS:
    case ID_APP_ABOUT: return true;
    default: return ButtonOfCommand(id) != 0;
  }
}

}  // namespace

// Returns false when FileClose() refuses; the slider and the time texts then keep showing the file
// that is still open.
bool CVonsalDlg::OnFileClose() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnFileClose()\n");
  if (!FileClose()) return false;
  OnAudioClearSlider();
  TraceLog(3, __FILE__, __LINE__, "OnFileClose exiting\n");
  return true;
}

void CVonsalDlg::OnFileNew() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnFileNew()\n");
  // After a refused close the old file stays, so nothing is reset for a new one.
  if (!OnFileClose()) return;
  UpdateControls(0, 0);
  m_bSkipRequested = 1;
}

// Saves under the current name if it has an extension, otherwise under a prompted one. If the
// dialog is closing and nobody can answer the prompt, the recording goes to a free name that is
// reserved for it.
void CVonsalDlg::OnFileSave() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnFileSave()\n");
  if (!m_pAudioPlayer) {
    AppMessageBox(IDS_NO_PLAYER, kDefaultCaptionText, plat::MB_OK | plat::MB_ICONEXCLAMATION, handle());
    return;
  }
  // A name without an extension (a new message's) is asked for first.
  if (m_strFileName.empty() || SplitName(m_strFileName).name.find('.') == std::string::npos) {
    // A cancelled prompt keeps the name the file had.
    std::string chosen = PromptSaveFileName();
    bool kept = false;
    // An empty result alone may be the user's cancel, which must be respected. The fallback
    // therefore also needs a close in progress and EndingWithNobodyToAsk().
    if (chosen.empty() && inClose_ && EndingWithNobodyToAsk()) {
      chosen = ReserveKeepingName();
      kept = !chosen.empty();
    }
    if (chosen.empty()) return;
    // The old name is held back so that it can return if the save under the reserved name fails.
    std::string before = std::move(m_strFileName);
    m_strFileName = std::move(chosen);
    if (kept) {
      SaveRecordingTo(std::string(m_strFileName), true);
      // SaveRecordingTo() has no result, but it clears this flag on success. If it is still set,
      // the empty file made by ReserveKeepingName() is removed and the old name restored.
      if (m_bUnsavedRecording) {
        ::unlink(m_strFileName.c_str());
        m_strFileName = std::move(before);
      } else {
        TraceLog(1, __FILE__, __LINE__, "CVonsalDlg::OnFileSave() kept the recording in %s\n", m_strFileName.c_str());
        std::fprintf(stderr, "vqdcva: the recording was kept in %s\n", m_strFileName.c_str());
      }
      return;
    }
  }
  // SaveRecordingTo() takes a reference and may close the file on its way, so it gets a copy and
  // not the member itself.
  SaveRecordingTo(std::string(m_strFileName), true);
}

// True when the count of modal dialog cancels has moved from the value in m_nEndRequestsAtStart
// and the file dialog has no way to ask.
bool CVonsalDlg::EndingWithNobodyToAsk() const {
  return plat::ModalDialogCancels() != m_nEndRequestsAtStart && !plat::FileDialogCanAsk();
}

// Finds a free name and claims it by creating an empty file, or returns an empty string. With the
// base Message and the extension vbk it tries "Message.vbk", then "Message (2).vbk", and so on up
// to "Message (1000).vbk". The caller must fill the file or remove it.
std::string CVonsalDlg::ReserveKeepingName() {
  std::string folder = ReadSettingString(settings::kLastSavePath);
  if (folder.empty()) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return std::string();
    folder = cwd;
  }
  // A trailing slash is dropped so that the path gets just one. The root itself stays "/" here and
  // becomes empty when the path is put together, which gives "/Message.vbk" and not
  // "//Message.vbk".
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string base = SplitName(m_strFileName).name;
  if (base.empty()) base = plat::LoadText(IDS_NEW_MESSAGE);
  const std::string extension = "." + GetAudioFileExtension();
  constexpr int kNames = 1000;
  for (int n = 1; n <= kNames; ++n) {
    const std::string path = (folder == "/" ? "" : folder) + "/" + base +
                             (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + extension;
    // O_EXCL makes the test and the creation one step: an existing file is not opened, and no
    // other process can take the name in between.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Another number helps only if the name was taken. Other errors, such as a folder that cannot
    // be written, end the search.
    if (errno != EEXIST) return std::string();
  }
  return std::string();
}

// Saves a copy under a prompted name. Unlike OnFileSave() it leaves m_strFileName as it is and
// asks for no reopening.
void CVonsalDlg::OnFileSaveAs() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnFileSaveAs()\n");
  if (!m_pAudioPlayer) {
    AppMessageBox(IDS_NO_PLAYER, kDefaultCaptionText, plat::MB_OK | plat::MB_ICONEXCLAMATION, handle());
    return;
  }
  const std::string path = PromptSaveFileName();
  if (!path.empty()) SaveRecordingTo(path, false);
}

void CVonsalDlg::SaveRecordingTo(const std::string& path, bool reopenLater) {
  // The prompt ran the message loop: the player may have gone meanwhile.
  if (!m_pAudioPlayer) return;
  // On failure the method returns with m_bUnsavedRecording untouched, so the recording still
  // counts as unsaved.
  if (!m_pAudioPlayer->SaveAudio(path)) {
    ShowSaveFailed(path, handle());
    return;
  }
  SetCaption(m_strTitle + " - " + SplitName(path).base);
  // With g_bFileClosing set this branch is skipped, so the save does not call OnFileClose() on top
  // of a close that is under way.
  if (m_bUnsavedRecording && m_nPlaybackOption == 1 && g_bFileClosing == 0) {
    // The recording is on the server now: the file is closed, and after a
    // Save opened again from the command line, as the telephone set knows it.
    m_bUnsavedRecording = 0;
    OnFileClose();
    // The timer lets this command return before the file is opened again.
    if (reopenLater) SetTimer(kStartFileTimer, kStartFileDelayMs);
  }
  m_bUnsavedRecording = 0;
}

// Returns the chosen path, or an empty string if the dialog was cancelled. The folder and the
// extension are remembered after a choice, so a cancel changes no setting. The folder stored here
// is also where ReserveKeepingName() looks first.
std::string CVonsalDlg::PromptSaveFileName() {
  plat::FileDialogRequest request;
  request.kind = plat::FileDialogKind::kSave;
  request.defaultExtension = GetAudioFileExtension();
  request.initialName = m_strFileName;
  request.folder = ReadSettingString(settings::kLastSavePath);
  request.flags = kSaveFlags;
  request.filter = GetAudioFileFilter();
  std::string chosen;
  if (!plat::ShowFileDialog(request, &chosen)) return std::string();
  const NameParts parts = SplitName(chosen);
  WriteSettingString(settings::kLastSavePath, parts.folder);
  WriteSettingString(settings::kLastSaveExtension, parts.extension);
  return chosen;
}

// Builds pairs of label and pattern, each part ended by a bar, with one more bar to close the
// list. For the extension vbk alone that is "label (*.vbk)|*.vbk||". The WAV pair is left out in
// telephone mode.
std::string CVonsalDlg::GetAudioFileFilter() {
  const std::string vbk = plat::LoadText(IDS_EXT_VBK);
  std::string filter = plat::LoadText(IDS_FILTER_VBK) + " (*." + vbk + ")|*." + vbk + "|";
  if (m_nPlaybackOption != 1) {
    const std::string wav = plat::LoadText(IDS_EXT_WAV);
    filter += plat::LoadText(IDS_FILTER_WAV) + " (*." + wav + ")|*." + wav + "|";
  }
  return filter + "|";
}

std::string CVonsalDlg::GetAudioFileExtension() { return plat::LoadText(IDS_EXT_VBK); }

// The close is posted, so the command that asks for it finishes first. While a close is already
// running, no second one is queued.
void CVonsalDlg::CloseDialog() {
  if (!inClose_) Post(plat::WM_CLOSE, 0, 0);
}

// Ends the accessory mode: the message goes to the file named on the command line and the dialog
// closes. No prompt is shown, since the caller expects the result under that name.
void CVonsalDlg::OnRIXSendQuit() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnRIXSendQuit()\n");
  m_bQuitSent = 1;
  m_strFileName = m_cmdInfo.fileName;
  if (m_strFileName.empty()) {
    ShowSaveFailed("", handle());
  } else if (!m_pAudioPlayer) {
    // Nothing was recorded: the caller finds an empty message, and a
    // message already there stays as it is.
    const int fd = ::open(m_strFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // EEXIST is no failure here, because a file that is already there serves the caller as it is.
    if (fd < 0 && errno != EEXIST)
      ShowSaveFailed(m_strFileName, handle());
    else if (fd >= 0)
      ::close(fd);
  } else if (!m_pAudioPlayer->SaveAudio(m_strFileName)) {
    ShowSaveFailed(m_strFileName, handle());
  }
  m_bUnsavedRecording = 0;
  CloseDialog();
}

void CVonsalDlg::OnAbout() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAbout()\n");
  CAboutSplashDlg about(0, IDD_ABOUT, plat::WindowHandle());
  about.DoModal();
}

// Saving needs an unsaved recording, and in telephone mode also an IMAP session.
bool CVonsalDlg::CanSave() { return m_bUnsavedRecording == 1 && (m_nPlaybackOption != 1 || g_pIMAPSession); }

// Here a file name is enough, so a message that was merely opened can be saved elsewhere.
bool CVonsalDlg::CanSaveAs() { return !m_strFileName.empty() && (m_nPlaybackOption != 1 || g_pIMAPSession); }

void CVonsalDlg::OnUpdateFileSave(plat::CommandUi* ui) {
  if (ui) ui->Enable(CanSave());
}

void CVonsalDlg::OnUpdateFileSaveAs(plat::CommandUi* ui) {
  if (ui) ui->Enable(CanSaveAs());
}

// The menu item copies the enabled state of its button. An id without a button control is
// disabled.
void CVonsalDlg::OnUpdateButtonCommand(plat::CommandUi* ui) {
  if (!ui) return;
  const plat::Control* control = Item(ButtonOfCommand(int(ui->id())));
  ui->Enable(control && control->enabled());
}

// Refreshes the items each time a popup opens. The system menu is left to the base class.
void CVonsalDlg::OnInitMenuPopup(plat::Menu& popup, unsigned index, bool systemMenu) {
  plat::Dialog::OnInitMenuPopup(popup, index, systemMenu);
  if (systemMenu) return;
  plat::UpdateMenuUi(
      popup,
      [this](plat::CommandUi& ui) {
        const int id = int(ui.id());
        if (id == ID_FILE_SAVE)
          OnUpdateFileSave(&ui);
        else if (id == ID_FILE_SAVE_AS)
          OnUpdateFileSaveAs(&ui);
        else if (ButtonOfCommand(id))
          OnUpdateButtonCommand(&ui);
        // The result tells UpdateMenuUi() whether the command has a handler; the last argument
        // says whether items without one are disabled automatically.
        return HasHandler(id);
      },
      m_bAutoMenuEnable == 1);

  // Index 0 is the File menu, which BuildMenu() appends first. Its items are disabled after the
  // update pass, which could otherwise enable Save or Save As again.
  if (index != 0 || !(m_cmdInfo.m_nFlags & VONSAL_ACCESSORY)) return;
  for (unsigned position = 0; position < kAccessoryDisabledItems; ++position)
    if (popup.EnableItem(position, plat::MF_BYPOSITION | plat::MF_DISABLED | plat::MF_GRAYED) == plat::Menu::kNoItem)
      AppMessageBox(IDS_MENU_ITEM_MISSING, kDefaultCaptionText, plat::MB_OK, handle());
  // The popup lives on between openings, so the item is appended once. It lands at position 8,
  // just past the positions 0 to 7 disabled above, and stays usable.
  if (m_bMenuAppended == 0) {
    const std::string text = plat::LoadText(IDS_SEND_QUIT_ITEM) + SplitName(m_cmdInfo.fileName).name;
    popup.AppendItem(plat::MF_STRING, ID_RIX_SEND_QUIT, text);
    TraceLog(3, __FILE__, __LINE__, "appending %s\n", text.c_str());
    m_bMenuAppended = 1;
  }
}

// Builds the whole bar before SetMenu() takes it over. The popups belong to the bar, and the
// pointers to them are used just while it is being filled. File must stay first, as
// OnInitMenuPopup() knows it by its index.
void CVonsalDlg::BuildMenu() {
  auto bar = std::make_unique<plat::Menu>();
  auto add = [](plat::Menu* m, unsigned id, unsigned text) { m->AppendItem(plat::MF_STRING, id, plat::LoadText(text)); };
  plat::Menu* file = bar->AppendPopup(plat::LoadText(IDS_MENU_FILE));
  add(file, ID_FILE_NEW, IDS_MENU_NEW);
  add(file, ID_FILE_OPEN, IDS_MENU_OPEN);
  add(file, ID_FILE_CLOSE, IDS_MENU_CLOSE);
  file->AppendSeparator();
  add(file, ID_FILE_SAVE, IDS_MENU_SAVE);
  add(file, ID_FILE_SAVE_AS, IDS_MENU_SAVE_AS);
  file->AppendSeparator();
  add(file, plat::IDOK, IDS_MENU_EXIT);
  plat::Menu* player = bar->AppendPopup(plat::LoadText(IDS_MENU_PLAYER));
  // The player items have ids of their own that OnCommand()'s switch does not list. They take
  // effect through ButtonOfCommand(), which gives the matching button.
  add(player, ID_PLAYER_PLAY, IDS_MENU_PLAY);
  add(player, ID_PLAYER_STOP, IDS_MENU_STOP);
  add(player, ID_PLAYER_RECORD, IDS_MENU_RECORD);
  player->AppendSeparator();
  add(player, ID_PLAYER_BEGIN, IDS_MENU_BEGIN);
  add(player, ID_PLAYER_BACK, IDS_MENU_BACK);
  add(player, ID_PLAYER_FORWARD, IDS_MENU_FORWARD);
  add(player, ID_PLAYER_END, IDS_MENU_END);
  player->AppendSeparator();
  add(player, ID_PLAYBACK_COMPUTER, IDS_MENU_COMPUTER);
  add(player, ID_PLAYBACK_TELSET, IDS_MENU_TELSET);
  plat::Menu* tools = bar->AppendPopup(plat::LoadText(IDS_MENU_TOOLS));
  add(tools, ID_TOOLS_OPTIONS, IDS_MENU_OPTIONS);
  plat::Menu* help = bar->AppendPopup(plat::LoadText(IDS_MENU_HELP));
  add(help, ID_APP_ABOUT, IDS_MENU_ABOUT);
  SetMenu(std::move(bar));
}

// Returns true if the command was handled here. Commands that stand for a button are tried first
// and go through PressButton(), so a menu choice takes the button's path.
bool CVonsalDlg::OnCommand(int id, unsigned) {
  if (const int button = ButtonOfCommand(id)) {
    PressButton(button);
    return true;
  }
  switch (id) {
    case IDC_PLAY: OnPlay(); return true;
    case IDC_STOP: OnStop(); return true;
    case IDC_BACK: OnBack(); return true;
    case IDC_FORWARD: OnForward(); return true;
    case IDC_BEGIN: OnBegin(); return true;
    case IDC_END: OnEnd(); return true;
    case IDC_RECORD: OnRecord(); return true;
    case IDC_TELSET: OnTelset(); return true;
    case IDC_SPEAKER: OnSpeaker(); return true;
    case ID_TOOLS_OPTIONS: OnToolsOptions(); return true;
    case ID_RIX_SEND_QUIT: OnRIXSendQuit(); return true;
    case ID_FILE_NEW: OnFileNew(); return true;
    case ID_FILE_OPEN: OnFileOpen(); return true;
    // The command counts as handled even if the close was refused.
    case ID_FILE_CLOSE: OnFileClose(); return true;
    case ID_FILE_SAVE: OnFileSave(); return true;
    case ID_FILE_SAVE_AS: OnFileSaveAs(); return true;
    case ID_APP_ABOUT: OnAbout(); return true;
    default: return false;
  }
}
