/*
 * Takes wounds off a queue to fail on, store or print them, and builds the sinks that feed such a
 * queue. The three Do loops share one shape: pull through Next, skip healthy markers, update both
 * counters, then act, so the counters include a wound whose handling throws. On the sending side a
 * sink either passes wounds straight on or holds one file wound back to merge with its followers.
 * A held wound leaves only on a later Send or on Close, so Close must come before the queue behind
 * is closed.
 */
#include "quarn/pwr/wounds.h"

#include <fcntl.h>

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "core/context.h"
#include "core/io/os_file.h"
#include "core/scope_exit.h"
#include "core/select.h"
#include "quarn/pwr/container_message.h"
#include "quarn/state/consumer.h"
#include "quarn/wire/write_context.h"
#include "webrig/progress/format.h"

namespace quarn::pwr {

namespace {

// The next wound, or nullopt when the queue is closed or ctx has ended.
std::optional<Wound> Next(const core::Context& ctx, const WoundChannel& wounds) {
  std::optional<Wound> w;
  // Select returns the position of the case that fired, so 1 means ctx ended; a closed queue
  // leaves w empty.
  if (core::Select(core::Recv(wounds, w), core::Recv(ctx.Done())) == 1) return std::nullopt;
  return w;
}

template <class T>
bool InRange(int64_t i, const std::vector<T>& list) {
  // The sign test comes first because the cast would turn a negative index into a huge one. With
  // three entries, 2 passes and 3 fails.
  return i >= 0 && uint64_t(i) < list.size();
}

}  // namespace

int64_t WoundSize(const Wound& w) { return w.End - w.Start; }

bool Healthy(const Wound& w) { return w.Kind == WoundKind::CLOSED_FILE; }

std::string PrettyString(const Wound& w, const tlc::Container& c) {
  using webrig::progress::FormatBytes;
  switch (w.Kind) {
    case WoundKind::FILE:
      // Leaving the switch by break leads to the out-of-range text at the bottom, so no list is
      // indexed unchecked.
      if (!InRange(w.Index, c.Files)) break;
      return fmt::format("~{} wound {} into {}", FormatBytes(WoundSize(w)), FormatBytes(w.Start),
                         c.Files[size_t(w.Index)].Path);
    case WoundKind::SYMLINK:
      if (!InRange(w.Index, c.Symlinks)) break;
      return fmt::format("symlink wound ({} should point to {})", c.Symlinks[size_t(w.Index)].Path,
                         c.Symlinks[size_t(w.Index)].Dest);
    case WoundKind::DIR:
      if (!InRange(w.Index, c.Dirs)) break;
      return fmt::format("directory wound ({} should exist)", c.Dirs[size_t(w.Index)].Path);
    default:
      return fmt::format("unknown wound ({})", int32_t(w.Kind));
  }
  return fmt::format("{} wound at index {} outside the container", wire::ToString(w.Kind), w.Index);
}

// Dereferences Container, so a payload built by hand needs a non-null one.
std::string ErrHasWound::Error() const { return PrettyString(Wound, *Container); }

core::Error NewErrHasWound(const Wound& w, const tlc::Container& container) {
  ErrHasWound payload{w, std::make_shared<const tlc::Container>(container)};
  // The text is made before the payload is moved from, and the payload's own container copy lets
  // the error outlive the caller's container.
  std::string text = payload.Error();
  return core::Error(std::move(text)).WithPayload(std::move(payload));
}

void WoundsGuardian::Do(const core::Context& ctx, const tlc::Container& container,
                        WoundChannel wounds) {
  while (auto w = Next(ctx, wounds)) {
    if (Healthy(*w)) continue;
    has_wounds_ = true;
    total_corrupted_ += WoundSize(*w);
    throw NewErrHasWound(*w, container);
  }
}

void WoundsWriter::Do(const core::Context& ctx, const tlc::Container& container,
                      WoundChannel wounds) {
  std::optional<core::io::OsFile> file;
  std::unique_ptr<wire::WriteContext> wc;
  // The file is closed on every way out; a close failure does not matter
  // next to what ended the loop.
  core::ScopeExit closer([&file] {
    if (file && file->IsOpen()) {
      try {
        file->Close();
      } catch (const core::Error&) {
        // Nothing to report next to what ended the loop.
      } catch (const std::exception&) {
        // Nothing may leave a destructor.
      }
    }
  });
  while (auto w = Next(ctx, wounds)) {
    if (Healthy(*w)) continue;
    has_wounds_ = true;
    total_corrupted_ += WoundSize(*w);
    // An empty file marks the first real wound, so the preamble is written once, in the order
    // magic, header, container.
    if (!file) {
      file = core::io::OpenFile(WoundsPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
      wc = std::make_unique<wire::WriteContext>(*file);
      wc->WriteMagic(wire::kWoundsMagic);
      wc->WriteMessage(wire::WoundsHeader{});
      tlc::Container copy = container;
      wc->WriteMessage(ContainerMessage(copy));
    }
    wc->WriteMessage(*w);
  }
}

void WoundsPrinter::Do(const core::Context& ctx, const tlc::Container& container,
                       WoundChannel wounds) {
  // Checked before the first Next, so no wound is taken from the queue when this throws.
  if (Consumer == nullptr) throw core::New("Missing Consumer in WoundsPrinter");
  while (auto w = Next(ctx, wounds)) {
    if (Healthy(*w)) continue;
    total_corrupted_ += WoundSize(*w);
    has_wounds_ = true;
    Consumer->Debug(PrettyString(*w, container));
  }
}

namespace {

class Direct final : public WoundSink {
 public:
  explicit Direct(WoundChannel out) : out_(std::move(out)) {}
  void Send(Wound w) override { out_.Send(std::move(w)); }
  void Close() override {}

 private:
  WoundChannel out_;
};

// Holds at most one FILE wound. With a limit of 100, wounds 0-40, 40-80 and 80-120 grow it to
// 0-80, then to 0-120, which is sent at once.
class Aggregator final : public WoundSink {
 public:
  Aggregator(WoundChannel out, int64_t limit) : out_(std::move(out)), limit_(limit) {}

  void Send(Wound w) override {
    if (w.Kind != WoundKind::FILE) {
      // Flushing first keeps the wounds in arrival order.
      Flush();
      out_.Send(std::move(w));
      return;
    }
    if (!pending_) {
      pending_ = std::move(w);
      return;
    }
    // The second test matters when the pending wound has a negative size: after 10-4, a wound
    // starting at 6 passes the first test but must not merge.
    if (w.Start >= pending_->End && w.Start >= pending_->Start) {
      // Only End moves, so the merged wound keeps the Index and Start of the first.
      pending_->End = w.End;
      if (pending_->End - pending_->Start >= limit_) Flush();
      return;
    }
    Flush();
    pending_ = std::move(w);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    Flush();
  }

 private:
  void Flush() {
    if (!pending_) return;
    Wound p = std::move(*pending_);
    // Cleared before sending, so a Send that throws cannot lead to the same wound being sent
    // twice.
    pending_.reset();
    out_.Send(std::move(p));
  }

  WoundChannel out_;
  int64_t limit_;
  std::optional<Wound> pending_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<WoundSink> ChannelSink(WoundChannel out) { return std::make_unique<Direct>(std::move(out)); }

std::unique_ptr<WoundSink> AggregateWounds(WoundChannel out, int64_t limit) {
  return std::make_unique<Aggregator>(std::move(out), limit);
}

}  // namespace quarn::pwr
