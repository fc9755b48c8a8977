/*
 * Turns a resumable byte source into a checked magic number followed by length-prefixed messages,
 * counting the bytes it takes so that its position can be saved and restored. Callers resume
 * first, then expect the magic, then read messages one after another. Between messages they may
 * ask for a checkpoint; the source delivers it through a callback, and it waits in a small shared
 * state until it is popped together with the reader's own offset. On resume the source may come
 * back earlier than that offset, and the bytes between are read and dropped.
 */
#include "quarn/wire/read_context.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "core/io/le.h"
#include "core/record/describe.h"

namespace quarn::wire {

VESTORIA_RECORD(MessageReaderCheckpoint) {
  FIELD(Offset);
  FIELD(SourceCheckpoint);
}

namespace {

constexpr size_t kInitialBuffer = 32768;

// The same text and root cause, with a stack from here when it had none.
}  // namespace

const core::Error& ErrFormat() {
  static const core::Error e = core::Sentinel("wrong magic (invalid input file)");
  return e;
}

// WantSave moves 0 to 1, the source's callback sets 2, and PopCheckpoint or Resume goes back to 0.
// The checkpoint is filled in on entering state 2.
struct ReadContext::SaveState {
  int state = 0;  // 0 idle, 1 asked, 2 received
  std::shared_ptr<keplin::SourceCheckpoint> checkpoint;
};

ReadContext::ReadContext(keplin::Source& source)
    : source_(&source), buf_(new char[kInitialBuffer]), cap_(kInitialBuffer) {
  MeasureCarrier(source);
  Install();
}

ReadContext::ReadContext(std::vector<std::unique_ptr<keplin::Source>> chain)
    : chain_(std::move(chain)), source_(chain_.back().get()), buf_(new char[kInitialBuffer]),
      cap_(kInitialBuffer) {
  assert(!chain_.empty());
  for (const auto& s : chain_) {
    MeasureCarrier(*s);
    // A source that is not seekable, or cannot tell its size, leaves -1, so the search goes on to
    // the next one in the chain.
    if (carried_ >= 0) break;
  }
  Install();
}

void ReadContext::MeasureCarrier(keplin::Source& s) {
  if (const auto* ss = dynamic_cast<const keplin::SeekSource*>(&s)) {
    try {
      carried_ = ss->Size();
    } catch (const core::Error&) {
      carried_ = -1;  // a source that cannot tell bounds nothing
    }
  }
}

// A vector promises no order for destroying its elements, and a later source may still use an
// earlier one while it is torn down.
ReadContext::~ReadContext() {
  while (!chain_.empty()) chain_.pop_back();
}

void ReadContext::Install() {
  save_ = std::make_shared<SaveState>();
  // The callback holds only a weak reference, so a source that outlives the context finds the
  // state gone and drops the checkpoint.
  std::weak_ptr<SaveState> weak = save_;
  source_->SetSourceSaveConsumer(std::make_shared<keplin::CallbackSourceSaveConsumer>(
      [weak](std::shared_ptr<keplin::SourceCheckpoint> c) {
        auto s = weak.lock();
        if (!s) return;
        keplin::Debugf("wire.ReadContext: Source gave us a checkpoint!");
        s->checkpoint = std::move(c);
        s->state = 2;
      }));
}

size_t ReadContext::CountedRead(char* dst, size_t n) {
  size_t got = source_->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(dst), n));
  offset_ += static_cast<int64_t>(got);
  return got;
}

std::optional<std::byte> ReadContext::CountedReadByte() {
  auto b = source_->ReadByte();
  if (b) offset_ += 1;
  return b;
}

void ReadContext::ExpectMagic(int32_t magic) {
  try {
    char b[4];
    size_t got = 0;
    while (got < 4) {
      size_t n = CountedRead(b + got, 4 - got);
      if (n == 0) throw got == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF();
      got += n;
    }
    uint32_t u = core::io::Le32(b);
    if (static_cast<int32_t>(u) != magic) throw ErrFormat();
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }
}

// Seven bits per byte, lowest group first: 81 10 gives 1 | 0x10 << 7 = 2049. The tenth byte lands
// at shift 63, so it may only be 0 or 1, without a continuation bit.
uint64_t ReadContext::ReadUvarint() {
  uint64_t x = 0;
  unsigned shift = 0;
  for (int i = 0; i < 10; i++) {
    auto b = CountedReadByte();
    if (!b) throw core::ErrEOF();
    auto v = static_cast<uint8_t>(*b);
    if (v < 0x80) {
      if (i == 9 && v > 1) break;
      return x | uint64_t{v} << shift;
    }
    if (i == 9) break;
    x |= uint64_t{v & 0x7fu} << shift;
    shift += 7;
  }
  throw core::New("binary: varint overflows a 64-bit integer");
}

