// The failure kinds of zkt. Every subsystem raises one of these; the driver
// turns each into a single "zkt: ..." line and exit code 2.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/message_pair.h"

namespace tarnik {

class ZktError : public std::runtime_error {
 public:
  explicit ZktError(const std::string& message) : std::runtime_error(message), message_(message) {}
  explicit ZktError(const char* message) : std::runtime_error(message), message_(message) {}
  // A message the system has in both languages: what() and Message() are
  // the English one, and the driver prints the one of the run's language.
  explicit ZktError(const MessagePair& message)
      : std::runtime_error(message.en), message_(message.en), japanese_(message.ja) {}
  // The whole message: what() ends at the first U+0000, and a message may
  // quote a value that holds one.
  const std::string& Message() const { return message_; }
  // The Japanese message, when the failure has one.
  const std::optional<std::string>& Japanese() const { return japanese_; }

 private:
  std::string message_;
  std::optional<std::string> japanese_;
};

// Reading or writing a file failed, or an input was refused for a reason the
// user can act on.
class IoError : public ZktError {
 public:
  using ZktError::ZktError;
};

// Stored or compressed data is damaged; the message names the format and why.
class InvalidDataError : public ZktError {
 public:
  using ZktError::ZktError;
};

class UnsupportedError : public ZktError {
 public:
  using ZktError::ZktError;
};

class AccessDeniedError : public IoError {
 public:
  using IoError::IoError;
};

// A read needed more bytes than the stream had left: a fixed-size header or
// record was cut short.
class EndOfStreamError : public IoError {
 public:
  EndOfStreamError() : IoError("Unable to read beyond the end of the stream.") {}
  using IoError::IoError;
};

// A file the run needs does not exist; the message says what was missing and
// FileName which file.
class FileNotFoundError : public IoError {
 public:
  FileNotFoundError(const std::string& message, std::string file_name)
      : IoError(message), file_name_(std::move(file_name)) {}
  FileNotFoundError(const MessagePair& message, std::string file_name)
      : IoError(message), file_name_(std::move(file_name)) {}
  const std::string& FileName() const { return file_name_; }

 private:
  std::string file_name_;
};

class ArgumentError : public ZktError {
 public:
  ArgumentError(const std::string& message, std::string param = {})
      : ZktError(message), param_name_(std::move(param)) {}
  const std::string& ParamName() const { return param_name_; }

 private:
  std::string param_name_;
};

class ArgumentOutOfRangeError : public ArgumentError {
 public:
  explicit ArgumentOutOfRangeError(const std::string& param)
      : ArgumentError("Specified argument was out of the range of valid values. (Parameter '" + param + "')",
                      param) {}
  ArgumentOutOfRangeError(const std::string& param, const std::string& message)
      : ArgumentError(message, param) {}
};

class CancelledError : public ZktError {
 public:
  CancelledError() : ZktError("Cancelled") {}
  using ZktError::ZktError;
};

class PatternTimeoutError : public ZktError {
 public:
  using ZktError::ZktError;
};

// Use of something after it was disposed.
class ObjectDisposedError : public ZktError {
 public:
  using ZktError::ZktError;
};

// A call that is not valid in the object's present state.
class InvalidOperationError : public ZktError {
 public:
  using ZktError::ZktError;
};

}  // namespace tarnik
