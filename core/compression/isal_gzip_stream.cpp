/*
 * Read runs ReadFast in a loop until it has bytes, the clean end or a case for zlib; HandOver then
 * sets up zlib_stream_, which serves the reads after that. The file offset of the next unread byte
 * is buffer_offset_ plus the distance of next_in from the buffer's start, and Refill keeps that
 * true when it shifts data. member_offset_ and member_output_ tell zlib where to restart and how
 * much the caller already has, so both must be right before a step asks for the hand-over.
 */
#include "core/compression/isal_gzip_stream.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/compression/system_zlib_stream.h"
#include "runtime/errors.h"

namespace tarnik::core {

namespace {
constexpr size_t kIsalInputBuffer = 1 << 20;
// Cannot be mistaken for a real size, as a gzip header has at least 10 bytes.
constexpr size_t kNeedMore = 0;
constexpr size_t kNotPlain = SIZE_MAX;

// Size of the member header at the front of `data`; kNeedMore when more bytes
// are needed to know, kNotPlain for anything the fast road leaves to zlib
// (no gzip magic, another method, reserved flags, a header CRC).
size_t PlainHeaderSize(const uint8_t* data, size_t size) {
  if (size < 10) {
    static constexpr uint8_t kStart[] = {0x1F, 0x8B, 8};
    // Compares only the bytes present, so input that starts wrong is turned away at once instead
    // of waiting for ten bytes.
    if (std::memcmp(data, kStart, std::min<size_t>(size, 3)) != 0) return kNotPlain;
    return kNeedMore;
  }
  const uint8_t flags = data[3];
  if (data[0] != 0x1F || data[1] != 0x8B || data[2] != 8 || (flags & 0xE2) != 0) return kNotPlain;
  size_t pos = 10;
  if (flags & 0x04) {  // FEXTRA
    if (size < pos + 2) return kNeedMore;
    // An extra length of 6 moves pos from 10 to 18, perhaps past the bytes present; the checks
    // below catch that before size - pos could wrap around.
    pos += 2 + (data[pos] | (size_t{data[pos + 1]} << 8));
  }
  for (uint8_t zero_terminated : {uint8_t{0x08}, uint8_t{0x10}}) {  // FNAME, FCOMMENT
    if (!(flags & zero_terminated)) continue;
    if (pos >= size) return kNeedMore;
    const void* nul = std::memchr(data + pos, 0, size - pos);
    if (!nul) return kNeedMore;
    pos = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) + 1;
  }
  return pos <= size ? pos : kNeedMore;
}
}  // namespace

IsalGzipStream::IsalGzipStream(std::unique_ptr<InputStream> stream, const ZlibApi& zlib, Reopen reopen)
    : zlib_(zlib),
      reopen_(std::move(reopen)),
      inner_(std::move(stream)),
      state_(std::make_unique<inflate_state>()),
      buffer_(BufferPool::Shared().Rent(kIsalInputBuffer)) {
  isal_inflate_init(state_.get());
  state_->next_in = buffer_.bytes();
  state_->avail_in = 0;
}

// Defined here because the header only forward-declares inflate_state and SystemZlibStream, and
// unique_ptr needs the full types to delete them.
IsalGzipStream::~IsalGzipStream() = default;

void IsalGzipStream::Close() {
  if (closed_) return;
  closed_ = true;
  state_.reset();
  buffer_.Return();
  if (zlib_stream_) zlib_stream_->Close();
  zlib_stream_.reset();
  if (inner_) inner_->Close();
  inner_.reset();
}

// Moves unconsumed input to the front and appends what the inner stream
// gives; false when nothing more came.
bool IsalGzipStream::Refill() {
  if (input_ended_) return false;
  uint8_t* base = buffer_.bytes();
  if (state_->next_in != base) {
    // With 1000 bytes consumed and 200 left, the offset grows by 1000 and the 200 move to the
    // front, so next_in still stands for the same file byte.
    buffer_offset_ += state_->next_in - base;
    if (state_->avail_in > 0) std::memmove(base, state_->next_in, state_->avail_in);
    state_->next_in = base;
  }
  const size_t room = kIsalInputBuffer - state_->avail_in;
  if (room == 0) return false;  // a header longer than the buffer: zlib's affair
  const size_t n = inner_->Read(std::span<std::byte>(buffer_.data() + state_->avail_in, room));
  if (n == 0) {
    input_ended_ = true;
    return false;
  }
  state_->avail_in += static_cast<uint32_t>(n);
  return true;
}

