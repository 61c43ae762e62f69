/*
 * Formats numbers, coordinates, timestamps and escaped strings as bytes at the end of one growable
 * buffer. The number writers build their digits backwards in a small stack array and hand them to
 * Write, while timestamps go directly into reserved space. Growth passes through Grow, which
 * enforces the largest length.
 */
#include "documents/osm/pbf_xml_buffer.h"

#include <algorithm>

#include "runtime/civil_date.h"
#include "runtime/errors.h"
#include "runtime/number_format.h"

namespace tarnik::qor::pbf {

namespace {

// Escape needed per byte: 0 none, else the index into kEscapes or a control.
struct EscapeTable {
  uint8_t kind[256] = {};
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; ++i) kind[i] = 1;
    // Kinds 2 to 6 index kNamed in WriteEscaped, so the two must keep the same order. Kind 1 takes
    // the numeric path there.
    kind[static_cast<uint8_t>('"')] = 2;
    kind[static_cast<uint8_t>('&')] = 3;
    kind[static_cast<uint8_t>('\'')] = 4;
    kind[static_cast<uint8_t>('<')] = 5;
    kind[static_cast<uint8_t>('>')] = 6;
  }
};
constexpr EscapeTable kEscape;

// Writes the decimal digits of v (v >= 0) ending at end; returns the start.
inline char* Digits(uint64_t v, char* end) {
  // The body runs at least once, so zero gives "0" and not an empty string.
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

}  // namespace

void PbfXmlBuffer::Grow(size_t needed) {
  if (needed > max_length_) {
    throw InvalidDataError("pbf: a block renders to more than " + FormatN0(static_cast<int64_t>(max_length_)) +
                           " bytes of text");
  }
  // Doubling keeps repeated appends cheap. At 96 MiB with the default limit it yields 128 MiB, not
  // 192, and needed still fits because it was checked above.
  size_t capacity = std::min(std::max(capacity_ * 2, needed), max_length_);
  auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  std::memcpy(bigger.get(), data_.get(), length_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

void PbfXmlBuffer::WriteNumber(int64_t value) {
  char tmp[24];
  char* end = tmp + sizeof tmp;
  // Negated as unsigned, since the smallest int64 has no positive counterpart.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char* start = Digits(magnitude, end);
  if (value < 0) *--start = '-';
  Write(std::string_view(start, static_cast<size_t>(end - start)));
}

void PbfXmlBuffer::WriteCoordinate(int64_t nanodegrees) {
  char tmp[32];
  char* p = tmp;
  uint64_t magnitude = nanodegrees < 0 ? 0 - static_cast<uint64_t>(nanodegrees) : static_cast<uint64_t>(nanodegrees);
  if (nanodegrees < 0) *p++ = '-';
  char digits[24];
  char* end = digits + sizeof digits;
  char* start = Digits(magnitude / 1'000'000'000, end);
  p = std::copy(start, end, p);
  // For -120000000 the whole part is 0 and the remainder gives "120000000", trimmed to "12": the
  // text is "-0.12".
  uint64_t remainder = magnitude % 1'000'000'000;
  if (remainder != 0) {
    *p++ = '.';
    char frac[9];
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + remainder % 10);
      remainder /= 10;
    }
    // The remainder was not zero, so the trimming stops at a nonzero digit before used reaches 0.
    int used = 9;
    while (frac[used - 1] == '0') --used;
    p = std::copy(frac, frac + used, p);
  }
  Write(std::string_view(tmp, static_cast<size_t>(p - tmp)));
}

void PbfXmlBuffer::WriteTimestamp(int64_t seconds) {
  // 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
  if (seconds < -62'135'596'800LL || seconds > 253'402'300'799LL)
    throw ArgumentOutOfRangeError("seconds", "pbf: a timestamp lies outside the years 1 to 9999");
  // Rounds down, so times before 1970 work: -1 is day -1 with 86399 seconds left,
  // 1969-12-31T23:59:59Z.
  int64_t days = FloorDiv(seconds, 86400);
  int64_t rest = seconds - days * 86400;
  auto date = CivilFromDays(days);
  char* p = reinterpret_cast<char*>(Reserve(20));
  auto two = [](char* at, int64_t v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  int64_t y = date.year;
  p[0] = static_cast<char>('0' + y / 1000);
  p[1] = static_cast<char>('0' + y / 100 % 10);
  p[2] = static_cast<char>('0' + y / 10 % 10);
  p[3] = static_cast<char>('0' + y % 10);
  p[4] = '-';
  two(p + 5, date.month);
  p[7] = '-';
  two(p + 8, date.day);
  p[10] = 'T';
  two(p + 11, rest / 3600);
  p[13] = ':';
  two(p + 14, rest / 60 % 60);
  p[16] = ':';
  two(p + 17, rest % 60);
  p[19] = 'Z';
  Commit(20);
}

void PbfXmlBuffer::WriteEscaped(std::span<const uint8_t> bytes) {
  static constexpr std::string_view kNamed[] = {"", "", "&quot;", "&amp;", "&apos;", "&lt;", "&gt;"};
  // Start of the stretch not yet written; ordinary bytes are copied a stretch at a time.
  size_t run = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t kind = kEscape.kind[bytes[i]];
    if (kind == 0) continue;
    if (i > run) Write(bytes.subspan(run, i - run));
    if (kind == 1) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uint8_t b = bytes[i];
      char text[6] = {'&', '#', 'x'};
      size_t n = 3;
      // No leading zero: a line feed becomes &#xA; and byte 0x1F becomes &#x1F;.
      if (b >= 0x10) text[n++] = kHex[b >> 4];
      text[n++] = kHex[b & 0xF];
      text[n++] = ';';
      Write(std::string_view(text, n));
    } else {
      Write(kNamed[kind]);
    }
    run = i + 1;
  }
  if (run < bytes.size()) Write(bytes.subspan(run));
}

}  // namespace tarnik::qor::pbf
