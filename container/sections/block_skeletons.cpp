/*
 * Gives each line of a block the local number of its key, first seen first, and serialises keys
 * and numbers into a record that later becomes one dictionary id per line. AddLine fills the state
 * that AddTo, Record and Pack read, and Reset empties it for another block. Remap undoes Pack and
 * hands the bytes to RemapRecord; both work from the record and a dictionary alone, without the
 * object that made it.
 */
#include "container/sections/block_skeletons.h"

#include <cstring>

#include "container/format/zstd_block_compressor.h"
#include "container/format/zstd_block_decompressor.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"

namespace tarnik::qor::skeleton {
namespace {

[[noreturn]] void Damaged() { throw InvalidDataError("skeleton work file: damaged record"); }

}  // namespace

BlockSkeletons::BlockSkeletons() : line_ids_(32'768) {}

// Clears local_ids_ and keys_ together, because keys_ points into the map. line_ids_ keeps its
// size and old values; only the first line_count_ entries count.
void BlockSkeletons::Reset() {
  local_ids_.clear();
  keys_.clear();
  counts_.clear();
  line_count_ = 0;
  too_long_lines_ = 0;
}

void BlockSkeletons::AddLine(std::string_view line, bool too_long) {
  int32_t id = -1;
  if (too_long) {
    ++too_long_lines_;
  } else {
    int32_t n = SkeletonCounter::KeyOf(line, scratch_);
    std::string_view key(scratch_, n);
    auto it = local_ids_.find(key);
    if (it == local_ids_.end()) {
      it = local_ids_.emplace(std::string(key), static_cast<int32_t>(keys_.size())).first;
      // Points at the map's own copy of the key, so a KeyMap that moved its entries while growing
      // would leave keys_ dangling.
      keys_.push_back(&it->first);
      counts_.push_back(0);
    }
    id = it->second;
    ++counts_[id];
  }
  if (line_count_ == static_cast<int32_t>(line_ids_.size())) line_ids_.resize(line_ids_.size() * 2);
  line_ids_[line_count_++] = id;
}

void BlockSkeletons::AddTo(SkeletonCounter& counter) const {
  for (size_t i = 0; i < keys_.size(); ++i) counter.AddCounted(*keys_[i], counts_[i]);
  if (too_long_lines_ > 0) counter.AddUncounted(too_long_lines_);
}

std::vector<uint8_t> BlockSkeletons::Record() const {
  const int32_t key_count = static_cast<int32_t>(keys_.size());
  // Two-byte ids reserve 0xFFFF for -1. With at most 65,534 keys the largest id is 65,533, so no
  // real id collides with it.
  const int width = key_count < 65'535 ? 2 : 4;
  // The 9 fixed bytes are the key count (4), the line count (4) and the id width (1).
  size_t size = 9 + static_cast<size_t>(line_count_) * width;
  for (const std::string* k : keys_) size += k->size() + 1;
  std::vector<uint8_t> out(size);
  uint8_t* p = out.data();
  le::Write<int32_t>(p, key_count);
  p += 4;
  // The length prefix is a single byte, so the layout holds only for keys of up to 255 bytes.
  for (const std::string* k : keys_) {
    *p++ = static_cast<uint8_t>(k->size());
    std::memcpy(p, k->data(), k->size());
    p += k->size();
  }
  le::Write<int32_t>(p, line_count_);
  p += 4;
  *p++ = static_cast<uint8_t>(width);
  if (width == 2) {
    for (int32_t i = 0; i < line_count_; ++i, p += 2) le::Write<uint16_t>(p, static_cast<uint16_t>(line_ids_[i]));
  } else {
    for (int32_t i = 0; i < line_count_; ++i, p += 4) le::Write<int32_t>(p, line_ids_[i]);
  }
  return out;
}

std::vector<uint8_t> BlockSkeletons::Pack(ZstdBlockCompressor& compressor, int32_t& raw_length) const {
  std::vector<uint8_t> raw = Record();
  raw_length = static_cast<int32_t>(raw.size());
  std::vector<uint8_t> packed(raw.size() + raw.size() / 128 + 1'024);
  size_t n = compressor.Wrap(std::as_bytes(std::span(raw)), std::as_writable_bytes(std::span(packed)));
  packed.resize(n);
  return packed;
}

std::vector<uint16_t> BlockSkeletons::Remap(std::span<const uint8_t> record, int32_t raw_length,
                                            const SkeletonDictionary& dictionary,
                                            ZstdBlockDecompressor& decompressor) {
  // One byte of room beyond the expected size tells a longer record apart.
  std::vector<uint8_t> raw(static_cast<size_t>(raw_length) + 1);
  size_t n;
  try {
    n = decompressor.Unwrap(std::as_bytes(record), std::as_writable_bytes(std::span(raw)));
  } catch (const InvalidDataError&) {
    throw InvalidDataError("skeleton work file: size mismatch");
  }
  if (n != static_cast<size_t>(raw_length)) throw InvalidDataError("skeleton work file: size mismatch");
  raw.resize(n);
  return RemapRecord(raw, dictionary);
}

std::vector<uint16_t> BlockSkeletons::RemapRecord(std::span<const uint8_t> raw, const SkeletonDictionary& dictionary) {
  size_t pos = 0;
  // Since pos never passes raw.size(), the subtraction cannot wrap, whereas pos + n could for a
  // huge n.
  auto need = [&](size_t n) {
    if (raw.size() - pos < n) Damaged();
  };
  need(4);
  int32_t key_count = le::I32(raw.data());
  pos = 4;
  if (key_count < 0) Damaged();
  std::vector<uint16_t> global;
  global.reserve(static_cast<size_t>(key_count));
  for (int32_t i = 0; i < key_count; ++i) {
    need(1);
    size_t n = raw[pos++];
    need(n);
    global.push_back(
        dictionary.IdOfLine(std::string_view(reinterpret_cast<const char*>(raw.data() + pos), n)).first);
    pos += n;
  }
  need(5);
  int32_t line_count = le::I32(raw.data() + pos);
  int width = raw[pos + 4];
  pos += 5;
  if (line_count < 0 || (width != 2 && width != 4)) Damaged();
  need(static_cast<size_t>(line_count) * width);
  std::vector<uint16_t> ids(static_cast<size_t>(line_count));
  const uint8_t* p = raw.data() + pos;
  for (int32_t i = 0; i < line_count; ++i) {
    // A narrow record stores a keyless line as 0xFFFF, which is turned back into -1; a wide one
    // carries -1 as it is.
    int32_t local = width == 2 ? (le::U16(p + 2 * i) == 0xFFFF ? -1 : le::U16(p + 2 * i)) : le::I32(p + 4 * i);
    // Must come before the lookup below, as the id is read from the record and indexes global.
    if (local >= key_count || local < -1) Damaged();
    ids[i] = local < 0 ? SkeletonDictionary::kNoId : global[local];
  }
  return ids;
}

}  // namespace tarnik::qor::skeleton
