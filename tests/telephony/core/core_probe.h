// The session core's state, which only the tests read: the core's friend.
#pragma once
#include "telephony/SessionCore.h"

namespace dorvex {

struct SessionCoreProbe {
  static SessionCore::State State(const SessionCore& core) { return core.state_; }
};

inline SessionCore::State StateOf(const SessionCore& core) { return SessionCoreProbe::State(core); }

}  // namespace dorvex
