#include "container/block_pipeline.h"

#include "container/format/tnkz_layout.h"
#include "container/format/zstd_block_compressor.h"
#include "runtime/scope_guard.h"

namespace tarnik::qor {

BlockPipeline::BlockPipeline(int32_t workers, size_t raw_capacity, size_t compressed_capacity, int32_t first_index,
                             int32_t level)
    : raw_(raw_capacity),
      compressed_(compressed_capacity),
      level_(level),
      workers_left_(workers < 1 ? 1 : workers),
      next_index_(first_index) {
  int32_t n = workers_left_.load();
  workers_.reserve(static_cast<size_t>(n));
  // Threads that did start must not outlive a pipeline that failed to start.
  ScopeGuard stop([this]() noexcept { Stop(); });
  for (int32_t i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
  stop.Dismiss();
}

BlockPipeline::~BlockPipeline() { Stop(); }

void BlockPipeline::Work() {
  try {
    ZstdBlockCompressor compressor(level_);
    // No token: failing the queues wakes a waiting worker at once.
    while (auto raw = raw_.Pop()) {
      const size_t n = static_cast<size_t>(raw->length);
      PooledBuffer out = BufferPool::Shared().Rent(static_cast<size_t>(tnkz::CompressedBound(static_cast<int64_t>(n))));
      size_t c = compressor.Wrap(raw->Bytes(), out.span());
      CompressedBlock block{std::move(raw->buffer), std::move(out), raw->index, raw->length, static_cast<int32_t>(c)};
      compressed_.Push(std::move(block));
    }
  } catch (...) {
    Fail(std::current_exception());
  }
  // The last worker to leave closes the compressed queue: every block is in.
  if (workers_left_.fetch_sub(1) == 1) compressed_.TryClose();
}

void BlockPipeline::Push(RawBlock block, const CancellationToken& token) { raw_.Push(std::move(block), token); }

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

std::optional<CompressedBlock> BlockPipeline::NextInOrder(const CancellationToken& token) {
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
