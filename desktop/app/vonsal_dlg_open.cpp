// How a file reaches the dialog: by path (the command line, a hand-over, a
// mode switch, Play), through the open dialog, and the preparation of a
// message reference, whose voice part is fetched beside it when the file
// does not hold it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vonsal_app.h"
#include "server_profiles.h"
#include "vonsal_dlg.h"
#include "core/message_box.h"
#include "core/settings.h"
#include "multimedia_header.h"
#include "platform/byteorder.h"
#include "platform/filedlg.h"
#include "platform/process_resources.h"
#include "platform/text.h"
#include "telset/telset.h"
#include "telset/telset_channel.h"
#include "telset/telset_wire.h"
#include "trace/trace_ui.h"

namespace {

constexpr int kTraceAbortColour = 0x4080;
constexpr int kOptionalHeaderBuffer = 1024;
// A download that failed without a reason of its own.
constexpr unsigned kTextDownloadFailed = 58263;
constexpr unsigned kOpenFlags = plat::OFN_HIDEREADONLY | plat::OFN_OVERWRITEPROMPT | plat::OFN_PATHMUSTEXIST |
                                plat::OFN_FILEMUSTEXIST;
// The reference record: lengths of the trailing block and of the section
// text, the mailbox's length, then the mailbox.
constexpr size_t kTrailingLengthAt = 0, kSectionLengthAt = 12, kMailboxLengthAt = 16, kMailboxAt = 20;
constexpr uint32_t kLongestText = 255;
constexpr uint32_t kLongestSection = 30;
constexpr uint32_t kPlaybackTelset = 1, kPlaybackComputer = 2;

void SetInitFileEvent() {
  if (CVonsalApp* app = GetVonsalApp()) app->InitFileEvent().Set();
}

// Drive and folder (with its separator), base name and extension (with
// its dot) of a path.
struct PathParts {
  std::string folder, base, extension;
};
PathParts SplitPath(const std::string& path) {
  PathParts p;
  const size_t slash = path.find_last_of('/');
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  p.folder = path.substr(0, nameAt);
  const std::string name = path.substr(nameAt);
  const size_t dot = name.find_last_of('.');
  p.base = dot == std::string::npos ? name : name.substr(0, dot);
  p.extension = dot == std::string::npos ? std::string() : name.substr(dot);
  return p;
}

// The reference record as far as it holds together; every length is the
// file's word only and is checked against what is left before it is used.
class ReferenceReader {
 public:
  ReferenceReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  bool Word(size_t at, uint32_t* out) const {
    if (at > size_ || size_ - at < 4) return false;
    *out = plat::Le32(data_ + at);
    return true;
  }
  bool Next(uint32_t* out) {
    if (!Word(at_, out)) return false;
    at_ += 4;
    return true;
  }
  bool Skip(uint64_t n) {
    if (n > size_ - at_) return false;
    at_ += size_t(n);
    return true;
  }
  bool Text(uint64_t n, std::string* out) {
    if (n > size_ - at_) return false;
    out->assign(reinterpret_cast<const char*>(data_ + at_), size_t(n));
    at_ += size_t(n);
    return true;
  }
  // A length word and its text.
  bool CountedText(std::string* out) {
    uint32_t n = 0;
    return Next(&n) && Text(n, out);
  }
  unsigned char Byte() const { return at_ < size_ ? data_[at_] : 0; }
  void Seek(size_t at) { at_ = std::min(at, size_); }
  size_t at() const { return at_; }

 private:
  const unsigned char* data_;
  size_t size_;
  size_t at_ = 0;
};

// A text from a file that goes on into settings or commands: 1 to `longest`
// characters, none of them a control character.
bool Usable(const std::string& s, size_t longest) {
  if (s.empty() || s.size() > longest) return false;
  return std::none_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
}

std::string DottedAddress(uint32_t word) {
  uint8_t o[4];
  VQM_AddressOctets(word, o);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
  return text;
}

}  // namespace

