// What the processor offers beyond the build's baseline, asked once. Hot
// loops pick a wider SIMD path at run time and keep SSE2 (or plain code on
// other architectures) as the floor.
#pragma once

namespace tarnik {

// True when the processor and the operating system support AVX2.
inline bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace tarnik
