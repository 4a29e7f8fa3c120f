// Every byte an Asterisk 20 exchange sent in one recorded manager session: the login, an incoming
// call from 101 to 102, an Originate to 102 and a second login (fixtures/asterisk20_session.recv).
#pragma once
#include <cstddef>

extern const unsigned char kAsterisk20Session[];
extern const size_t kAsterisk20SessionSize;
