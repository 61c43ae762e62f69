// The viewer program was found but could not be started; carries the
// reason in both languages so that whoever reports it picks the run's.
#pragma once

#include <string>

#include "runtime/errors.h"
#include "runtime/message_pair.h"

namespace tarnik::qor::cli {

class ViewerStartError : public IoError {
 public:
  ViewerStartError(const std::string& program, const std::string& reason)
      : IoError("RuvEzad (the app) could not be started: " + program + " (" + reason + ")"),
        text_{"RuvEzad（GUI）を起動できませんでした: " + program + "（" + reason + "）", what()} {}

  const MessagePair& Text() const { return text_; }

 private:
  MessagePair text_;
};

}  // namespace tarnik::qor::cli
