// Converts many byte offsets to line numbers and line numbers to line-start
// offsets, and reads the texts of many lines, in parallel over a document
// whose line index is complete. The bytes come from the session's scan
// source (the container reader while it is current).
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/text/document_session.h"
#include "core/text/line_document.h"
#include "core/text/line_separator.h"
#include "core/text/sparse_line_index.h"
#include "runtime/cancellation.h"

namespace tarnik::qor {

class BulkLineReader {
 public:
  static constexpr int32_t kBatchSize = 65'536;

  // InvalidOperationError "line index is not built" when the document has no
  // line index. Threads below 2 count as 1.
  BulkLineReader(core::LineDocument& document, core::IByteSource& data, int32_t threads);
  // Over the session's document and scan source, with its shard count.
  static BulkLineReader For(core::DocumentSession& session);

  // The 0-based line of each offset, in the order given. Offsets before the
  // text count as line 0, offsets at or past its end as the last line.
  std::vector<int64_t> OffsetsToLines(std::span<const int64_t> offsets, const core::ProgressSink& progress = {},
                                      const CancellationToken& cancellation = {}) const;
  // The start offset of each 0-based line, in the order given. A line whose
  // checkpoint block does not exist raises ArgumentOutOfRangeError("lines");
  // lines past the last one but within the last block give the data's length.
  std::vector<int64_t> LinesToOffsets(std::span<const int64_t> lines, const core::ProgressSink& progress = {},
                                      const CancellationToken& cancellation = {}) const;

  // A lazy sequence of result arrays, one per batch of up to 65,536 offsets,
  // each batch computed in parallel when asked for. The sequence owns or
  // shares its offsets, so callers may hand in computed temporaries; one
  // sequence is read by one caller.
  template <typename T>
  class Batches {
    // Results are stored from several threads at once, one slot each;
    // std::vector<bool> packs its slots into shared words.
    static_assert(!std::is_same_v<T, bool>, "map to a type other than bool");

   public:
    using Selector = std::function<T(std::string&&)>;
    // The next batch, or nothing after the last.
    std::optional<std::vector<T>> Next();

    class Iterator {
     public:
      using value_type = std::vector<T>;
      using difference_type = std::ptrdiff_t;
      std::vector<T>& operator*() { return *current_; }
      Iterator& operator++() {
        current_ = owner_->Next();
        return *this;
      }
      void operator++(int) { ++*this; }
      bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

     private:
      friend class Batches;
      Iterator(Batches* owner, std::optional<std::vector<T>> current) : owner_(owner), current_(std::move(current)) {}
      Batches* owner_;
      std::optional<std::vector<T>> current_;
    };
    Iterator begin() { return Iterator(this, Next()); }
    std::default_sentinel_t end() const { return {}; }

   private:
    friend class BulkLineReader;
    Batches(const BulkLineReader* reader, std::shared_ptr<const std::vector<int64_t>> offsets, Selector selector,
            core::ProgressSink progress, CancellationToken cancellation)
        : reader_(reader),
          owned_(std::move(offsets)),
          offsets_(*owned_),
          selector_(std::move(selector)),
          progress_(std::move(progress)),
          cancellation_(std::move(cancellation)) {}
    const BulkLineReader* reader_;
    std::shared_ptr<const std::vector<int64_t>> owned_;
    std::span<const int64_t> offsets_;
    Selector selector_;
    core::ProgressSink progress_;
    CancellationToken cancellation_;
    size_t next_ = 0;
    bool finished_ = false;
  };

  // The selector gets the text of each line (decoded, without its line end).
  // Offsets given as a vector are moved (or copied) into the sequence; a
  // shared vector is kept alive by it; a span is copied.
  template <typename F>
  auto Map(std::shared_ptr<const std::vector<int64_t>> offsets, F selector, core::ProgressSink progress = {},
           CancellationToken cancellation = {}) const {
    using T = std::invoke_result_t<F, std::string&&>;
    return Batches<T>(this, std::move(offsets), typename Batches<T>::Selector(std::move(selector)),
                      std::move(progress), std::move(cancellation));
  }
  template <typename F>
  auto Map(std::vector<int64_t> offsets, F selector, core::ProgressSink progress = {},
           CancellationToken cancellation = {}) const {
    return Map(std::make_shared<const std::vector<int64_t>>(std::move(offsets)), std::move(selector),
               std::move(progress), std::move(cancellation));
  }
  template <typename F>
  auto Map(std::span<const int64_t> offsets, F selector, core::ProgressSink progress = {},
           CancellationToken cancellation = {}) const {
    return Map(std::vector<int64_t>(offsets.begin(), offsets.end()), std::move(selector), std::move(progress),
               std::move(cancellation));
  }
  // The texts of the lines that start at the offsets.
  template <typename Offsets>
  Batches<std::string> ReadLines(Offsets&& offsets, core::ProgressSink progress = {},
                                 CancellationToken cancellation = {}) const {
    return Map(std::forward<Offsets>(offsets), [](std::string&& text) { return std::move(text); },
               std::move(progress), std::move(cancellation));
  }

  int32_t Threads() const { return threads_; }

 private:
  using LineSink = std::function<void(size_t index, std::string&& text)>;
  // Reads the lines of offsets[from, to) in parallel and hands each text to
  // `sink` with its index; progress covers [from, to) of `total`.
  void ReadBatch(std::span<const int64_t> offsets, size_t from, size_t to, const LineSink& sink,
                 const core::ProgressSink& progress, const CancellationToken& cancellation) const;

  int32_t BlockOf(int64_t offset, int32_t hint) const;

  core::LineDocument* document_;
  const core::SparseLineIndex* index_;
  int32_t block_lines_;
  core::LineSeparator separator_;
  core::IByteSource* data_;
  int32_t threads_;
};

template <typename T>
std::optional<std::vector<T>> BulkLineReader::Batches<T>::Next() {
  if (finished_) return std::nullopt;
  const size_t total = offsets_.size();
  if (next_ >= total) {
    finished_ = true;
    if (progress_) progress_(1.0);
    return std::nullopt;
  }
  const size_t from = next_;
  const size_t to = std::min(total, from + static_cast<size_t>(kBatchSize));
  std::vector<T> results(to - from);
  reader_->ReadBatch(
      offsets_, from, to, [&](size_t index, std::string&& text) { results[index - from] = selector_(std::move(text)); },
      progress_, cancellation_);
  next_ = to;
  return results;
}

}  // namespace tarnik::qor
