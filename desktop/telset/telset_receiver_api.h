// The channel's receiver thread, defined with the reply dispatcher: it reads
// every reply on the channel's socket until the channel goes down, then
// marks the interface stopped. `telset` is the Telset that started it; the
// thread takes that object's client id as it begins. Answers 0.
#pragma once

#include <cstdint>

uint32_t TelsetClientInterface(void* telset);
