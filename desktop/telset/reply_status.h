// Classification of the server's replies on the telephone-set channel: the
// first line of received data (its tag already cut) becomes a reply code,
// with the line's argument and the next line pointed out.
#pragma once

enum TelsetReplyCode : int {
  VQdc_enConnectSuccess = 0,  // POST_CMDS answered OK (with or without UID and part)
  VQcl_enConnectBusy = 1,     // argument: a status number
  VQcl_enConnectNoAnswer = 2,
  VQdc_enStopLimit = 3,  // argument: position in ms
  VQcl_enStopEOF = 4,    // argument: end position in ms
  VQcl_enStopDTMF = 5,   // argument: position in ms
  VQcl_enStopACK = 6,    // argument: position in ms
  VQcl_enHangUp = 7,     // argument: position in ms (0 when none)
  // 8, 10 and 11 come as status numbers but have no name.
  VQdc_enFileError = 9,  // argument: an error number
  VQcl_enSLEEError = 12,
  VQdc_enCmdAck = 13,  // argument: the acknowledged TelsetCommandCode
  VQcl_enStatusInfo = 14,
  VQcl_enFileClose = 15,
  VQdc_enConnectBadParm = 16,
  VQdc_enConnectBadLogin = 17,
  VQdc_enConnectBadBCR = 18,
  VQdc_enUnRegisterSuccess = 19,
  VQdc_enUnRegisterFail = 20,
  VQdc_enPostSuccess = 21,  // never produced: the POST_CMDS OK gives 0
  VQdc_enPostFail = 22,
  VQdc_enPostBad = 23,
  VQdc_enFetchStarted = 24,  // argument: the first byte of the literal
  VQdc_enFetchCompleted = 25,
  VQdc_enTelsetRegister = 26,
  VQdc_enTA_TelsetRegister = 27,
  VQdc_enOKUnRegister = 28,
  VQdc_enOKSelect = 29,
  VQdc_enOKDelete = 30,
  VQdc_enBadSyntax = 31,
  VQdc_enSelectRefused = 32,  // another server's NO or BAD to SELECT
  VQdc_enFetchRefused = 33,   // another server's NO or BAD to UID FETCH
  VQdc_enNotOffered = 34,     // the server does not know a telephone-set command
};

// Classifies the line at *data. *length: in, the bytes from *data to the end
// of the received data; out, the bytes after the line (0 when the line
// reaches the end). *next: the byte after the line's LF, null when *length
// became 0. *data: out, the line's argument text where it has one.
// *literalSize: written only for a fetch start whose size is acceptable.
// Nothing is read past the received data.
//
// Results: 0 recognised (*code set); 1 not recognised (*code untouched);
// 2 a status line without a second blank (*code set); 3 the numbers of a
// POST_CMDS or fetch line are missing, or the fetch literal's size is
// negative or larger than imapnet::kMaxLiteralBytes (*code set).
//
// `tag`: the line's tag as the wire layer cut it, null when none was cut.
// The system's own reply lines are known by their text; any other tagged
// status by the grammar, as its command makes of it (the wire layer
// remembers which command went out under the tag): a completion of SELECT
// or EXAMINE (also any OK with their codes), of UID FETCH and UID STORE, a
// refused SELECT or UID FETCH, and a telephone-set command the server does
// not know. Untagged data other than the system's own stay unrecognised.
//
// Side effects: a POST_CMDS answer with UID and part makes them the wire
// layer's current message and sets g_TelsetNewMessage.
int convert_IMAP_message_to_status(char** data, int* code, unsigned* length, char** next, int* literalSize,
                                   const char* tag = nullptr);
