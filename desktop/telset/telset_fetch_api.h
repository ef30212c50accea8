// The message fetch reader that the receiver thread hands a fetch reply to.
// It lives with the message fetch; this header only names what the
// receiver calls.
#pragma once

// Reads the literal of the fetch reply at *p on the receiver thread,
// writes the decoded voice into the Telset's message file and dispatches
// the fetch start itself.
//   id            client id of the Telset the reply belongs to
//   p             in: the reply's argument (the literal's first byte); out:
//                 where the receiver goes on (its tag already cut)
//   next, length  the data received after the reply's first line
//   code          the reply code (24, fetch start)
//   continuation  out 1: the literal goes on in the next receive, whose data
//                 the receiver hands over again unclassified (p and next at
//                 their first byte)
//   buffer        receives the block buffer, allocated with malloc; the rest
//                 of the receive may lie in it, and the receiver frees it
//                 (free) when it has handled that rest and before the next
//                 fetch start
//   more          the receiver's "the last receive did not end with CR LF"
// While it waits for more literal data it lets go of the reply mutex and
// takes it back (TelsetReleaseReplyMutex, TelsetRetakeReplyMutex).
// 1: the receiver goes on with *p; 0: it drops the rest of its receive.
int TelsetFetchMsg(const char* id, char** p, char** next, int* length, int* code, int* continuation,
                   char** buffer, int* more);
