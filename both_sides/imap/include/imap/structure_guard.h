// Bounds on the IMAP library's parse of a message's body structure and
// envelope. The library parses both recursively, allocates for every part
// and address the server names, and walks its text without looking for the
// end of a line it did not expect to end; a hostile server could crash the
// program with nesting alone: on the desktop a session, on the web host
// every user's. structure_guard.cpp interposes the library's parse
// (imap/interpose.h) and, within one body structure or envelope:
//  - measures the stack the library's recursion takes at the points where it
//    allocates a part, a message, a body or parses a string;
//  - counts the parts and addresses it allocates;
//  - lets through body extension data (which the library skips without
//    care for the line's end) only when it is well formed within the line.
// A parse that breaks a bound is cut short: the library's text is replaced
// by an empty one, so the library unwinds quickly, and the connection is
// closed after telling the program why (mm_log, error), as the session's
// network guard does. The caller of the library learns it from
// TakeStructureRefusal.
//
// Linked with vqimap_guard (imap/net_guard.h), into the same objects.
// Whatever thread calls the library; the guard's state is per thread.
#pragma once

#include <string>

struct mail_stream;

namespace imapnet {

// Bounds of one body structure or envelope. The stack that the library's
// own recursion may take (about 700 levels of nesting), the parts of one
// structure and the addresses of one envelope.
constexpr unsigned long kMaxStructureStackBytes = 64u << 10;
constexpr unsigned long kMaxStructureParts = 10000;
constexpr unsigned long kMaxEnvelopeAddresses = 10000;
// Nesting of body extension data.
constexpr int kMaxExtensionDepth = 8;

// Whether a parse on the stream was cut since the last call; clears it.
bool TakeStructureRefusal(struct mail_stream* stream);

// Whether the library's calls reach the guard; *why says otherwise.
bool StructureGuardInEffect(std::string* why = nullptr);

}  // namespace imapnet
