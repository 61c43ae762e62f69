/*
 * Turns an error number into a thrown exception: each function builds its text and then throws, so
 * control never returns to the caller. The number arrives by value, so a library call that changes
 * errno while the text is built cannot change the reason or the type.
 */
#include "runtime/errno_error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/errors.h"

namespace tarnik {

void ThrowForErrno(int err, std::string_view what, std::string_view path) {
  std::string message;
  message.append(what).append(": ").append(path).append(" (").append(std::strerror(err)).append(")");
  if (err == EACCES || err == EPERM) throw AccessDeniedError(message);
  throw IoError(message);
}

void ThrowFileError(int err, std::string_view path) {
  const std::string name(path);
  switch (err) {
    case EACCES:
    case EPERM:
      throw AccessDeniedError("Access to the path '" + name + "' is denied.");
    // Raised as a plain IoError, so a handler for FileNotFoundError does not catch it.
    case ENOENT:
      throw IoError("Could not find file '" + name + "'.");
    default:
      throw IoError(name + ": " + std::strerror(err));
  }
}

void ThrowCouldNotOpen(int err, std::string_view path) {
  std::string message;
  message.append("Could not open '").append(path).append("': ").append(std::strerror(err));
  if (err == EACCES || err == EPERM) throw AccessDeniedError(message);
  throw IoError(message);
}

}  // namespace tarnik
