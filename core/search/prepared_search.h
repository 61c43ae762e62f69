// The compiled form of one SearchOptions, shared by every thread of a
// search: the expression (built once, lazily) with a pool of per-thread
// copies, the prefilter material worked out once per pattern (required
// literals, a short clue or a case-folded clue), and the plan for the most
// recent text encoding. Building it reads no input.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/search/regex.h"
#include "core/search/search_options.h"
#include "core/search/search_plan.h"

namespace tarnik::core {

class TextEncoding;

class PreparedSearch {
 public:
  explicit PreparedSearch(SearchOptions options);
  PreparedSearch(const PreparedSearch&) = delete;
  PreparedSearch& operator=(const PreparedSearch&) = delete;

  // The prepared search cached for that very options object (identity, not
  // equality). The cache does not keep the options alive: its entry goes
  // with them.
  static std::shared_ptr<PreparedSearch> Of(const std::shared_ptr<const SearchOptions>& options);

  const SearchOptions& Options() const { return options_; }

  // A scan expression for the calling thread's exclusive use until it is
  // returned; the calling thread's own returned copy first, then one stolen
  // from another thread, then a new one.
  std::unique_ptr<Regex> RentRegex();
  // Puts a copy back into the calling thread's queue; null is ignored.
  void ReturnRegex(std::unique_ptr<Regex> regex);
  // Compiles the shared expression now, so a data-parallel loop does not
  // pay for it inside its first iteration. Raises RegexParseError.
  void EnsureCompiled();

  // The plan for that encoding: the cached one when it was made for the
  // same code page, else a new one that replaces it.
  std::shared_ptr<const SearchPlan> For(const TextEncoding& encoding);

  // A new scan expression: BuildRegex with the engine's compiled option.
  static Regex BuildScanRegex(const SearchOptions& options);

  // Lines longer than the expression's window (the first 64 KiB of a line)
  // that the scans sharing this prepared search tested on that head only.
  // Each scan loop adds its own count once, as it ends.
  void AddHeadOnlyLines(int64_t lines) { head_only_lines_.fetch_add(lines, std::memory_order_relaxed); }
  int64_t HeadOnlyLines() const { return head_only_lines_.load(std::memory_order_relaxed); }

  const std::optional<std::vector<std::string>>& Literals() const { return literals_; }
  bool LiteralsFromExpression() const { return literals_from_expression_; }
  const std::string& FoldClue() const { return fold_clue_; }
  bool ShortClueOn() const { return short_clue_on_; }

  // A rented expression returned on every path.
  class Lease {
   public:
    explicit Lease(PreparedSearch& owner) : owner_(&owner), regex_(owner.RentRegex()) {}
    ~Lease() {
      if (owner_) owner_->ReturnRegex(std::move(regex_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Regex& operator*() const { return *regex_; }
    Regex* operator->() const { return regex_.get(); }
    Regex* get() const { return regex_.get(); }

   private:
    PreparedSearch* owner_;
    std::unique_ptr<Regex> regex_;
  };

 private:
  const Regex& Prototype();

  SearchOptions options_;
  std::once_flag prototype_once_;
  std::unique_ptr<Regex> prototype_;
  std::mutex pool_mutex_;
  std::unordered_map<std::thread::id, std::vector<std::unique_ptr<Regex>>> pool_;
  std::atomic<std::shared_ptr<const SearchPlan>> plan_;
  std::optional<std::vector<std::string>> literals_;
  bool literals_from_expression_ = false;
  std::string fold_clue_;
  bool short_clue_on_ = true;
  std::atomic<int64_t> head_only_lines_{0};
};

}  // namespace tarnik::core
