// A lazy, forward-only sequence of text lines: what every document converter
// produces. Nothing is opened before the first Next; destroying the sequence
// closes whatever the converter holds open (archive, document, file).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tarnik::core::documents {

class LineSequence {
 public:
  virtual ~LineSequence() = default;
  // Stores the next line (no line-end character) in line and returns true,
  // or returns false at the end. line's capacity is reused across calls.
  virtual bool Next(std::string& line) = 0;
};

using LineSequencePtr = std::unique_ptr<LineSequence>;

// Told how far a conversion has come, as a fraction (consumers clamp it to
// 0..1). May be empty.
using ProgressCallback = std::function<void(double)>;

}  // namespace tarnik::core::documents
