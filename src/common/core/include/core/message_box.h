// The one way the desktop player shows a message box: text and caption as
// strings or as text numbers of the language library.
//
// An empty text shows nothing and answers -1. An empty caption (or a caption
// number the library does not hold) shows text 125. Without an owner the box
// is task-modal. Otherwise the answer is the button pressed (IDOK, IDYES ...).
#pragma once

#include <string>

#include "platform/uiqueue.h"
#include "platform/winconst.h"

constexpr unsigned kDefaultCaptionText = 125;

int AppMessageBox(const std::string& text, const std::string& caption, unsigned style,
                  plat::WindowHandle owner = plat::WindowHandle());
int AppMessageBox(unsigned textId, const std::string& caption, unsigned style,
                  plat::WindowHandle owner = plat::WindowHandle());
int AppMessageBox(const std::string& text, unsigned captionId, unsigned style,
                  plat::WindowHandle owner = plat::WindowHandle());
int AppMessageBox(unsigned textId, unsigned captionId, unsigned style,
                  plat::WindowHandle owner = plat::WindowHandle());
