/*
 * Runs hdiutil verbs and turns their property list output into values the record decoder can read.
 * A host makes one builder per command; the builder collects arguments and input, and both of its
 * run methods go through the private run(), which turns a failed exit into an error. Run only
 * reports the raw output to the dump function, while RunAndDecode parses it with DecodePlist and
 * fills the caller's record.
 */
#include "plover/hdiutil/hdiutil.h"

#include <fmt/format.h>
#include <plist/plist.h>
#include <sys/wait.h>

#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/record/json.h"
#include "core/time.h"
#include "plover/hdiutil/run_impl.h"

namespace plover::hdiutil {
namespace {

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' where input ran out: the
// single byte 'M' (77) gives 19, 16 and two pads, "TQ==". With n = 0 the data is never read, so it
// may be null.
std::string Base64(const char* data, uint64_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (uint64_t i = 0; i < n; i += 3) {
    // Going through uint8_t keeps bytes from 0x80 up from being sign-extended into the upper bits
    // where char is signed.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (i + 1 < n) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    if (i + 2 < n) v |= uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Property lists nest far less deeply than this in practice.
constexpr int kMaxDepth = 64;

Any Convert(plist_t node, int depth) {
  // Limits the recursion, and so the stack, that a nested document can use. The root is depth 0,
  // so depth 64 still converts and 65 throws.
  if (depth > kMaxDepth) throw core::New("property list nests too deeply");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Any(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // libplist keeps negative integers in two's complement.
      return Any(int64_t(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Any(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      if (plist_get_node_type(node) == PLIST_KEY) {
        char* s = nullptr;
        // This getter allocates the string, so it is freed here; the pointer read for string
        // values below belongs to the node and must not be.
        plist_get_key_val(node, &s);
        std::string out(s != nullptr ? s : "");
        free(s);
        return Any(std::move(out));
      }
      // By pointer and length: the copying getter aborts the process on a
      // string holding a NUL byte, which a crafted image can carry.
      uint64_t len = 0;
      const char* s = plist_get_string_ptr(node, &len);
      return Any(std::string(s != nullptr ? s : "", s != nullptr ? len : 0));
    }
    case PLIST_DATA: {
      char* s = nullptr;
      uint64_t n = 0;
      plist_get_data_val(node, &s, &n);
      // Data becomes Base64 text, since the result has no byte type.
      std::string out = Base64(s, s != nullptr ? n : 0);
      free(s);
      return Any(std::move(out));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      constexpr int64_t kAppleEpoch = 978307200;  // 2001-01-01T00:00:00Z
      // Dates count from 2001, not 1970: a stored 86400 becomes Unix time 978393600, one day into
      // 2001. Microseconds are scaled to nanoseconds.
      return Any(core::Time::FromUnix(kAppleEpoch + sec, int64_t(usec) * 1000).Format3339Nano());
    }
    case PLIST_ARRAY: {
      core::record::Array a;
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) a.push_back(Convert(plist_array_get_item(node, i), depth + 1));
      return Any(std::move(a));
    }
    case PLIST_DICT: {
      core::record::Object o;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t v = nullptr;
        plist_dict_next_item(node, it, &key, &v);
        // A null value is the iterator's end mark.
        if (v == nullptr) {
          free(key);
          break;
        }
        std::string k(key != nullptr ? key : "");
        free(key);
        o.Set(k, Convert(v, depth + 1));
      }
      free(it);
      return Any(std::move(o));
    }
    // Node types without a counterpart become null instead of failing the whole document.
    default: return Any(nullptr);
  }
}

// What the tool said was wrong: the last line of its standard error
// without its own "hdiutil: <verb> failed - " prefix, control bytes
// escaped and the length bounded (the text is the tool's, not ours).
std::string Reason(std::string_view err, std::string_view verb) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.remove_suffix(1);
  // Works only because trailing newlines were trimmed first; otherwise the last line would be
  // empty. For the verb attach, "hdiutil: attach failed - no such file" becomes "no such file".
  if (const size_t nl = err.rfind('\n'); nl != std::string_view::npos) err.remove_prefix(nl + 1);
  const std::string prefix = fmt::format("hdiutil: {} failed - ", verb);
  if (err.starts_with(prefix)) err.remove_prefix(prefix.size());
  constexpr size_t kMaxReason = 512;
  std::string out;
  // The limit counts bytes before escaping, and an escape takes four characters, so the result can
  // be longer than 512. The unsigned type lets bytes from 0x80 up pass unchanged rather than
  // compare as negative.
  for (unsigned char c : err.substr(0, kMaxReason)) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += char(c);
    }
  }
  if (err.size() > kMaxReason) out += "...";
  return out;
}

class builder final : public CommandBuilder {
 public:
  builder(std::shared_ptr<const quarn::state::Consumer> consumer, const DumpFunc* dump, std::string name)
      : consumer_(std::move(consumer)), dump_(dump), name_(std::move(name)) {}

