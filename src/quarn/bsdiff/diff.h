// The bsdiff differ: turns one old byte stream into one new byte stream as
// a series of Control messages. The old data is sorted as partitions on one
// thread each; the new data is cut into 128 KiB blocks that worker threads
// scan independently; the controls are written in new-data order on the
// calling thread, uncompressed (the caller's message stream compresses).
//
// Thread safety: a DiffContext serves one Do at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/io/io.h"
#include "core/time.h"
#include "quarn/bsdiff/psa.h"
#include "quarn/wire/messages.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace quarn::bsdiff {

// Added to by every call of Do.
struct DiffStats {
  core::Duration TimeSpentSorting{};   // summed over calls
  core::Duration TimeSpentScanning{};  // summed over successful calls
  int64_t BiggestAdd = 0;              // longest add data written, over calls
};

// Called with every control, always the same record; it must encode or copy
// the record before it returns. An exception stops Do.
using WriteMessageFunc = std::function<void(const wire::Message& msg)>;

// One step of a block's scan, in absolute positions.
struct Match {
  int64_t addOldStart = 0;
  int64_t addNewStart = 0;
  int64_t addLength = 0;
  int64_t copyEnd = 0;
  bool eoc = false;  // end of one block's matches; the other fields are 0
};

class DiffContext {
 public:
  // Unused by the differ (sorting takes one thread per partition); callers
  // set it from their option.
  int SuffixSortConcurrency = 0;
  // Partitions of the old data; 0 means 1.
  int Partitions = 0;
  // Print memory figures to standard error at five points of Do.
  bool MeasureMem = false;
  // Statistics to add to; not owned; may be null.
  DiffStats* Stats = nullptr;
  // Bytes Do may hold for the inputs and the suffix array; 0 derives it
  // from the memory available to the process when Do starts.
  int64_t MemoryLimit = 0;

  // Reads old and new to their end, then writes the whole series through
  // write_message: one control per match, then one with only `eof` set.
  // `consumer` may be null; it gets progress labels and fractions.
  //
  // Failures: a read error passes up unchanged before anything is written;
  // inputs that would need more memory than the limit fail with "bsdiff:
  // ... exceeds the memory limit ..." before the memory is taken; an
  // exception of write_message ends Do with that error, no later call is
  // made, and every thread of the call has ended when Do returns (the
  // controls written so far are an incomplete series to discard).
  void Do(core::io::Reader& old_reader, core::io::Reader& new_reader, const WriteMessageFunc& write_message,
          const state::Consumer* consumer);

 private:
  // A growing byte buffer whose unused capacity stays untouched (so it
  // costs address space, not resident memory).
  struct RawBuffer {
    struct Free {
      void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, Free> data;
    size_t size = 0;
    size_t cap = 0;
  };
  static void ReadAllLimited(core::io::Reader& r, RawBuffer& buf, int64_t limit, const char* what);

  RawBuffer obuf_;  // the whole old data
  RawBuffer nbuf_;  // the whole new data
  SuffixStorage I_;            // suffix-array storage, one entry per old byte
  wire::Control ctrl_;         // the record handed to write_message; its Add is the Add buffer
};

// The memory available to this process now: the smaller of MemAvailable
// and the headroom of its cgroup, in bytes; a large value when neither can
// be read.
int64_t AvailableMemory();

}  // namespace quarn::bsdiff
