/*
 * Turns one SearchOptions into the state that all scans of it share. The constructor works out
 * only the prefilter material; the scan expression is built at the first rent or EnsureCompiled,
 * through Prototype, and then cloned. Returned clones wait in a pool under their own mutex, sorted
 * by the thread that returned them. For hands out the plan for an encoding and remembers just the
 * latest one, while Of keeps one prepared search per options object in a process-wide table.
 */
#include "core/search/prepared_search.h"

#include "core/search/regex_clues.h"
#include "core/search/regex_literals.h"
#include "core/search/search_service.h"
#include "core/search/search_tuning.h"
#include "core/text/text_encoding.h"

namespace tarnik::core {

PreparedSearch::PreparedSearch(SearchOptions options) : options_(std::move(options)) {
  short_clue_on_ = options_.Settings.ShortClue;
  if (options_.UseRegex) {
    // The case-sensitive extraction serves ignore-case searches too: their
    // folded clue is cut from its single literal.
    auto literals = RegexLiterals::Extract(options_.Pattern, false);
    if (!options_.IgnoreCase) {
      if (literals) {
        literals_ = std::move(literals);
        literals_from_expression_ = true;
      } else if (short_clue_on_) {
        // Tried only when no required literal was found. literals_from_expression_ stays false on
        // this path, which is how a short clue is told from literals that the expression requires.
        if (auto sets = RegexClues::Candidates(options_.Pattern)) {
          if (auto chosen = SearchTuning::ChooseShortClue(*sets)) literals_ = std::move(*chosen);
        }
      }
    } else if (literals && literals->size() == 1) {
      // One literal is needed because a run cut from one branch would reject lines that match
      // another: for foo|bar, the clue "foo" would lose "bar".
      fold_clue_ = AsciiCaseFold::LongestFoldableRun((*literals)[0]);
    }
  } else if (options_.IgnoreCase) {
    fold_clue_ = AsciiCaseFold::LongestFoldableRun(options_.Pattern);
  }
}

std::shared_ptr<PreparedSearch> PreparedSearch::Of(const std::shared_ptr<const SearchOptions>& options) {
  struct Entry {
    std::weak_ptr<const SearchOptions> key;
    std::shared_ptr<PreparedSearch> value;
  };
  static std::mutex mutex;
  static std::unordered_map<const SearchOptions*, Entry> table;
  std::lock_guard lock(mutex);
  // The sweep must come before the lookup. The key is an address, and a new options object can get
  // the address of a freed one; a stale entry would then answer for the wrong pattern.
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.key.expired()) it = table.erase(it);
    else ++it;
  }
  auto it = table.find(options.get());
  if (it != table.end()) return it->second.value;
  auto prepared = std::make_shared<PreparedSearch>(*options);
  table[options.get()] = Entry{options, prepared};
  return prepared;
}

Regex PreparedSearch::BuildScanRegex(const SearchOptions& options) { return SearchService::BuildRegex(options, true); }

const Regex& PreparedSearch::Prototype() {
  // If the build throws, call_once leaves the flag unset, so the next caller tries again and gets
  // the same error instead of a null prototype.
  std::call_once(prototype_once_, [this] { prototype_ = std::make_unique<Regex>(BuildScanRegex(options_)); });
  return *prototype_;
}

void PreparedSearch::EnsureCompiled() { Prototype(); }

std::unique_ptr<Regex> PreparedSearch::RentRegex() {
  {
    std::lock_guard lock(pool_mutex_);
    auto own = pool_.find(std::this_thread::get_id());
    if (own != pool_.end() && !own->second.empty()) {
      auto r = std::move(own->second.back());
      own->second.pop_back();
      return r;
    }
    for (auto& [id, queue] : pool_) {
      if (queue.empty()) continue;
      auto r = std::move(queue.front());
      queue.erase(queue.begin());
      return r;
    }
  }
  // Reached after the pool lock is released, so a slow compile or clone does not hold up threads
  // that return their copies.
  const Regex& proto = Prototype();
  // Every copy shares the compiled code; only the match state is new.
  return std::make_unique<Regex>(proto.Clone());
}

void PreparedSearch::ReturnRegex(std::unique_ptr<Regex> regex) {
  if (!regex) return;
  std::lock_guard lock(pool_mutex_);
  pool_[std::this_thread::get_id()].push_back(std::move(regex));
}

std::shared_ptr<const SearchPlan> PreparedSearch::For(const TextEncoding& encoding) {
  auto cached = plan_.load(std::memory_order_acquire);
  if (cached && cached->CodePage() == encoding.CodePage()) return cached;
  // Two threads may both build a plan here; plans are immutable and
  // equivalent, so the later store winning is harmless.
  auto plan = std::make_shared<const SearchPlan>(*this, encoding);
  plan_.store(plan, std::memory_order_release);
  return plan;
}

}  // namespace tarnik::core
