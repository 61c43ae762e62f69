// Random hexadecimal texts for temporary file names, from the kernel's
// random source so that two processes never pick the same name.
#pragma once

#include <cstddef>
#include <string>

namespace tarnik {

// 2 * bytes lower-case hexadecimal digits.
std::string RandomHex(size_t bytes);

}  // namespace tarnik
