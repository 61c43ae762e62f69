// The answer for captured texts that spares a scan: whether each text
// matches, as a scan of its line would decide.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/search/ascii_case_fold.h"
#include "core/search/line_searcher.h"
#include "core/search/prepared_search.h"
#include "core/search/regex.h"
#include "core/text/text_encoding.h"
#include "engine/parallel_search_service.h"
#include "runtime/errors.h"

namespace tarnik::qor {

namespace {

constexpr int64_t kMatchBytes = core::LineReads::kMatchBytes;

bool IsUtf8(const core::TextEncoding& encoding) { return encoding.CodePage() == core::CodePage::Utf8; }

// How MatchTexts would decide a text, or nothing when it must decline.
enum class TextTest { Literal, Folded, Expression };

bool IsLatin1OrUtf8(const core::TextEncoding& encoding) {
  return encoding.CodePage() == core::CodePage::Latin1 || encoding.CodePage() == core::CodePage::Utf8;
}

bool HasLineEnd(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Characters a scan certainly tested whole: its 65,536 bytes hold at least
// this many characters of the encoding.
int64_t CharacterCap(const core::TextEncoding& encoding) {
  // Each case divides 65,536 by a bound on the bytes of one character: 65,536 characters at one
  // byte, 21,845 at three, 16,384 at four. Shift-JIS needs at most two, so its cap is stricter
  // than necessary, which only means declining more often.
  switch (encoding.CodePage()) {
    case core::CodePage::UsAscii:
    case core::CodePage::Latin1:
      return kMatchBytes;
    case core::CodePage::ShiftJis:
    case core::CodePage::EucJpJis:
    case core::CodePage::EucJp:
      return kMatchBytes / 3;
    default:
      return kMatchBytes / 4;
  }
}

int64_t CodePoints(std::string_view text) {
  int64_t n = 0;
  // Counts the bytes that do not continue a UTF-8 sequence (0x80 to 0xBF). "注文 1" has 8 bytes and
  // counts as 4.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// Entry i of the answer belongs to texts[i]. An empty optional means that the texts cannot decide
// the question and the caller has to scan; it does not mean that nothing matched. Cancellation
// ends in CancelledError, not in a partial answer.
std::optional<std::vector<bool>> ParallelSearchService::MatchTexts(std::span<const std::string> texts,
                                                                   const core::TextEncoding& encoding,
                                                                   const core::SearchOptions& options,
                                                                   const CancellationToken& cancel) {
  // An empty pattern is no literal here; without case folding it goes on to the expression branch.
  const bool literal = !options.UseRegex && !options.IgnoreCase && !options.Pattern.empty();
  const bool folded = !options.UseRegex && !literal && options.IgnoreCase &&
                      core::AsciiCaseFold::IsFoldable(options.Pattern) &&
                      core::AsciiCaseFold::IsAsciiCompatible(encoding);
  TextTest test;
  std::string needle;
  if (literal) {
    if (!IsLatin1OrUtf8(encoding) || HasLineEnd(options.Pattern)) return std::nullopt;
    const std::string encoded = encoding.Encode(options.Pattern);
    // The pattern must survive the way into the encoding and back. A Japanese word does not
    // survive Latin-1, so the text search could disagree with a search of the encoded bytes, and
    // the method declines.
    if (encoded.empty() || encoding.Decode(encoded) != options.Pattern) return std::nullopt;
    test = TextTest::Literal;
    needle = options.Pattern;
  } else if (folded) {
    if (!IsLatin1OrUtf8(encoding) || HasLineEnd(options.Pattern)) return std::nullopt;
    test = TextTest::Folded;
    needle = core::AsciiCaseFold::ToLowerBytes(options.Pattern);
  } else {
    // Reached when the pattern cannot be folded as ASCII or the encoding is not ASCII-compatible.
    if (!options.UseRegex && options.IgnoreCase && !IsLatin1OrUtf8(encoding)) return std::nullopt;
    // A scan tests only a line's first 65,536 bytes; a text it may not have
    // tested whole cannot be decided here.
    const int64_t cap = CharacterCap(encoding);
    // One text that is too long declines the whole batch, since the answer has no way to mark a
    // single entry as undecided.
    for (const std::string& text : texts) {
      if (IsUtf8(encoding)) {
        if (static_cast<int64_t>(text.size()) > kMatchBytes) return std::nullopt;
      } else if (static_cast<int64_t>(text.size()) > cap && CodePoints(text) > cap) {
        return std::nullopt;
      }
    }
    test = TextTest::Expression;
  }

  // Bytes rather than vector<bool>, which packs neighbouring entries into one word: tasks writing
  // different entries would then race. The bits are packed at the end, on one thread.
  std::vector<uint8_t> results(texts.size(), 0);
  if (test == TextTest::Expression) {
    core::PreparedSearch prepared(options);
    prepared.EnsureCompiled();
    tbb::enumerable_thread_specific<std::unique_ptr<core::Regex>> regexes;
    std::atomic<bool> cancelled{false};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, texts.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
      if (cancelled.load(std::memory_order_relaxed) || cancel.IsCancellationRequested()) {
        // Returning ends only this range. The flag makes the ranges that start later return at
        // once, and the exception is thrown after the loop.
        cancelled.store(true, std::memory_order_relaxed);
        return;
      }
      // Each thread rents one expression at its first range and keeps it for later ones, so no two
      // threads match with the same object.
      auto& regex = regexes.local();
      if (!regex) regex = prepared.RentRegex();
      for (size_t i = r.begin(); i != r.end(); ++i) results[i] = regex->IsMatch(texts[i]) ? 1 : 0;
    });
    // Runs before the cancellation check, so a cancelled call gives its expressions back too.
    for (auto& regex : regexes)
      if (regex) prepared.ReturnRegex(std::move(regex));
    if (cancelled.load()) throw CancelledError();
  } else {
    std::atomic<bool> cancelled{false};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, texts.size(), 1024), [&](const tbb::blocked_range<size_t>& r) {
      if (cancelled.load(std::memory_order_relaxed) || cancel.IsCancellationRequested()) {
        cancelled.store(true, std::memory_order_relaxed);
        return;
      }
      for (size_t i = r.begin(); i != r.end(); ++i) {
        results[i] = test == TextTest::Literal ? texts[i].find(needle) != std::string::npos
                                               : core::AsciiCaseFold::Contains(texts[i], needle);
      }
    });
    if (cancelled.load()) throw CancelledError();
  }
  return std::vector<bool>(results.begin(), results.end());
}

}  // namespace tarnik::qor
