/*
 * Serves an OSM PBF file as one XML text that the caller pulls through ReadBlock. The constructor
 * reads the header blob and writes the XML prologue into current_. ReadBlock copies out of
 * current_, and when that is used up NextBlock waits for the oldest future in pending_ and makes
 * its text current. Fill keeps up to threads_ blobs with the RenderPool, whose workers may finish
 * in any order; the queue of futures restores file order. The epilogue follows the last block
 * once. The reading state has no lock, so one thread at a time may read; position and counters are
 * atomics.
 */
#include "documents/osm/pbf_text_source.h"

#include <cstdio>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "runtime/system_info.h"
#include "runtime/thread_start.h"
#include "runtime/ticks.h"

namespace tarnik::qor::pbf {

namespace {

constexpr std::string_view kPrologueHead = "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\" generator=\"zkq/";
constexpr std::string_view kEpilogue = "</osm>\n";

std::string FormatDouble(double v) {
  char buf[32];
  // Seventeen significant digits are enough to read back exactly the same double.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

std::string PbfHeaderInfo::ToString() const {
  std::string s = "PbfHeaderInfo { BoundingBox = ";
  if (BoundingBox) {
    s += "[";
    for (size_t i = 0; i < 4; ++i) s += (i ? ", " : "") + FormatDouble((*BoundingBox)[i]);
    s += "]";
  }
  s += ", Timestamp = " + Timestamp.value_or("") + ", WritingProgram = " + WritingProgram.value_or("") + " }";
  return s;
}

// A few long-lived render threads owned by the source. The reading thread
// waits on the futures of its own jobs only, so it never blocks a shared
// pool's worker.
class PbfTextSource::RenderPool {
 public:
  // Recycle keeps at most threads + 2 idle buffers and lets a surplus one be freed.
  explicit RenderPool(int threads) : free_limit_(static_cast<size_t>(threads) + 2) {
    for (int i = 0; i < threads; ++i) {
      std::optional<std::jthread> worker = TryStartThread([this](std::stop_token stop) { Work(stop); });
      // Fewer threads render fewer blocks at once; with none, Submit renders.
      if (!worker) break;
      workers_.push_back(std::move(*worker));
    }
  }
  ~RenderPool() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so a worker cannot test the flag, miss the notification and then
      // sleep forever.
      stopping_ = true;
      jobs_.clear();  // never started: their futures report a broken promise
    }
    ready_.notify_all();
    for (auto& w : workers_) w.request_stop();
    // jthreads join here; a block being rendered finishes first.
  }

  std::future<Rendered> Submit(std::vector<uint8_t> blob) {
    // std::function needs a copyable callable and packaged_task can only be moved, hence the
    // shared_ptr. An exception from Inflate or Render is stored in the future and reaches whoever
    // calls get.
    auto job = std::make_shared<std::packaged_task<Rendered()>>([this, blob = std::move(blob)] {
      // Buffers are reused: fresh megabytes on every block would make the
      // threads queue on the kernel's page faults instead of rendering.
      thread_local std::vector<uint8_t> block;
      PbfBlobReader::Inflate(blob, block);
      PbfXmlBuffer buffer = TakeBuffer();
      // A recycled buffer still has the length of its old text. Clear resets that and keeps the
      // capacity.
      buffer.Clear();
      PbfCounts counts = PbfBlockRenderer::Render(block, buffer);
      return Rendered{std::move(buffer), counts};
    });
    std::future<Rendered> result = job->get_future();
    // workers_ changes only in the constructor, so it is read here without the lock. The job runs
    // on the caller's thread and the future is ready on return.
    if (workers_.empty()) {
      (*job)();
      return result;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([job] { (*job)(); });
    }
    ready_.notify_one();
    return result;
  }

  // A rendered block's buffer, back for reuse once its text was delivered.
  void Recycle(PbfXmlBuffer buffer) {
    std::lock_guard lock(mutex_);
    if (free_.size() < free_limit_) free_.push_back(std::move(buffer));
  }