IsalGzipStream::Step IsalGzipStream::ReadFast(std::span<std::byte> destination, size_t& produced) {
  produced = 0;
  if (!in_member_) {
    member_offset_ = buffer_offset_ + (state_->next_in - buffer_.bytes());
    member_output_ = 0;
    size_t size;
    while ((size = state_->avail_in == 0 ? kNeedMore : PlainHeaderSize(state_->next_in, state_->avail_in)) ==
           kNeedMore) {
      if (!Refill()) {
        // Nothing of a new member present is the clean end; anything else
        // is zlib's to word.
        if (state_->avail_in == 0) return Step::Finished;
        return Step::HandOver;
      }
      // Refill has put the unread bytes at the front, so the header's offset is now buffer_offset_
      // itself.
      member_offset_ = buffer_offset_;
    }
    if (size == kNotPlain) return Step::HandOver;
    isal_inflate_reset(state_.get());
    // The header is skipped already, so ISA-L starts at the deflate data; it still checks the
    // trailer, and a mismatch comes back as an error code.
    state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
    state_->next_in += size;
    state_->avail_in -= static_cast<uint32_t>(size);
    in_member_ = true;
  }
  if (state_->avail_in == 0 && !Refill()) return Step::HandOver;  // cut short
  state_->next_out = reinterpret_cast<uint8_t*>(destination.data());
  state_->avail_out = static_cast<uint32_t>(std::min<size_t>(destination.size(), UINT32_MAX));
  const uint32_t want = state_->avail_out;
  const int r = isal_inflate(state_.get());
  // `produced` is still 0 here, so what this call wrote to `destination` is not counted in
  // member_output_; zlib makes those bytes again.
  if (r != ISAL_DECOMP_OK && r != ISAL_END_INPUT && r != ISAL_OUT_OVERFLOW) return Step::HandOver;
  produced = want - state_->avail_out;
  member_output_ += static_cast<int64_t>(produced);
  if (state_->block_state == ISAL_BLOCK_FINISH) {
    in_member_ = false;
    const int64_t member_end = buffer_offset_ + (state_->next_in - buffer_.bytes());
    // member_offset_ moves only when the next member starts, so a refusal restarts zlib at the
    // empty member itself.
    if (member_output_ == 0 && !ZlibTakesEmptyMember(member_end - member_offset_)) return Step::HandOver;
  }
  return Step::Decoded;
}

bool IsalGzipStream::ZlibTakesEmptyMember(int64_t length) {
  std::unique_ptr<InputStream> again = reopen_(member_offset_);
  z_stream strm{};
  // 31 is the 15-bit window plus 16 for gzip framing, so zlib judges header and trailer too.
  if (zlib_.InflateInit2(&strm, 31, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) return false;
  struct End {
    const ZlibApi& zlib;
    z_stream& strm;
    ~End() { zlib.InflateEnd(&strm); }
  } end{zlib_, strm};
  std::byte input[4096];
  std::byte output[64];
  for (;;) {
    if (strm.avail_in == 0) {
      const size_t n = again->Read(input);
      if (n == 0) return false;
      strm.next_in = reinterpret_cast<Bytef*>(input);
      strm.avail_in = static_cast<uInt>(n);
    }
    strm.next_out = reinterpret_cast<Bytef*>(output);
    strm.avail_out = sizeof output;
    const int r = zlib_.Inflate(&strm, Z_NO_FLUSH);
    // Tested before the end of the stream, so a member that yields even one byte is refused
    // although it ends properly.
    if (strm.avail_out != sizeof output) return false;
    if (r == Z_STREAM_END) return static_cast<int64_t>(strm.total_in) == length;
    if (r != Z_OK && r != Z_BUF_ERROR) return false;
  }
}

// zlib decodes the current member again from its header and skips what was
// handed out already; its failures are the stream's failures from here on.
void IsalGzipStream::HandOver() {
  std::unique_ptr<InputStream> again = reopen_(member_offset_);
  zlib_stream_ = SystemZlibStream::Create(zlib_, again);
  if (!zlib_stream_) throw std::bad_alloc();
  state_.reset();
  if (inner_) inner_->Close();
  inner_.reset();
  int64_t skip = member_output_;
  while (skip > 0) {
    // buffer_ now serves as scratch space for output to drop, hence its return only after the
    // loop. If 1500 bytes were handed out and zlib gives 1000, the next read asks for the
    // remaining 500.
    const size_t want = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(buffer_.size())));
    const size_t got = zlib_stream_->Read({buffer_.data(), want});
    if (got == 0) throw InvalidDataError("the gzip data ended before its trailer (the file may be cut short)");
    skip -= static_cast<int64_t>(got);
  }
  buffer_.Return();
}

size_t IsalGzipStream::Read(std::span<std::byte> destination) {
  if (closed_) throw ObjectDisposedError("Cannot access a disposed object: IsalGzipStream");
  // Without this an empty destination could keep the loop below running, with ReadFast reporting
  // Decoded and nothing produced each time.
  if (destination.empty()) return 0;
  if (zlib_stream_) return zlib_stream_->Read(destination);
  if (finished_) return 0;
  for (;;) {
    size_t produced = 0;
    switch (ReadFast(destination, produced)) {
      case Step::Decoded:
        // Zero bytes, as after an empty member, must not be returned here: the caller would take
        // them for the end.
        if (produced > 0) return produced;
        break;
      case Step::Finished:
        finished_ = true;
        return 0;
      case Step::HandOver:
        HandOver();
        return zlib_stream_->Read(destination);
    }
  }
}

}  // namespace tarnik::core
