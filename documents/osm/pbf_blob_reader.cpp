/*
 * Reads a PBF file as a sequence of length-prefixed blobs and unpacks their payloads. Read takes a
 * four-byte length, a header naming the blob's type and size, then the blob's bytes, drawing them
 * through a buffered ReadSome. Inflate parses such a blob and copies raw data or hands it to Unzip
 * or Unzstd. The unpacking functions work only on their arguments, while Read advances the shared
 * file position and buffer. Sizes are checked against fixed limits before memory is allocated for
 * them.
 */
#include "documents/osm/pbf_blob_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

#include "documents/osm/proto_reader.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"

namespace tarnik::qor::pbf {

namespace {

constexpr size_t kFileBuffer = 1 << 20;

}  // namespace

PbfBlobReader::PbfBlobReader(const std::string& path) {
  file_ = PosixFile::Open(path, O_RDONLY | O_CLOEXEC);
  if (!file_.IsOpen()) ThrowCouldNotOpen(errno, path);
  struct stat st {};
  // If the status call fails, length_ keeps its initial value and opening still succeeds.
  if (file_.Stat(st)) length_ = st.st_size;
  ::posix_fadvise(file_.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The buffer starts uninitialised; ReadSome only copies bytes below buffer_len_, which a file
  // read has filled.
  buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kFileBuffer);
}

PbfBlobReader::~PbfBlobReader() { Dispose(); }

void PbfBlobReader::Dispose() { file_.Close(); }

// Loops until n bytes are delivered or the file ends, so a short count means end of file and not a
// partial system read. Callers decide whether that is an error.
size_t PbfBlobReader::ReadSome(uint8_t* dest, size_t n) {
  if (!file_.IsOpen()) throw ObjectDisposedError("pbf: the file has been closed");
  size_t done = 0;
  while (done < n) {
    if (buffer_pos_ == buffer_len_) {
      // Large reads go straight to the destination.
      if (n - done >= kFileBuffer) {
        // The buffer is empty here and stays so, which keeps the byte order intact. A 1.5 MiB
        // request may get 1 MiB directly and then its last 512 KiB through the buffer.
        const ssize_t r = file_.ReadSome(dest + done, n - done);
        if (r < 0) throw IoError(std::string("pbf: read failed: ") + std::strerror(errno));
        if (r == 0) break;
        done += static_cast<size_t>(r);
        continue;
      }
      const ssize_t r = file_.ReadSome(buffer_.get(), kFileBuffer);
      if (r < 0) throw IoError(std::string("pbf: read failed: ") + std::strerror(errno));
      if (r == 0) break;
      buffer_pos_ = 0;
      buffer_len_ = static_cast<size_t>(r);
    }
    size_t k = std::min(n - done, buffer_len_ - buffer_pos_);
    std::memcpy(dest + done, buffer_.get() + buffer_pos_, k);
    buffer_pos_ += k;
    done += k;
  }
  // Counts bytes delivered to callers, not those read ahead into the buffer. Relaxed order
  // suffices for a plain counter, but a thread that reads it may not infer that other data is
  // visible.
  position_.fetch_add(static_cast<int64_t>(done), std::memory_order_relaxed);
  return done;
}

void PbfBlobReader::ReadExactly(uint8_t* dest, size_t n, const char* what) {
  if (ReadSome(dest, n) != n) throw InvalidDataError(std::string("pbf: the file ends inside ") + what);
}

bool PbfBlobReader::Read(int& kind, std::vector<uint8_t>& data) {
  uint8_t size_bytes[4];
  size_t got = ReadSome(size_bytes, 4);
  // Ending exactly between two blobs is the one regular end of the file.
  if (got == 0) return false;
  // A file cut one to three bytes into a length is damaged, not finished.
  if (got < 4) throw InvalidDataError("pbf: the file ends inside a blob header length");
  // The length is big-endian: bytes 00 00 01 02 give 258. A set top bit makes the value negative,
  // which the next check rejects before anything is allocated.
  int32_t header_size = static_cast<int32_t>((static_cast<uint32_t>(size_bytes[0]) << 24) |
                                             (static_cast<uint32_t>(size_bytes[1]) << 16) |
                                             (static_cast<uint32_t>(size_bytes[2]) << 8) | size_bytes[3]);
  if (header_size < 1 || header_size > kMaxBlobBytes) throw InvalidDataError("pbf: bad blob header size");
  std::vector<uint8_t> header(static_cast<size_t>(header_size));
  ReadExactly(header.data(), header.size(), "a blob header");

  ProtoReader r(header.data(), header_size);
  std::string type;
  int32_t data_size = 0;
  while (r.HasMore()) {
    uint64_t key = r.Varint();
    // A key holds the field number above three bits of wire type: 0x18 is 24, so field 3 with wire
    // type 0. Unknown fields are skipped by wire type, which keeps the reader aligned on the next
    // key.
    switch (key >> 3) {
      case 1: type = r.String(); break;
      case 3: data_size = static_cast<int32_t>(static_cast<uint32_t>(r.Varint())); break;
      default: r.Skip(static_cast<uint32_t>(key & 7)); break;
    }
  }
  // A header without a size field leaves data_size at 0 and is refused here too.
  if (data_size < 1 || data_size > kMaxBlobBytes) throw InvalidDataError("pbf: bad blob size");
  data.resize(static_cast<size_t>(data_size));
  ReadExactly(data.data(), data.size(), "a blob");
  // A blob of unknown type is still read in full, so the next call starts at the following length.
  // The caller can pass over kOther.
  kind = type == "OSMHeader" ? kHeader : type == "OSMData" ? kData : kOther;
  return true;
}

std::vector<uint8_t> PbfBlobReader::Inflate(std::span<const uint8_t> blob) {
  std::vector<uint8_t> out;
  Inflate(blob, out);
  return out;
}

std::vector<uint8_t> PbfBlobReader::Unzip(std::span<const uint8_t> payload, int32_t raw_size) {
  std::vector<uint8_t> out;
  Unzip(payload, raw_size, out);
  return out;
}

std::vector<uint8_t> PbfBlobReader::Unzstd(std::span<const uint8_t> payload, int32_t raw_size) {
  std::vector<uint8_t> out;
  Unzstd(payload, raw_size, out);
  return out;
}

// The output vector is overwritten, and its capacity can be reused from block to block. The first
// payload field met ends the parse.
void PbfBlobReader::Inflate(std::span<const uint8_t> blob, std::vector<uint8_t>& out) {
  ProtoReader r(blob);
  // Zero stands for "no size given". The payload cases return at once, so a size takes effect only
  // when it precedes the payload.
  int32_t raw_size = 0;
  while (r.HasMore()) {
    uint64_t key = r.Varint();
    switch (key >> 3) {
      case 1: {
        auto raw = r.Bytes();
        out.assign(raw.begin(), raw.end());
        return;
      }
      case 2: {
        // A raw size comes from the file: one damaged blob must not make
        // every render thread allocate gigabytes. Checked on the whole value,
        // so that 2^31 or 2^32 + n is not taken as "not given" or as n.
        const uint64_t size = r.Varint();
        if (size > static_cast<uint64_t>(kMaxBlockBytes))
          throw InvalidDataError("pbf: bad raw size " + std::to_string(static_cast<int64_t>(size)));
        raw_size = static_cast<int32_t>(size);
        break;
      }
      case 3: return Unzip(r.Bytes(), raw_size, out);
      case 4: throw UnsupportedError("pbf: lzma-compressed blocks are not supported");
      case 5: throw UnsupportedError("pbf: bzip2-compressed blocks are not supported");
      case 6: throw UnsupportedError("pbf: lz4-compressed blocks are not supported");
      case 7: return Unzstd(r.Bytes(), raw_size, out);
      default: r.Skip(static_cast<uint32_t>(key & 7)); break;
    }
  }
  throw InvalidDataError("pbf: the blob has no data");
}

void PbfBlobReader::Unzip(std::span<const uint8_t> payload, int32_t raw_size, std::vector<uint8_t>& out) {
  // Without a raw size the output gets the largest allowed block, and the final resize cuts it to
  // what was produced.
  size_t capacity = raw_size > 0 ? static_cast<size_t>(raw_size) : static_cast<size_t>(kMaxBlockBytes);
  out.resize(capacity);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::bad_alloc();
  zs.next_in = const_cast<Bytef*>(payload.data());
  zs.avail_in = static_cast<uInt>(payload.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // Taken before the probe below replaces avail_out, which would falsify the count.
  size_t produced = out.size() - zs.avail_out;
  bool longer = false;
  // A full buffer alone does not tell an exact fit from an overlong stream. With a raw size of
  // 100, a 101-byte stream puts its last byte into the probe and is refused; a 100-byte stream
  // leaves the probe empty and can reach its end marker and checksum.
  if ((rc == Z_OK || rc == Z_BUF_ERROR) && zs.avail_out == 0) {
    // The buffer is full: find out whether the stream has more to give.
    uint8_t probe;
    zs.next_out = &probe;
    zs.avail_out = 1;
    int more = inflate(&zs, Z_FINISH);
    longer = zs.avail_out == 0;
    rc = more == Z_BUF_ERROR || more == Z_OK ? Z_BUF_ERROR : more;
  }
  // The message is copied and the stream ended before any of the throws below, so no error path
  // leaks zlib's state.
  std::string message = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  if (longer) {
    throw InvalidDataError(raw_size > 0 ? "pbf: block is longer than its raw size (" + std::to_string(raw_size) +
                                              " bytes)"
                                        : std::string("pbf: block is larger than 32 MiB"));
  }
  if (rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK) {
    throw InvalidDataError("pbf: zlib data is damaged" + (message.empty() ? std::string() : ": " + message));
  }
  // Catches output shorter than announced, such as 60 bytes for a raw size of 100.
  if (raw_size > 0 && produced != static_cast<size_t>(raw_size)) {
    throw InvalidDataError("pbf: block is truncated (" + std::to_string(produced) + "/" + std::to_string(raw_size) +
                           " bytes)");
  }
  out.resize(produced);
}

void PbfBlobReader::Unzstd(std::span<const uint8_t> payload, int32_t raw_size, std::vector<uint8_t>& out) {
  size_t capacity = raw_size > 0 ? static_cast<size_t>(raw_size) : static_cast<size_t>(kMaxBlockBytes);
  out.resize(capacity);
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (ctx == nullptr) throw std::bad_alloc();
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  size_t rc = 0;
  bool finished = false;
  // One call need not finish the frame. Zero means it is fully decoded and flushed; otherwise the
  // loop goes on until the output is full or the input used up.
  for (;;) {
    rc = ZSTD_decompressStream(ctx, &ob, &in);
    if (ZSTD_isError(rc)) break;
    if (rc == 0) {
      finished = true;
      break;
    }
    if (ob.pos == ob.size || in.pos == in.size) break;
  }
  std::string error = ZSTD_isError(rc) ? ZSTD_getErrorName(rc) : "";
  // Tells the two unfinished cases apart. For a raw size of 100, a 150-byte frame stops at
  // position 100 and is too long, while input that runs out at position 60 is truncated.
  bool full = ob.pos == ob.size;
  ZSTD_freeDCtx(ctx);
  if (!error.empty()) throw InvalidDataError("pbf: zstd data is damaged: " + error);
  if (!finished) {
    if (full) {
      throw InvalidDataError(raw_size > 0 ? "pbf: block is longer than its raw size (" +
                                                std::to_string(raw_size) + " bytes)"
                                          : std::string("pbf: block is larger than 32 MiB"));
    }
    throw InvalidDataError("pbf: zstd data is truncated");
  }
  out.resize(ob.pos);
}

}  // namespace tarnik::qor::pbf
