#include "core/message_box.h"

#include "platform/msgbox.h"
#include "platform/process_resources.h"

int AppMessageBox(const std::string& text, const std::string& caption, unsigned style,
                  plat::WindowHandle owner) {
  if (text.empty()) return -1;
  std::string shownCaption = caption.empty() ? plat::LoadText(kDefaultCaptionText) : caption;
  // An ownerless box must not leave the rest of the program usable behind it.
  // A caller that asked for a modality keeps it: the two flags together mean
  // nothing.
  if (!owner && (style & plat::MB_MODEMASK) == plat::MB_APPLMODAL) style |= plat::MB_TASKMODAL;
  return plat::ShowMessageBox(text, shownCaption, style, owner);
}

int AppMessageBox(unsigned textId, const std::string& caption, unsigned style,
                  plat::WindowHandle owner) {
  return AppMessageBox(plat::LoadText(textId), caption, style, owner);
}

int AppMessageBox(const std::string& text, unsigned captionId, unsigned style,
                  plat::WindowHandle owner) {
  return AppMessageBox(text, plat::LoadText(captionId), style, owner);
}

int AppMessageBox(unsigned textId, unsigned captionId, unsigned style, plat::WindowHandle owner) {
  return AppMessageBox(plat::LoadText(textId), plat::LoadText(captionId), style, owner);
}
