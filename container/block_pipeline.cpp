#include "container/block_pipeline.h"

#include "container/format/tnkz_layout.h"
#include "container/format/zstd_block_compressor.h"
#include "runtime/scope_guard.h"
#include "runtime/thread_start.h"

namespace tarnik::qor {

BlockPipeline::BlockPipeline(int32_t workers, size_t raw_capacity, size_t compressed_capacity, int32_t first_index,
                             int32_t level)
    : raw_(raw_capacity),
      compressed_(compressed_capacity),
      level_(level),
      workers_left_(0),
      next_index_(first_index) {
  const int32_t n = workers < 1 ? 1 : workers;
  workers_.reserve(static_cast<size_t>(n));
  // Threads that did start must not outlive a pipeline that failed to start.
  ScopeGuard stop([this]() noexcept { Stop(); });
  for (int32_t i = 0; i < n; ++i) {
    // Counted before it runs: the last worker to leave closes the queue.
    workers_left_.fetch_add(1);
    std::optional<std::jthread> worker = TryStartThread([this] { Work(); });
    if (!worker) {
      // Fewer workers compress fewer blocks at once; with none at all, the
      // consumer compresses.
      workers_left_.fetch_sub(1);
      break;
    }
    workers_.push_back(std::move(*worker));
  }
  if (workers_.empty()) own_compressor_ = std::make_unique<ZstdBlockCompressor>(level_);
  stop.Dismiss();
}

BlockPipeline::~BlockPipeline() { Stop(); }

CompressedBlock BlockPipeline::Compress(ZstdBlockCompressor& compressor, RawBlock raw) {
  const size_t n = static_cast<size_t>(raw.length);
  PooledBuffer out = BufferPool::Shared().Rent(static_cast<size_t>(tnkz::CompressedBound(static_cast<int64_t>(n))));
  const size_t c = compressor.Wrap(raw.Bytes(), out.span());
  return CompressedBlock{std::move(raw.buffer), std::move(out), raw.index, raw.length, static_cast<int32_t>(c)};
}

void BlockPipeline::Work() {
  try {
    ZstdBlockCompressor compressor(level_);
    // No token: failing the queues wakes a waiting worker at once.
    while (auto raw = raw_.Pop()) compressed_.Push(Compress(compressor, std::move(*raw)));
  } catch (...) {
    Fail(std::current_exception());
  }
  // The last worker to leave closes the compressed queue: every block is in.
  if (workers_left_.fetch_sub(1) == 1) compressed_.TryClose();
}

void BlockPipeline::Push(RawBlock block, const CancellationToken& token) {
  raw_.Push(std::move(block), token);
  if (consume_here_ == nullptr) return;
  // Produced on the consumer's thread: the block just pushed is the next in
  // order, and it goes on before the next one is read.
  std::optional<CompressedBlock> next = NextInOrder(*consume_token_);
  if (next) (*consume_here_)(*next);
}

void BlockPipeline::CompleteInput() { raw_.Close(); }

void BlockPipeline::StartProducer(std::function<void(BlockPipeline&)> body) {
  if (producer_.joinable()) throw InvalidOperationError("the pipeline has a producer already");
  producer_ = std::jthread([this, body = std::move(body)] {
    try {
      body(*this);
      raw_.TryClose();
    } catch (...) {
      Fail(std::current_exception());
    }
  });
}

void BlockPipeline::Run(std::function<void(BlockPipeline&)> produce,
                        const std::function<void(CompressedBlock&)>& consume, const CancellationToken& token) {
  std::function<void(BlockPipeline&)> here = produce;
  try {
    StartProducer(std::move(produce));
  } catch (const std::system_error& e) {
    if (!IsThreadRefusal(e)) throw;
    consume_here_ = &consume;
    consume_token_ = &token;
    ScopeGuard done([this]() noexcept {
      consume_here_ = nullptr;
      consume_token_ = nullptr;
    });
    here(*this);
    CompleteInput();
    // Workers may hold no block any more; this only sees the end.
    while (auto block = NextInOrder(token)) consume(*block);
    Join();
    return;
  }
  while (auto block = NextInOrder(token)) consume(*block);
  Join();
}

std::optional<CompressedBlock> BlockPipeline::NextInOrder(const CancellationToken& token) {
  if (own_compressor_) {
    // Raw blocks come in index order: each is the next one.
    std::optional<RawBlock> raw = raw_.Pop(token);
    if (!raw) return std::nullopt;
    ++next_index_;
    return Compress(*own_compressor_, std::move(*raw));
  }
  while (true) {
    auto it = pending_.find(next_index_);
    if (it != pending_.end()) {
      CompressedBlock block = std::move(it->second);
      pending_.erase(it);
      ++next_index_;
      return block;
    }
    std::optional<CompressedBlock> block = compressed_.Pop(token);
    if (!block) {
      if (!pending_.empty()) {
        throw InvalidOperationError("block pipeline: block " + std::to_string(next_index_) + " never arrived");
      }
      return std::nullopt;
    }
    int32_t index = block->index;
    pending_.emplace(index, std::move(*block));
  }
}

void BlockPipeline::Fail(std::exception_ptr failure) {
  raw_.Fail(failure);
  compressed_.Fail(failure);
}

void BlockPipeline::Join() {
  if (producer_.joinable()) producer_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

void BlockPipeline::Stop() {
  stop_.Cancel();
  // Failing an ended queue changes nothing for its consumer, which has seen
  // the end already; a running stage wakes up and leaves.
  Fail(std::make_exception_ptr(CancelledError()));
  Join();
}

}  // namespace tarnik::qor
