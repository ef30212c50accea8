// The program's picture with its version texts painted over it, as the about
// box (stays until closed) or as a splash window (shows itself for a time and
// ends). The about box hides a credits roll, started and stopped by a
// double-click with Shift and Ctrl held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dialog.h"
#include "platform/graphics.h"
#include "platform/resources.h"

constexpr unsigned IDD_ABOUT = 1101;
constexpr unsigned IDD_SPLASH = 1104;
constexpr unsigned IDB_ABOUT_PICTURE = 1208;
constexpr unsigned kAboutVersionText = 1019;
constexpr unsigned kAboutNoticeText = 1020;
constexpr uintptr_t kCreditsTimer = 1;
constexpr plat::Color kAboutTextColor = plat::Rgb(187, 187, 187);
constexpr plat::Color kCreditsColor = plat::Rgb(255, 255, 255);

extern const char kAboutShortVersion[];
extern const char kAboutFullVersion[];
extern const char kAboutNotice[];
extern const char kAboutCredits[];

class CAboutSplashDlg : public plat::Dialog {
 public:
  CAboutSplashDlg(unsigned showMs, unsigned templateId, plat::WindowHandle parent);
  ~CAboutSplashDlg() override;

  // Image `id` of the module as a picture, with its palette in *palette when
  // it has one; null (and *palette untouched) when the image is missing or
  // damaged.
  static std::shared_ptr<plat::Surface> LoadResourceDIB(const plat::ResourceModule& module,
                                                        unsigned id,
                                                        std::optional<plat::Palette>* palette);

  const plat::Rect& CreditsRect() const { return m_rcCredits; }
  bool RollRunning() const { return m_nTimerId != 0; }
  int ScrollOffset() const { return m_nScrollOffset; }

 protected:
  bool OnInitDialog() override;
  bool OnEraseBkgnd(plat::Canvas& dc) override;
  void OnLButtonDblClk(unsigned flags, plat::Point point) override;
  void OnTimer(uintptr_t id) override;

 private:
  unsigned m_nShowTime;
  uint32_t m_dwLastTick = 0;
  plat::Rect m_rcCredits;
  uintptr_t m_nTimerId = 0;
  int m_nScrollOffset = 0;
  int m_nSteps = 0;
};
