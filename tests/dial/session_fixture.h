// Real Asterisk manager sessions, every byte the exchange sent (tests/dial/fixtures):
// - Asterisk 20 (chan_sip): the login, an incoming call from 101 to 102, an Originate to 102 and
//   a second login (and, in kAsterisk20Sent, every byte the client sent);
// - Asterisk 22 (PJSIP): a direct call 101 -> 102; the same call through a Local channel and
//   through a queue (two DialBegin blocks each, one Linkedid); an Originate without Async and
//   one with it, each while another call came in (fixtures/asterisk22/README.md).
#pragma once
#include <cstddef>
#include <string>

extern const unsigned char kAsterisk20Session[];
extern const size_t kAsterisk20SessionSize;
extern const unsigned char kAsterisk20Sent[];
extern const size_t kAsterisk20SentSize;
extern const unsigned char kAsterisk22Direct[];
extern const size_t kAsterisk22DirectSize;
extern const unsigned char kAsterisk22Local[];
extern const size_t kAsterisk22LocalSize;
extern const unsigned char kAsterisk22Queue[];
extern const size_t kAsterisk22QueueSize;
extern const unsigned char kAsterisk22OriginateSync[];
extern const size_t kAsterisk22OriginateSyncSize;
extern const unsigned char kAsterisk22OriginateAsync[];
extern const size_t kAsterisk22OriginateAsyncSize;

inline std::string Recorded(const unsigned char* bytes, size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size);
}