  void Run() override {
    std::string out = run();
    if (*dump_) (*dump_)({Any(std::move(out))});
  }

  void RunAndDecode(const core::record::RecordDesc& desc, void* target) override {
    // Outside the try below, so a failure of the tool itself is not reported as a decoding error.
    const std::string out = run();
    if (*dump_) {
      try {
        (*dump_)({DecodePlist(out)});
      } catch (const core::Error&) {
        // The dump is for debugging; its decoding failing changes nothing.
      }
    }
    try {
      // Decoded afresh, since the dump function was handed its own value and its attempt may have
      // failed.
      Any v = DecodePlist(out);
      if (!v.IsObject()) throw core::New("top level is not a dictionary");
      core::record::Decode(v, desc, target);
    } catch (const core::Error& e) {
      throw core::Wrap(e, fmt::format("decoding hdiutil {} output", name_));
    }
  }

  CommandBuilder& WithArgs(std::vector<std::string> args) override {
    // Replaces earlier arguments rather than adding to them.
    args_ = std::move(args);
    return *this;
  }
  CommandBuilder& WithInput(std::string input) override {
    input_ = std::move(input);
    return *this;
  }

 private:
  std::string run() {
    quarn::state::Debugf(consumer_.get(), "hdiutil ::: {} ::: {}", name_, fmt::join(args_, " ::: "));
    std::vector<std::string> argv{name_};
    argv.insert(argv.end(), args_.begin(), args_.end());
    detail::RunOutput r;
    try {
      r = detail::RunProgram(detail::ProgramPath(), argv, input_);
    } catch (const core::Error& e) {
      throw core::Wrap(e, "hdiutil " + name_);
    }
    // This is a wait status, not an exit code, so the macros must take it apart and tell an exit
    // from a death by signal.
    if (r.Status != 0) {
      std::string why = WIFEXITED(r.Status) ? fmt::format("exit status {}", WEXITSTATUS(r.Status))
                                            : fmt::format("signal: {}", WTERMSIG(r.Status));
      // Reads r.Err before the next statement moves it into the payload. With a reason the message
      // looks like "hdiutil attach: no such file (exit status 1)"; without one, only the status
      // follows the verb.
      if (std::string reason = Reason(r.Err, name_); !reason.empty()) why = fmt::format("{} ({})", reason, why);
      throw core::New(fmt::format("hdiutil {}: {}", name_, why)).WithPayload(ToolStderr{std::move(r.Err)});
    }
    // The explicit move is needed because a member of a local is not moved implicitly on return.
    return std::move(r.Out);
  }

  std::shared_ptr<const quarn::state::Consumer> consumer_;
  // Points at the host's own dump_, so the host must outlive the builder, and a later SetDump also
  // reaches builders already made. The pointer is never null, but the function behind it may be
  // empty.
  const DumpFunc* dump_;
  std::string name_;
  std::vector<std::string> args_;
  std::string input_;
};

class host final : public Host {
 public:
  explicit host(std::shared_ptr<const quarn::state::Consumer> consumer) : consumer_(std::move(consumer)) {}
  std::unique_ptr<CommandBuilder> Command(std::string verb) override {
    return std::make_unique<builder>(consumer_, &dump_, std::move(verb));
  }
  void SetDump(DumpFunc dump) override { dump_ = std::move(dump); }

 private:
  std::shared_ptr<const quarn::state::Consumer> consumer_;
  DumpFunc dump_;
};

}  // namespace

std::shared_ptr<Host> NewHost(std::shared_ptr<const quarn::state::Consumer> consumer) {
  return std::make_shared<host>(std::move(consumer));
}

Any DecodePlist(std::string_view bytes) {
  // libplist takes a 32-bit length, so a larger input would be cut short by the cast below.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) throw core::New("not a property list");
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
  if (root == nullptr) throw core::New("not a property list");
  // Owns the whole tree; the nodes Convert visits are borrowed from it, and it is freed even when
  // Convert throws.
  std::unique_ptr<void, PlistFree> hold(root);
  return Convert(root, 0);
}

}  // namespace plover::hdiutil