void ReadContext::ReadMessage(Message& msg) {
  keplin::Debugf("wire.ReadContext: Reading message at {}", offset_);
  try {
    uint64_t len = ReadUvarint();
    if (len > kMaxFrameSize) {
      throw core::Errorf("wire: frame of {} bytes at offset {} is over the {} MiB limit (corrupt input?)",
                         len, offset_, kMaxFrameSize >> 20);
    }
    // The buffer ends at the next power of two at or above len, but grows
    // only as bytes arrive, so a lying prefix costs no more than the input.
    const size_t target = std::bit_ceil(static_cast<size_t>(len));
    size_t got = 0;
    while (got < len) {
      // Growth waits until the present buffer is full. For a 70000-byte frame 32768 becomes 65536,
      // then 131072, and the bytes already read are copied each time.
      if (cap_ < len && got == cap_) {
        size_t next = std::min(target, std::max(cap_ * 2, kInitialBuffer));
        std::unique_ptr<char[]> grown(new char[next]);
        std::memcpy(grown.get(), buf_.get(), got);
        buf_ = std::move(grown);
        cap_ = next;
      }
      // Never asks past the frame's end, so after a complete read offset_ stands at the next
      // frame's prefix, which PopCheckpoint relies on.
      size_t want = std::min<size_t>(len, cap_) - got;
      size_t n = CountedRead(buf_.get() + got, want);
      if (n == 0) throw got == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF();
      got += n;
    }
    if (cap_ < target) {
      // Frames that fit the old buffer never reach the loop's growth.
      std::unique_ptr<char[]> grown(new char[target]);
      std::memcpy(grown.get(), buf_.get(), got);
      buf_ = std::move(grown);
      cap_ = target;
    }
    msg.Reset();
    msg.Decode(std::string_view(buf_.get(), len));
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }
}

void ReadContext::WantSave() {
  if (save_->state != 0) return;
  keplin::Debugf("wire.ReadContext: Asked source for checkpoint");
  // Set before the call: if the source delivered during WantSave, assigning 1 afterwards would
  // overwrite state 2 and lose the checkpoint.
  save_->state = 1;
  source_->WantSave();
}

std::shared_ptr<MessageReaderCheckpoint> ReadContext::PopCheckpoint() {
  if (save_->state != 2) return nullptr;
  auto c = std::make_shared<MessageReaderCheckpoint>();
  c->Offset = offset_;
  c->SourceCheckpoint = std::move(save_->checkpoint);
  save_->checkpoint.reset();
  save_->state = 0;
  keplin::Debugf("wire.ReadContext: Popping MessageReaderCheckpoint! offset = {}", offset_);
  return c;
}

void ReadContext::Resume(std::shared_ptr<MessageReaderCheckpoint> checkpoint) {
  save_->state = 0;
  save_->checkpoint.reset();
  keplin::Debugf("ReadContext: asked to resume (checkpoint is nil? {})", checkpoint == nullptr);
  if (checkpoint == nullptr) {
    int64_t pos = 0;
    try {
      pos = source_->Resume(nullptr);
    } catch (const core::Error& e) {
      throw core::WithStack(e);
    }
    if (pos != 0) throw core::Errorf("ReadContext: expected source to resume at 0 but got {}", pos);
    offset_ = 0;
    return;
  }
  if (checkpoint->SourceCheckpoint == nullptr) {
    throw core::New("wire.ReadContext: missing sourceCheckpoint");
  }
  int64_t n = 0;
  try {
    n = source_->Resume(checkpoint->SourceCheckpoint);
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }
  // With Offset 1000 and a source back at 900, d is 100 and that many bytes are dropped. A
  // negative d would need a step backwards, which reading on cannot give.
  int64_t d = checkpoint->Offset - n;
  if (d < 0) {
    throw core::Errorf(
        "wire.ReadContext: source ({}) resumed after our offset ({}), can't recover from that", n,
        checkpoint->Offset);
  }
  if (d > 0) {
    keplin::Debugf("wire.ReadContext: Discarding {} to align source ({}) with our offset ({})", d,
                   n, checkpoint->Offset);
    try {
      keplin::DiscardByRead(*source_, d);
    } catch (const core::Error& e) {
      throw core::WithStack(e);
    }
    keplin::Debugf("wire.ReadContext: Discarded {} successfully!", d);
  }
  // The discard bypasses CountedRead, so the count is set here, once the source is aligned; a
  // throw before this leaves the old value.
  offset_ = checkpoint->Offset;
}

std::unique_ptr<ReadContext> NewReadContext(keplin::Source& source) {
  return std::make_unique<ReadContext>(source);
}

void RegisterTypes() {
  if (core::record::FindVariant("wire.MessageReaderCheckpoint") == nullptr) {
    core::record::RegisterVariant<MessageReaderCheckpoint>("wire.MessageReaderCheckpoint");
  }
}

}  // namespace quarn::wire