void CVonsalDlg::OnFileOpen(const std::string& path) {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnFileOpen(%s)\n", path.c_str());
  const int couldRecord = m_bCanRecord;
  if (IsCreated()) {
    m_bCanRecord = 0;
    m_btnRecord->Enable(IsRecordAllowed());
  }
  const std::string baseCaption = m_strTitle;
  m_bFinishDownloadOnClose = path != m_strFileName ? 1 : 0;
  const bool closed = OnFileClose();
  m_bFinishDownloadOnClose = 1;
  if (!closed) {
    // The user kept the unsaved recording: it stays the open file.
    m_bCanRecord = couldRecord;
    UpdateControls(0, 0);
    return;
  }
  m_strFileName = path;
  const PathParts parts = SplitPath(path);

  if (!m_strFileName.empty()) {
    if (!(m_cmdInfo.m_nFlags & VONSAL_ACCESSORY)) {
      const int fd = ::open(m_strFileName.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        // The text ends where the file's name goes.
        AppMessageBox(plat::LoadText(IDS_CANNOT_OPEN) + m_strFileName, kDefaultCaptionText, plat::MB_OK, handle());
        m_strFileName.clear();
        SetCaption(baseCaption);
        SetInitFileEvent();
        EndUnplayed();
        return;
      }
      ::close(fd);
    }
    SetInitFileEvent();
    PreprocessAudioFile();

    AudioPlayer* player = AudioPlayerFactory(m_strDownloadFile.empty() ? m_strFileName : m_strDownloadFile, this);
    {
      std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
      m_pAudioPlayer = player;
    }
    if (!m_pAudioPlayer) return;
    if (m_bDownloadStarted && m_pDownloadTelset) {
      const plat::Handle handles[2] = {m_pDownloadTelset->DataWrittenEvent, m_pDownloadTelset->FetchErrorEvent};
      m_pAudioPlayer->set_WaitHandles(handles, 2);
      m_pAudioPlayer->set_FetchSpeed(m_pDownloadTelset->FetchSpeed.load());
      ShowReferenceLength();
    }
    SetCaption(baseCaption + " - " + parts.base);
    UpdateVolumeControl();
  }

  UpdateControls(0, 0);
  if (m_pAudioPlayer) {
    m_pAudioPlayer->set_AudioVolume(m_sliderVolume->GetPos());
    m_pAudioPlayer->set_AudioSpeed(m_nSpeedIndex);
    SetFocus(IDC_PLAY);
  }
  if (!m_strFileName.empty() && m_pAudioPlayer) {
    if (m_nPlaybackOption == 0 || m_bNoRegisterWait == 0) {
      const int ready = CallPlayer([](AudioPlayer& p) { return p.Init(); });
      if (ready == -1) return;
      if (ready == 0) {
        ReportPlayerError();
        EndUnplayed();
        return;
      }
      if (m_nPlaybackOption == 1) SetRegistrationWaived();
    }
    if ((m_cmdInfo.m_nFlags & VONSAL_PLAY) && m_bNoRegisterWait == 1 && !inPlay_) OnPlay();
  }
  UpdateControls(m_bNoRegisterWait == 0 ? 1 : 0, 0);
}

void CVonsalDlg::OnFileOpen() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnFileOpen()\n");
  plat::FileDialogRequest request;
  request.kind = plat::FileDialogKind::kOpen;
  request.folder = ReadSettingString(settings::kLastOpenPath);
  request.defaultExtension = GetAudioFileExtension();
  request.filter = GetAudioFileFilter();
  request.flags = kOpenFlags;
  std::string chosen;
  if (!plat::ShowFileDialog(request, &chosen)) return;
  // The folder the user went to is where the next dialog starts.
  const PathParts parts = SplitPath(chosen);
  std::string folder = parts.folder;
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  WriteSettingString(settings::kLastOpenPath, folder);
  WriteSettingString(settings::kLastOpenExtension, parts.extension.empty() ? "" : parts.extension.substr(1));
  OnFileOpen(chosen);
}

