// The validation of one application (private to the applier): a
// ValidatingPool in front of the output and, with a wounds file or a heal
// spec, their consumer on a thread of its own.
//
// Thread safety: built, used and finished on the applier's thread.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error_group.h"
#include "quarn/pwr/apply.h"
#include "quarn/pwr/validating_pool.h"
#include "quarn/pwr/wounds.h"

namespace quarn::pwr {

class Validation {
 public:
  // Checks what is written to `out` (borrowed) against options.Signature
  // (REQUIRES: set). With options.WoundsPath the wounds go to that file;
  // with options.HealPath they are healed in `folder`, each file once it is
  // closed. Throws "apply: HealPath and WoundsPath cannot be specified at
  // the same time" and the healer's spec errors.
  Validation(const ApplyOptions& options, const tlc::Container& source, const std::string& folder,
             wsync::WritablePool& out);
  // Ends the wounds and waits for their consumer, when Finish did not.
  ~Validation();
  Validation(const Validation&) = delete;
  Validation& operator=(const Validation&) = delete;

  wsync::WritablePool& Pool() { return pool_; }
  // The wounds writer or healer, or null: then a damaged old file fails
  // the application at once.
  const std::shared_ptr<WoundsConsumer>& Consumer() const { return consumer_; }

  // Once the output is closed: ends the wounds, shows the healing on the
  // progress bar, waits for the consumer and returns the failure to report.
  // The consumer's own failure wins over none and over a write refused
  // because the consumer had stopped; otherwise `failure` stays.
  std::exception_ptr Finish(std::exception_ptr failure);

 private:
  void EndWounds();

  const state::Consumer* progress_;
  ValidatingPool pool_;
  std::shared_ptr<WoundsConsumer> consumer_;
  std::optional<WoundChannel> wounds_;

  // The healer's progress is held back until patching is done.
  std::mutex progress_mutex_;
  bool relay_progress_ = false;
  double initial_healer_progress_ = 0;
  state::Consumer relay_;

  // Last: joined first, while everything above is still there.
  core::ErrorGroup consuming_;
  bool finished_ = false;
};

}  // namespace quarn::pwr