 private:
  void Work(std::stop_token stop) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Stopping wins over queued jobs.
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock: the job calls TakeBuffer, which takes the same non-recursive mutex,
      // and other workers must be able to fetch jobs meanwhile.
      job();
    }
  }

  PbfXmlBuffer TakeBuffer() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return PbfXmlBuffer(1 << 20);
    PbfXmlBuffer buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<PbfXmlBuffer> free_;
  size_t free_limit_;
  bool stopping_ = false;
  // Declared last so that it is destroyed first: the threads join while the mutex, the condition
  // variable and the queues they use still exist.
  std::vector<std::jthread> workers_;
};

PbfTextSource::PbfTextSource(const std::string& path, const std::string& version_text, int threads) {
  reader_ = std::make_unique<PbfBlobReader>(path);
  length_ = reader_->Length();
  threads_ = threads > 0 ? threads : std::clamp(ProcessorCount(), 1, 8);
  source_ = SidecarSource::FromFile("pbf", path);
  header_ = ReadHeader(*reader_);
  position_.store(reader_->Position(), std::memory_order_relaxed);
  current_.Write(kPrologueHead);
  current_.WriteEscaped(version_text);
  current_.Write(std::string_view("\">\n"));
}

PbfTextSource::~PbfTextSource() { Dispose(); }

void PbfTextSource::Dispose() {
  // Dropping the futures does not wait for their jobs, but resetting the pool does: it joins the
  // workers, so a block in progress is finished first.
  if (reader_) reader_->Dispose();
  pending_.clear();
  pool_.reset();
}

PbfCounts PbfTextSource::Counts() const {
  // Three separate loads: another thread reading while NextBlock adds a block may see its nodes
  // but not yet its ways.
  return {nodes_.load(std::memory_order_relaxed), ways_.load(std::memory_order_relaxed),
          relations_.load(std::memory_order_relaxed)};
}

