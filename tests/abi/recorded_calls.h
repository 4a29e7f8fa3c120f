// Real Asterisk 22 (PJSIP) calls, every byte the exchange sent on one manager session
// (tests/dial/fixtures/asterisk22/calls): answered and ended by either side, missed, busy, a
// click-to-call, and the channel list asked for during a call, answered and refused.
#pragma once
#include <cstddef>

extern const unsigned char kCallCallerHangsUp[];
extern const size_t kCallCallerHangsUpSize;
extern const unsigned char kCallCalleeHangsUp[];
extern const size_t kCallCalleeHangsUpSize;
extern const unsigned char kCallCallerCancels[];
extern const size_t kCallCallerCancelsSize;
extern const unsigned char kCallBusy[];
extern const size_t kCallBusySize;
extern const unsigned char kCallOriginated[];
extern const size_t kCallOriginatedSize;
extern const unsigned char kCallListed[];
extern const size_t kCallListedSize;
extern const unsigned char kCallListRefused[];
extern const size_t kCallListRefusedSize;
