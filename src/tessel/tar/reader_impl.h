// The reader's state, shared by the reader, the saver and resume.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>

#include "tessel/tar/tar.h"

namespace tessel::tar {

struct SparseEntry {
  int64_t offset = 0;
  int64_t num_bytes = 0;
};

// The current entry's data: stored bytes left, and for a sparse file the
// fragments still to come over the logical size.
struct DataReader {
  CurrType kind = kCurrNone;
  int64_t nb = 0;                // stored bytes left
  std::deque<SparseEntry> sp;    // sparse only
  int64_t pos = 0;               // logical bytes delivered (sparse only)
  int64_t total = 0;             // logical size (sparse only)
};

using PAXRecords = std::map<std::string, std::string>;

struct Reader::Rep {
  core::io::Reader* r = nullptr;
  int64_t pad = 0;
  DataReader curr;
  Block blk;
  // The kept outcome: the end of the archive, or an error, for good.
  bool ended = false;
  std::optional<core::Error> err;

  std::optional<Header> Next();
  size_t Read(core::io::ByteSpan buf);
  int64_t SkipHole();

  // Steps of Next; each throws on failure and returns false at the end of
  // the archive.
  bool SkipUnread();
  bool ReadHeader(Header* h);
  void HandleRegularFile(const Header& h);
  void HandleSparseFile(Header* h, const PAXRecords& pax);
  std::string ReadMetaData();
  size_t ReadData(core::io::ByteSpan buf);
  size_t ReadStored(core::io::ByteSpan buf);
  // Drops the fragments that are empty or already passed.
  void DropPassed();
};

// Meta-entry parsing, exposed for the reader and the tests.
PAXRecords ParsePAX(std::string_view data);
void MergePAX(Header* h, const PAXRecords& pax);
core::Time ParsePAXTime(std::string_view text);
// The sparse fragments checked against the logical size (ErrHeader).
void CheckSparseMap(const std::deque<SparseEntry>& sp, int64_t total);

}  // namespace tessel::tar
