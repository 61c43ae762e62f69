// How a failed system call on a file becomes one of the failure kinds of
// errors.h, with the message naming what was done and to which file.
#pragma once

#include <string_view>

namespace tarnik {

// "<what>: <path> (<reason>)": AccessDeniedError for EACCES and EPERM,
// IoError otherwise.
[[noreturn]] void ThrowForErrno(int err, std::string_view what, std::string_view path);

// The messages of the file streams, which callers of the streams match:
// AccessDeniedError "Access to the path '<path>' is denied." for EACCES and
// EPERM, IoError "Could not find file '<path>'." for ENOENT, IoError
// "<path>: <reason>" otherwise.
[[noreturn]] void ThrowFileError(int err, std::string_view path);

// The messages of the archive and map-data readers: "Could not open
// '<path>': <reason>", AccessDeniedError for EACCES and EPERM, IoError
// otherwise.
[[noreturn]] void ThrowCouldNotOpen(int err, std::string_view path);

}  // namespace tarnik
