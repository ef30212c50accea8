// The player's option sheet: the server profile, audio and volume pages,
// opening on the audio page. The pages write their settings themselves, so
// callers read the settings again afterwards rather than look at the result.
#pragma once

#include <string>

#include "platform/property_sheet.h"

constexpr unsigned IDS_OPTIONS_CAPTION = 58216;
// The page the sheet opens on: the audio page.
constexpr int kOptionsStartPage = 1;

class ZYNPropertySheet : public plat::PropertySheet {
 public:
  ZYNPropertySheet(const std::string& caption, plat::WindowHandle parent, int startPage = 0)
      : plat::PropertySheet(caption, parent, startPage) {}

 protected:
  bool OnInitDialog() override { return plat::PropertySheet::OnInitDialog(); }
};

// Shows the sheet modally, owned by `owner`, with pages made for this
// showing only; answers the sheet's result.
int RunOptionSheet(plat::WindowHandle owner);
