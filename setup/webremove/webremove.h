// webremove: the uninstaller's extension for the web side. The uninstaller
// loads the library and calls UninstInitialize before it removes the files
// and UninstUnInitialize at the end. It lends the library its message boxes
// through `host` (null: no box can be shown, and a question is answered No).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct VqUninstallHost {
  // Shows a box (the platform's MB_* styles) and answers the button pressed
  // (IDOK, IDYES, IDNO, ...).
  int (*messageBox)(void* context, const char* text, const char* caption, unsigned style);
  void* context;
};

// 0 lets the uninstaller go on, -1 makes it stop.
long UninstInitialize(const struct VqUninstallHost* host);
// Nothing to do; 0.
long UninstUnInitialize(const struct VqUninstallHost* host);
// Removes the web mail virtual directories and the setup files; 0.
long UninstallVirtualIISDir(const struct VqUninstallHost* host);

#ifdef __cplusplus
}
#endif
