// The driver of the disk-image tool: one command per verb, run as an
// outside program without a shell, its property-list output (XML, binary or
// text form) decoded into described records by their declared key names.
//
// The program is the stand-in "hdiutil" beside the running executable when
// there is one, else "hdiutil" from the search path.
//
// Thread safety: a Host may be shared (it holds only the consumer and the
// dump callback, set before use); a builder serves one command on one
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record/record.h"
#include "core/record/value.h"
#include "quarn/state/consumer.h"

namespace plover::hdiutil {

// A text-keyed map of property-list values (what a dump receives).
using Any = core::record::Value;
// A debugging callback: raw output text (Run) or the decoded map (RunAndDecode).
using DumpFunc = std::function<void(const std::vector<Any>& values)>;

// What a failed run carries: the tool's whole standard error.
struct ToolStderr {
  std::string Text;
};

class CommandBuilder {
 public:
  virtual ~CommandBuilder() = default;
  // Runs the command. Throws, with the stack: "hdiutil <verb>: <cause>"
  // when the program cannot be started or exits non-zero ("exit status 1",
  // or "<reason> (exit status 1)" where the reason is the last line of the
  // tool's standard error, its "hdiutil: <verb> failed - " dropped; the
  // whole standard error travels as a ToolStderr payload).
  virtual void Run() = 0;
  // Runs the command and fills `target` from its output, matching
  // dictionary keys to the record's JSON names. Throws what Run throws, or
  // "decoding hdiutil <verb> output: ..." for output of another shape.
  virtual void RunAndDecode(const core::record::RecordDesc& desc, void* target) = 0;
  template <core::record::Described T>
  void RunAndDecode(T* target) {
    RunAndDecode(core::record::Describe<T>(), target);
  }
  // Replaces the argument list (a second call does not add to the first).
  virtual CommandBuilder& WithArgs(std::vector<std::string> args) = 0;
  // The text written to standard input; empty means an empty input.
  virtual CommandBuilder& WithInput(std::string input) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::unique_ptr<CommandBuilder> Command(std::string verb) = 0;
  // None by default: nothing is dumped.
  virtual void SetDump(DumpFunc dump) = 0;
};

// A host logging through `consumer` (null: nothing is logged).
std::shared_ptr<Host> NewHost(std::shared_ptr<const quarn::state::Consumer> consumer);

// The property list in `bytes` as a generic value: dictionaries become
// objects, arrays arrays, data base64 text, dates RFC 3339 text. Throws
// "not a property list" when the bytes do not parse.
Any DecodePlist(std::string_view bytes);

}  // namespace plover::hdiutil
