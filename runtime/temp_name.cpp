/*
 * Draws bytes from the kernel and spells each as two hexadecimal digits, high half first.
 */
#include "runtime/temp_name.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "runtime/errors.h"

namespace tarnik {

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each pass asks
  // only for what is left.
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("cannot read random bytes");
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace tarnik
