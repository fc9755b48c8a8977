/*
 * Moves a patch's message stream from one compression to another without parsing anything past the
 * header. Do stacks a seek source and a counting source on the input file, reads magic and header
 * uncompressed, then copies the rest from DecompressWire to CompressWire, whose output runs
 * through a byte counter. DoCommand chooses the mode: with an output path there is one run with
 * the global settings, without one a CSV heading and then one run per benchmark setting, whose
 * output is discarded.
 */
#include "cmd/repack/repack.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "comm/consumer.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/time.h"
#include "keplin/seek_source.h"
#include "quarn/counter/counter.h"
#include "quarn/eos/eos.h"
#include "quarn/pwr/compression.h"
#include "quarn/wire/read_context.h"
#include "quarn/wire/write_context.h"
#include "ruruvud/context.h"
#include "webrig/progress/format.h"

namespace cmd::repack {

namespace {

using quarn::wire::CompressionAlgorithm;
using quarn::wire::CompressionSettings;
using webrig::progress::FormatBytes;

struct Args {
  std::string inpath;
  std::string outpath;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

CompressionSettings Settings(CompressionAlgorithm a, int32_t q) {
  CompressionSettings s;
  s.Algorithm = a;
  s.Quality = q;
  return s;
}

// Go's "%f" (six decimals; "NaN", "+Inf", "-Inf").
std::string GoFloat(double v) {
  // fmt would print "nan" and "inf" here, so the special values are spelled out before the plain
  // case, where 0.25 becomes "0.250000".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:f}", v);
}

// Benchmark lines bypass the output layer.
void WriteStdout(std::string_view text) {
  // write may accept only part of the text, so the loop drops the accepted bytes and sends the
  // rest. EINTR means nothing was written, and the same bytes are tried again.
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::ErrnoError("write", "standard output");
    }
    text.remove_prefix(size_t(n));
  }
}

// Bytes per second as a whole number for FormatBytes.
int64_t Speed(int64_t bytes, double seconds) {
  // Dividing by zero seconds does not trap for doubles: 0 bytes give NaN, reported as 0, and a
  // positive count gives +Inf, which the clamp catches. The limit sits just below 2^63 (about
  // 9.22e18) because converting a larger double to int64_t is undefined.
  double v = double(bytes) / seconds;
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return int64_t(v);
}

// Truncating the output would destroy an input that is the same file.
void RefuseSameFile(const std::string& in, const std::string& out) {
  struct ::stat a {}, b {};
  // Comparing device and inode also catches hard links, symbolic links and other spellings of the
  // path. If either stat fails, as for an output that does not exist yet or an input given as a
  // URL, nothing is refused.
  if (::stat(in.c_str(), &a) == 0 && ::stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    throw core::Errorf("refusing to repack {} onto itself", in);
  }
}

void DoCommand(ruruvud::Context& ctx) {
  const Args& args = ParsedArgs();
  if (!args.outpath.empty()) {
    Params p{.InPath = args.inpath, .OutPath = args.outpath, .Compression = ctx.CompressionSettings()};
    ctx.Must([&] { Do(p); });
    return;
  }
  ctx.Must([] { WriteStdout("algorithm,relative size,compression speed\n"); });
  // Two algorithms times four qualities make eight rows. Each run opens the input afresh, so no
  // read position carries over.
  for (CompressionAlgorithm a : {CompressionAlgorithm::ZSTD, CompressionAlgorithm::BROTLI}) {
    for (int32_t q : {1, 3, 6, 9}) {
      Params p{.InPath = args.inpath, .OutPath = "", .Compression = Settings(a, q)};
      ctx.Must([&] { Do(p); });
    }
  }
}

}  // namespace

std::string SettingsText(const CompressionSettings& s) {
  return fmt::format("algorithm:{} quality:{} ", quarn::wire::ToString(s.Algorithm), s.Quality);
}