int32_t PbfTextSource::ReadBlock(std::span<std::byte> destination) {
  // After a failure the blocks behind the failed one must not be delivered
  // as if the text were whole: every later read raises the same failure.
  if (failure_) std::rethrow_exception(failure_);
  try {
    return Deliver(destination);
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
}

int32_t PbfTextSource::Deliver(std::span<std::byte> destination) {
  size_t done = 0;
  while (done < destination.size()) {
    // A block that rendered to no text passes through here again at once, so a short result means
    // the end of the text and not an empty block.
    if (current_pos_ == current_.Length()) {
      if (!NextBlock()) break;
      continue;
    }
    size_t n = std::min(destination.size() - done, current_.Length() - current_pos_);
    std::memcpy(destination.data() + done, current_.Data() + current_pos_, n);
    current_pos_ += n;
    done += n;
  }
  return static_cast<int32_t>(done);
}

void PbfTextSource::Fill() {
  int kind = 0;
  // The limit on pending_ also bounds memory, as no more than threads_ blocks wait ahead of the
  // current one.
  while (!end_of_file_ && static_cast<int>(pending_.size()) < threads_) {
    std::vector<uint8_t> blob;
    if (!reader_->Read(kind, blob)) {
      end_of_file_ = true;
      break;
    }
    position_.store(reader_->Position(), std::memory_order_relaxed);
    // Blobs of other kinds, a later OSMHeader included, give no text but still advance the
    // position.
    if (kind != PbfBlobReader::kData) continue;
    // Created at the first data blob, so a file with only a header starts no threads.
    if (!pool_) pool_ = std::make_unique<RenderPool>(threads_);
    pending_.push_back(pool_->Submit(std::move(blob)));
  }
}

bool PbfTextSource::NextBlock() {
  Fill();
  if (!pending_.empty()) {
    std::future<Rendered> next = std::move(pending_.front());
    pending_.pop_front();
    Rendered rendered = next.get();  // a rendering error is raised here, in file order
    // Added when a block becomes current, not when a worker finishes it, so the counts follow file
    // order.
    nodes_.fetch_add(rendered.counts.Nodes, std::memory_order_relaxed);
    ways_.fetch_add(rendered.counts.Ways, std::memory_order_relaxed);
    relations_.fetch_add(rendered.counts.Relations, std::memory_order_relaxed);
    // A pending future can only come from Submit, so pool_ exists here. The moved-from current_
    // has to be replaced before anything reads it.
    pool_->Recycle(std::move(current_));
    current_ = std::move(rendered.text);
    current_pos_ = 0;
    // Refills the slot just freed, so the workers go on while the caller consumes this block.
    Fill();
    return true;
  }
  // Fill leaves pending_ empty only when the reader has no more blobs, because threads_ is at
  // least 1.
  if (!epilogue_delivered_) {
    epilogue_delivered_ = true;
    current_.Clear();
    current_.Write(kEpilogue);
    current_pos_ = 0;
    return true;
  }
  return false;
}

std::optional<nlohmann::ordered_json> PbfTextSource::ExtraMetadata() const {
  nlohmann::ordered_json meta;
  meta["version"] = "0.6";
  // The counts cover the whole file only once the text has been read to its end.
  PbfCounts c = Counts();
  meta["counts"] = {{"nodes", c.Nodes}, {"ways", c.Ways}, {"relations", c.Relations}};
  if (header_.BoundingBox) {
    meta["bbox"] = nlohmann::ordered_json::array();
    for (double v : *header_.BoundingBox) meta["bbox"].push_back(v);
  }
  if (header_.Timestamp) meta["timestamp"] = *header_.Timestamp;
  if (header_.WritingProgram) meta["writingProgram"] = *header_.WritingProgram;
  return meta;
}

void PbfTextSource::VerifyComplete(int64_t, uint32_t, const SuffixCrc&) {
  // Works from the counters alone, so it belongs after the last ReadBlock; before any block is
  // handed over it would throw for every file.
  PbfCounts c = Counts();
  if (c.Nodes + c.Ways + c.Relations == 0) throw InvalidDataError("pbf: no elements were found");
}

void PbfTextSource::RequireFeature(std::string_view name) {
  if (name == "OsmSchema-V0.6" || name == "DenseNodes" || name == "Sort.Type_then_ID") return;
  throw UnsupportedError("pbf: this file needs a feature we do not handle: " + std::string(name));
}

std::array<double, 4> PbfTextSource::ReadBoundingBox(std::span<const uint8_t> bytes) {
  int64_t left = 0, right = 0, top = 0, bottom = 0;
  ProtoReader r(bytes);
  while (r.HasMore()) {
    uint64_t key = r.Varint();
    switch (key >> 3) {
      case 1: left = r.Zigzag(); break;
      case 2: right = r.Zigzag(); break;
      case 3: top = r.Zigzag(); break;
      case 4: bottom = r.Zigzag(); break;
      default: r.Skip(static_cast<uint32_t>(key & 7)); break;
    }
  }
  constexpr double kNano = 1e9;
  // The message has left, right, top, bottom, while the result is left, bottom, right, top. A left
  // of -500000000 gives -0.5; an edge that is absent stays 0.
  return {left / kNano, bottom / kNano, right / kNano, top / kNano};
}

PbfHeaderInfo PbfTextSource::ReadHeader(PbfBlobReader& reader) {
  int kind = 0;
  std::vector<uint8_t> blob;
  if (!reader.Read(kind, blob) || kind != PbfBlobReader::kHeader)
    throw InvalidDataError("pbf: the file does not start with an OSMHeader block");
  std::vector<uint8_t> block = PbfBlobReader::Inflate(blob);
  PbfHeaderInfo info;
  ProtoReader r(block);
  while (r.HasMore()) {
    // The low three bits are the wire type and the rest is the field number: key 130 is field 16
    // with wire type 2.
    uint64_t key = r.Varint();
    switch (key >> 3) {
      case 1: info.BoundingBox = ReadBoundingBox(r.Bytes()); break;
      case 4: RequireFeature(r.String()); break;
      case 16: info.WritingProgram = r.String(); break;
      case 32: {
        // A plain varint, not zigzag: a time before 1970 arrives as a 64-bit two's complement
        // value.
        int64_t seconds = static_cast<int64_t>(r.Varint());
        // 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
        if (seconds < -62'135'596'800LL || seconds > 253'402'300'799LL)
          throw ArgumentOutOfRangeError("seconds", "pbf: the replication timestamp lies outside the years 1 to 9999");
        info.Timestamp = SidecarSource::Iso(kUnixEpochTicks + seconds * kTicksPerSecond);
        break;
      }
      default: r.Skip(static_cast<uint32_t>(key & 7)); break;
    }
  }
  return info;
}

}  // namespace tarnik::qor::pbf
