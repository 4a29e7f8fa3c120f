// A failure of the manager link that the host is told of: what() is the message the host's
// error record shows, Reason() tells the kinds apart without comparing texts.
#pragma once
#include <exception>

namespace dorvex {

class ConnectionError : public std::exception {
 public:
  enum class Kind {
    kNotConnected,  // "Not Connected": no session whose login the exchange has accepted
  };
  explicit ConnectionError(Kind kind) : kind_(kind) {}
  Kind Reason() const noexcept { return kind_; }
  const char* what() const noexcept override { return "Not Connected"; }

 private:
  Kind kind_;
};

}  // namespace dorvex
