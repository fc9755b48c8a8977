/*
 * Sends the damage found while the output is being written through one queue to a wounds writer or
 * healer running on a second thread. Either end may close that queue: the applier's side once the
 * output is done, the consumer's side when it stops early. Finish then joins the thread and picks
 * which side's failure to report. Both threads can reach the progress bar, so a mutex and a flag
 * decide whose values are shown.
 */
#include "quarn/pwr/apply_wounds.h"

#include <cassert>
#include <exception>
#include <utility>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/scope_exit.h"
#include "quarn/pwr/heal.h"

namespace quarn::pwr {
namespace {

// Closes a channel once, whoever asks first.
template <class T>
void CloseOnce(const core::Channel<T>& ch) {
  try {
    ch.Close();
  } catch (const core::Error& e) {
    // Both ends close the queue, so the second one meets this error and must carry on; any other
    // error passes up.
    if (!core::Is(e, core::ErrCloseOfClosed())) throw;
  }
}

}  // namespace

Validation::Validation(const ApplyOptions& options, const tlc::Container& source, const std::string& folder,
                       wsync::WritablePool& out)
    : progress_(options.Consumer) {
  assert(options.Signature != nullptr);
  pool_.Pool = &out;
  pool_.Container = &source;
  pool_.Signature = options.Signature;
  if (!options.WoundsPath.empty() && !options.HealPath.empty()) {
    throw core::New("apply: HealPath and WoundsPath cannot be specified at the same time");
  }
  relay_.OnProgress = [this](double alpha) {
    std::lock_guard lock(progress_mutex_);
    if (relay_progress_) {
      if (progress_ != nullptr) progress_->Progress(alpha);
    } else {
      // Each value overwrites the last, so Finish starts the healing bar from the newest one.
      initial_healer_progress_ = alpha;
    }
  };
  if (!options.WoundsPath.empty()) {
    consumer_ = std::make_shared<WoundsWriter>(options.WoundsPath);
  } else if (!options.HealPath.empty()) {
    std::shared_ptr<Healer> healer = NewHealer(options.HealPath, folder);
    healer->SetConsumer(&relay_);
    std::shared_ptr<LockMap> locks = NewLockMap(source);
    healer->SetLockMap(locks);
    // The callback holds its own reference to the lock map, shared with the healer.
    pool_.OnClose = [locks](int64_t index) { locks->Release(index); };
    consumer_ = std::move(healer);
  }
  if (consumer_ == nullptr) return;
  wounds_.emplace(0);
  pool_.Wounds = wounds_;
  consuming_.Go([this, container = &options.Signature->Container, w = *wounds_] {
    // Writers blocked on a queue nobody reads any more must fail.
    core::ScopeExit close_wounds([&w] { CloseOnce(w); });
    consumer_->Do(core::Background(), *container, w);
  });
}

Validation::~Validation() {
  // An unwinding caller may skip Finish; the consumer's thread is joined right after this, and
  // would wait for wounds forever if the queue stayed open.
  if (!finished_) EndWounds();
}

void Validation::EndWounds() {
  finished_ = true;
  if (wounds_) CloseOnce(*wounds_);
}

std::exception_ptr Validation::Finish(std::exception_ptr failure) {
  EndWounds();
  if (consumer_ == nullptr) return failure;
  if (progress_ != nullptr) {
    progress_->PauseProgress();
    // Held across the whole switch, so no newer healer value can slip in before the held-back one
    // is drawn.
    std::lock_guard lock(progress_mutex_);
    progress_->Progress(initial_healer_progress_);
    progress_->ProgressLabel("Healing...");
    progress_->ResumeProgress();
    relay_progress_ = true;
  }
  try {
    consuming_.Wait();
  } catch (...) {
    bool stopped_writes = false;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const core::Error& e) {
        // A consumer that dies closes the queue, and the next wound sent then fails the write.
        // That is only the symptom: if healing ran out of disk space, the disk error is reported.
        stopped_writes = core::Is(e, core::ErrSendOnClosed());
      } catch (const std::exception&) {
        // Any other failure did not come from the closed wound queue.
      }
    }
    if (!failure || stopped_writes) failure = std::current_exception();
  }
  return failure;
}

}  // namespace quarn::pwr
