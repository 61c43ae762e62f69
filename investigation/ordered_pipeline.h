// Work cut into items that are made in order, processed in parallel and
// taken back in order, with a bounded number in flight: the shape of restore
// and of replace, which write their output strictly in input order.
#pragma once

#include <tbb/parallel_pipeline.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

namespace tarnik::qor::investigation {

// `produce()` gives the next item or none when there is no more; `work(item)`
// runs on the thread pool; `consume(item)` runs in item order on one thread
// at a time. A failure of `work` is raised when its item's turn comes, so the
// first failure in input order is the one seen; failures of `produce` and
// `consume` stop the run at once. Items still in flight are dropped.
template <class Item, class Produce, class Work, class Consume>
void RunInOrder(size_t live, Produce&& produce, Work&& work, Consume&& consume) {
  struct Slot {
    std::unique_ptr<Item> item;
    std::exception_ptr failure;
  };
  tbb::parallel_pipeline(
      live,
      tbb::make_filter<void, std::unique_ptr<Slot>>(tbb::filter_mode::serial_in_order,
                                                    [&](tbb::flow_control& fc) -> std::unique_ptr<Slot> {
                                                      std::unique_ptr<Item> item = produce();
                                                      if (!item) {
                                                        fc.stop();
                                                        return nullptr;
                                                      }
                                                      auto slot = std::make_unique<Slot>();
                                                      slot->item = std::move(item);
                                                      return slot;
                                                    }) &
          tbb::make_filter<std::unique_ptr<Slot>, std::unique_ptr<Slot>>(tbb::filter_mode::parallel,
                                                                         [&](std::unique_ptr<Slot> slot) {
                                                                           try {
                                                                             work(*slot->item);
                                                                           } catch (...) {
                                                                             slot->failure = std::current_exception();
                                                                           }
                                                                           return slot;
                                                                         }) &
          tbb::make_filter<std::unique_ptr<Slot>, void>(tbb::filter_mode::serial_in_order,
                                                        [&](std::unique_ptr<Slot> slot) {
                                                          if (slot->failure) std::rethrow_exception(slot->failure);
                                                          consume(*slot->item);
                                                        }));
}

}  // namespace tarnik::qor::investigation
