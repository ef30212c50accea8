// The few functions of the telephone-set channel's wire layer that the
// Telset object itself calls. The wire layer defines them; this header only
// names what the object needs of it.
#pragma once

// 1 while the channel is logged on and its socket is usable, else 0.
int vqdc_IMAP_Telset_IsConnected();

// Flags the channel's current message \Deleted under `tag` and tells the
// telephone set so. 0 when both lines went out; 1 when the channel is down;
// otherwise the socket's error code.
int vqdc_IMAP_Telset_MarkDeleted(const char* tag);