intptr_t CVonsalDlg::OnAsyncFileOpen(uintptr_t, intptr_t) {
  TraceLog(3, __FILE__, __LINE__, "void CVonsalDlg::OnAsyncFileOpen() \n");
  // What waits in the queue (the rest of a hand-over, a close) goes first.
  for (plat::Message m; plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_NOREMOVE);) {
    if (m.message == plat::WM_QUIT || !plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE)) break;
    plat::DispatchMessage(m);
  }
  CVonsalApp* app = GetVonsalApp();
  if (app) m_cmdInfo = app->GetCommandLineInfo();
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAsyncFileOpen() takes <%s> flags %x shell %d\n",
           m_cmdInfo.fileName.c_str(), m_cmdInfo.m_nFlags, m_cmdInfo.shellCommand);
  if (m_cmdInfo.shellCommand == CommandLineInfo::kFileOpen && !(m_cmdInfo.m_nFlags & VONSAL_ACCESSORY))
    OnFileOpen(m_cmdInfo.fileName);
  else
    SetInitFileEvent();
  return 1;
}

intptr_t CVonsalDlg::OnReleasePlayer(uintptr_t, intptr_t) {
  std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
  if (m_pAudioPlayer) m_pAudioPlayer->Release();
  return 1;
}

void CVonsalDlg::PreprocessAudioFile() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::PreprocessAudioFile()\n");
  if (!HasExtension(m_strFileName, IDS_EXT_VBK)) return;

  MultimediaHeader header;
  if (!header.ReadFile(m_strFileName.c_str())) {
    TraceLog(3, __FILE__, __LINE__, "PreprocessAudioFile() unable to get header\n");
    return;
  }
  unsigned char optional[kOptionalHeaderBuffer] = {};
  int optionalLength = 0;
  if (!header.get_OptionalHeader(optional, int(sizeof optional), &optionalLength) ||
      optionalLength < int(sizeof(VQM_OptionalHeader))) {
    TraceLog(3, __FILE__, __LINE__, "PreprocessAudioFile() unable to get optional header\n");
    return;
  }
  VQM_OptionalHeader words;
  std::memcpy(&words, optional, sizeof words);
  const size_t textRoom = size_t(optionalLength) - sizeof words;
  const unsigned textLength = unsigned(std::min<uint64_t>(words.base64Length, textRoom));
  int size = 0;
  char* decoded = rfc822_base64_1(reinterpret_cast<const char*>(optional + sizeof words), textLength, &size);
  if (!decoded || size <= 0) {
    vqdc_Base64Free(decoded);
    TraceLog(3, __FILE__, __LINE__, "PreprocessAudioFile() unable to base64\n");
    return;
  }

  const bool version2 = header.get_Version() == 2;
  ReferenceReader ref(reinterpret_cast<const unsigned char*>(decoded), size_t(size));
  uint32_t trailing = 0, sectionLength = 0, mailboxLength = 0, uid = 0, part = 0;
  std::string mailbox, section;
  bool whole = ref.Word(kTrailingLengthAt, &trailing) && ref.Word(kSectionLengthAt, &sectionLength) &&
               ref.Word(kMailboxLengthAt, &mailboxLength);
  if (whole) {
    ref.Seek(kMailboxAt);
    whole = ref.Text(mailboxLength, &mailbox);
  }
  if (whole) {
    // The second text is skipped: its length is the whole word in a
    // version-2 reference, its first byte in the others.
    uint32_t secondLength = ref.Byte();
    whole = version2 ? ref.Next(&secondLength) : ref.Skip(4);
    whole = whole && ref.Skip(secondLength) && ref.Next(&uid) && ref.Next(&part);
  }
  if (!whole) {
    vqdc_Base64Free(decoded);
    TraceLog(3, __FILE__, __LINE__, "PreprocessAudioFile() unable to base64\n");
    return;
  }
  const bool sectionRead = ref.Text(sectionLength, &section);
  if (!sectionRead || sectionLength < 1 || sectionLength > kLongestSection || !Usable(section, kLongestSection))
    section.clear();

  if (version2) {
    if (Usable(mailbox, kLongestText)) g_DefaultMailbox = mailbox;
    // The reference's server receives the user's logon: only one the user
    // has set up is taken.
    if (words.serverAddress != 0) {
      const std::string named = DottedAddress(words.serverAddress);
      bool known = false;
      for (const std::string& server : ConfiguredServers()) known = known || SameServer(server, named);
      if (known)
        g_DefaultMailServer = named;
      else
        TraceLog(3, __FILE__, __LINE__, "PreprocessAudioFile() server %s is not set up: ignored\n", named.c_str());
    }
  }
  vqdc_IMAP_Telset_SetMessage(int(uid), int(part));
  vqdc_IMAP_Telset_SetPart(section.empty() ? nullptr : section.c_str());
  m_bFetchMessage = part == 0 ? 1 : 0;

  uint32_t option = 0;
  if (version2 && trailing != 0 && sectionRead && ref.Next(&option)) {
    if (option == kPlaybackTelset) {
      m_btnTelset->SetCheck(plat::BST_CHECKED);
      m_btnSpeaker->SetCheck(plat::BST_UNCHECKED);
      m_sliderVolume->Enable(false);
      WriteSettingString(settings::kPlaybackOption, "Telset");
      m_nPlaybackOption = 1;
    } else if (option == kPlaybackComputer) {
      m_btnTelset->SetCheck(plat::BST_UNCHECKED);
      m_btnSpeaker->SetCheck(plat::BST_CHECKED);
      m_sliderVolume->Enable(true);
      WriteSettingString(settings::kPlaybackOption, "Computer");
      m_nPlaybackOption = 0;
    }
    std::string vpim, number;
    if (ref.CountedText(&vpim) && Usable(vpim, kLongestText)) g_DefaultVpim = vpim;
    // The number the server dials stays the user's own: a reference never
    // rewrites it.
    if (ref.CountedText(&number) && Usable(number, kLongestText) &&
        number != ReadSettingString(settings::kTelephoneNumber))
      TraceLog(3, __FILE__, __LINE__, "PreprocessAudioFile() reference telephone number ignored\n");
  }
  vqdc_Base64Free(decoded);
  TraceLog(3, __FILE__, __LINE__, "PreprocessAudioFile() fetch:%d, playback:%d\n", m_bFetchMessage,
           IsTelsetOption() ? 1 : 0);

  if (m_bFetchMessage == 0 && IsTelsetOption()) return;
  if (!IsDownloadNeeded(m_strFileName)) return;

  const PathParts parts = SplitPath(m_strFileName);
  const std::string download = parts.folder + parts.base + "_1" + parts.extension;
  TraceWrite("CVonsalDlg::PreprocessAudioFile: Need to download", kTraceAbortColour);
  if (!m_pDownloadTelset) m_pDownloadTelset = new Telset("", m_strFileName, m_strEventPrefix);
  // Each reference logs on to its own mailbox, also when the session stays.
  m_pDownloadTelset->set_Mailbox(g_DefaultMailbox);
  if (!m_pDownloadTelset->IsTelsetInterfaceLoaded()) {
    if (!m_pDownloadTelset->start_TelsetInterface()) {
      TraceLog(3, __FILE__, __LINE__, "PreprocessAudioFile() start_TelsetInterface failed: %s\n",
               m_pDownloadTelset->get_ErrorString().c_str());
      m_pDownloadTelset->Reset();
      return;
    }
    SetRegistrationWaived();
  }
  m_strDownloadFile = download;
  m_bDownloadStarted = 1;
  m_nMessageLengthMs = int(words.lengthMs);
  if (!m_pDownloadTelset->fetch_AudioData(download, 0)) {
    TraceLog(3, __FILE__, __LINE__, "vonsaldlg::fetch_AudioData() failed\n");
    const std::string reason = m_pDownloadTelset->get_ErrorString();
    TraceLog(3, __FILE__, __LINE__, "%s\n", reason.c_str());
    // The user learns why the message does not play.
    AppMessageBox(reason.empty() ? plat::LoadText(kTextDownloadFailed) : reason, kDefaultCaptionText,
                  plat::MB_OK | plat::MB_ICONEXCLAMATION, handle());
    m_pDownloadTelset->Reset();
    // Nothing comes: the player plays what the file itself holds, and the
    // failed fetch leaves no file of its own beside it.
    ::unlink(download.c_str());
    m_strDownloadFile.clear();
    m_bDownloadStarted = 0;
    m_nMessageLengthMs = 0;
  }
}
