// How the converter opens its raw PCM and voice-block files, and the rule for
// the intermediate file of its pipelines.
#pragma once

#include "kzxcd.h"
#include "platform/file.h"
#include "platform/tempfile.h"

namespace kzxcd {

// Read-only; a folder is refused.
inline bool OpenInput(plat::File& f, const char* path) {
  return f.Open(path, plat::File::Access::kRead, plat::File::kNoDirectory);
}

// Created or emptied; an existing file keeps its mode.
inline bool CreateOutput(plat::File& f, const char* path) {
  return f.Open(path, plat::File::Access::kWrite, plat::File::kCreate | plat::File::kTruncate);
}

// A fresh temporary file "_xcdtmp..." (mode 0600) in the folder of TMP, else
// the system temporary folder; not ok() when none can be made. The steps
// write it by name.
inline plat::TempFile MakeTemp() {
  plat::TempFile t = plat::TempFile::CreateIn("TMP", "_xcdtmp");
  t.file().Close();
  return t;
}

// Ends a pipeline that went through `tmp`: a failed one leaves the file for
// a look at what went wrong, a successful one deletes it.
inline int EndPipeline(plat::TempFile& tmp, int rc) {
  if (rc != KZXCD_OK) {
    tmp.Keep();
    return rc;
  }
  return tmp.Discard() ? KZXCD_OK : KZXCD_ERR_DELETE_TEMP;
}

}  // namespace kzxcd