void Do(const Params& p) {
  quarn::state::Consumer consumer = comm::NewStateConsumer();
  std::unique_ptr<core::io::File> file = quarn::eos::Open(p.InPath, {quarn::eos::WithConsumer(consumer)});
  // Declared after `file`, so it is destroyed first and closes the file while the object still
  // exists.
  core::io::CloseOnExit closer(file.get());
  core::io::FileInfo info = file->Stat();
  const int64_t in_size = info.Size();

  std::unique_ptr<keplin::SeekSource> seek = keplin::seeksource::FromFile(*file);
  // The callback keeps this raw pointer, so `seek` must outlive `counting`; the declaration order
  // sees to that. Progress comes from the seek source, that is from the compressed input, which is
  // why the bar's total is in_size and not the number of bytes copied.
  keplin::SeekSource* seekp = seek.get();
  std::unique_ptr<keplin::SeekSource> counting =
      keplin::countingsource::New(*seek, [seekp](int64_t) { comm::Progress(seekp->Progress()); });
  counting->Resume(nullptr);

  std::optional<core::io::OsFile> out_file;
  if (!p.OutPath.empty()) {
    // Must come before Create, which truncates.
    RefuseSameFile(p.InPath, p.OutPath);
    out_file.emplace(core::io::Create(p.OutPath));
  }
  core::io::Writer& sink = out_file ? static_cast<core::io::Writer&>(*out_file) : core::io::Discard();
  // The counter sits below the compressor, so it sees the compressed size, with magic and header
  // included.
  std::unique_ptr<quarn::counter::Writer> counted = quarn::counter::NewWriter(&sink);

  std::unique_ptr<quarn::wire::ReadContext> raw = quarn::wire::NewReadContext(*counting);
  raw->ExpectMagic(quarn::wire::kPatchMagic);
  quarn::wire::PatchHeader header;
  raw->ReadMessage(header);
  std::unique_ptr<quarn::wire::ReadContext> rctx =
      quarn::pwr::DecompressWire(*raw, header.Compression ? &*header.Compression : nullptr);

  std::shared_ptr<quarn::wire::WriteContext> wctx = quarn::wire::NewWriteContext(*counted);
  wctx->WriteMagic(quarn::wire::kPatchMagic);

  if (out_file) {
    consumer.Opf("Repacking {} ({}) from {} to {}", info.Name(), FormatBytes(in_size),
                 SettingsText(*header.Compression), SettingsText(p.Compression));
    comm::StartProgressWithTotalBytes(in_size);
  }

  // Replaced only now: until here the header holds the input's own settings, which DecompressWire
  // needed and the operation line printed. It goes out before CompressWire wraps the context,
  // because a reader has to learn the algorithm from uncompressed bytes.
  header.Compression = p.Compression;
  wctx->WriteMessage(header);

  std::shared_ptr<quarn::wire::WriteContext> cwctx = quarn::pwr::CompressWire(wctx, &p.Compression);
  const auto start = std::chrono::steady_clock::now();
  int64_t copied = 0;
  double seconds = 0;
  try {
    // The messages pass unparsed.
    std::vector<std::byte> buf(256 << 10);
    keplin::Source& in = rctx->GetSource();
    for (;;) {
      size_t n = in.Read(buf);
      if (n == 0) break;
      cwctx->Writer().Write(core::io::ConstByteSpan(buf.data(), n));
      copied += int64_t(n);
    }
    // Taken before cwctx->Close(), so whatever the compressor does while finishing is not part of
    // the speed.
    seconds = core::Duration(std::chrono::steady_clock::now() - start).Seconds();
  } catch (...) {
    try {
      cwctx->Close();
    } catch (const core::Error&) {
      // The failure in flight is the one reported.
    }
    if (out_file) comm::EndProgress();
    throw;
  }
  cwctx->Close();
  // MiB of uncompressed messages per second: 52,428,800 bytes in 2 s are 50 MiB / 2 = 25. Zero
  // seconds give an infinity or NaN, which GoFloat can print.
  const double speed = double(copied) / 1024.0 / 1024.0 / seconds;
  if (out_file) {
    comm::EndProgress();
    consumer.Statf("Repacked {} @ {}/s", FormatBytes(copied), FormatBytes(Speed(copied, seconds)));
  }

  // Read after the close, so the compressor's last bytes are counted. With 25,000,000 bytes
  // written for an input of 100,000,000 the result line shows 0.250 and the benchmark row
  // 0.250000.
  const int64_t written = counted->Count();
  const double relative = double(written) / double(in_size);
  if (out_file) {
    out_file->Close();
    consumer.Statf("{} => {} ({} as large as the input)", FormatBytes(in_size), FormatBytes(written),
                   fmt::format("{:.3f}", relative));
    consumer.Statf("Wrote to {}", p.OutPath);
  } else {
    WriteStdout(fmt::format("{},{},{}\n", quarn::wire::SettingsString(p.Compression), GoFloat(relative),
                            GoFloat(speed)));
  }
}

void Register(ruruvud::Context& ctx) {
  Args& args = ParsedArgs();
  core::cli::CommandClause& cmd =
      ctx.App->Command("repack", "Recompress a quarn patch using a different compression algorithm/format").Hidden();
  cmd.Arg("inpath", "Path of patch to recompress").Required().String(&args.inpath);
  // The empty default is what selects the benchmark mode in DoCommand.
  cmd.Flag("outpath", "Path of patch to recompress").Short('o').Default("").String(&args.outpath);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::repack
