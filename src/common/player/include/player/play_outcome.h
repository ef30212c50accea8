// Whether a file the program was given could not be played whole (missing,
// empty, cut short or damaged), for the program's exit status.
#pragma once

void NoteFileNotPlayedWhole();
bool AFileWasNotPlayedWhole();
