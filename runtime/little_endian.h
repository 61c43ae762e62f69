// Little-endian reads and writes of fixed-width integers at any alignment.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tarnik::le {

template <typename T>
inline T Swap(T v) {
  if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
  else if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
  else if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
  else return v;
}

template <typename T>
inline T Read(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = Swap(v);
  return v;
}

template <typename T>
inline void Write(void* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = Swap(v);
  std::memcpy(p, &v, sizeof(T));
}

inline uint16_t U16(const void* p) { return Read<uint16_t>(p); }
inline uint32_t U32(const void* p) { return Read<uint32_t>(p); }
inline uint64_t U64(const void* p) { return Read<uint64_t>(p); }
inline int32_t I32(const void* p) { return Read<int32_t>(p); }
inline int64_t I64(const void* p) { return Read<int64_t>(p); }

// Appends the little-endian form of v to a byte container (std::string or
// std::vector of a byte type).
template <typename T, typename Out>
inline void Append(Out& out, T v) {
  unsigned char tmp[sizeof(T)];
  Write<T>(tmp, v);
  out.insert(out.end(), reinterpret_cast<const typename Out::value_type*>(tmp),
             reinterpret_cast<const typename Out::value_type*>(tmp) + sizeof(T));
}

}  // namespace tarnik::le
