/*
 * Turns a finished walk of the source into two uploaded build files, a patch and a signature,
 * while their server-side entries are still being created. PendingFiles creates the entries on its
 * own thread, and each PendingWriter holds the diff's output until they exist, then passes it to a
 * FileUploader backed by a resumable session or by S3. UploadWork drives the order: walk outcome,
 * diff, attach, close both uploads, finalize both files with their counted sizes. ProgressState is
 * shared by the diff's callbacks, the patch upload's listener and SpeedSampler, so what crosses
 * threads there is atomic.
 */
#include "cmd/push/upload_work.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "comm/interact.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/select.h"
#include "core/signal.h"
#include "quarn/counter/counter.h"
#include "quarn/eos/eos.h"
#include "quarn/pwr/diff.h"
#include "quarn/pwr/sign.h"
#include "quarn/state/consumer.h"
#include "quarn/wire/messages.h"
#include "quarn/wsync/pool.h"
#include "vestapi/client.h"
#include "vestapi/records_builds.h"
#include "webrig/progress/format.h"
#include "webrig/s3/client.h"
#include "webrig/s3/stream.h"
#include "webrig/timeout/client.h"
#include "webrig/uploader/uploader.h"

namespace cmd::push {

namespace {

using webrig::progress::FormatBytes;

// Adapts a resumable upload to FileUploader, so that the diff's writers need not know which
// provider they feed. It owns the upload.
class ResumableFileUploader final : public FileUploader {
 public:
  explicit ResumableFileUploader(std::unique_ptr<webrig::uploader::ResumableUpload> up) : up_(std::move(up)) {}
  void Write(core::io::ConstByteSpan data) override { up_->Write(data); }
  void Close() override { up_->Close(); }
  void SetProgressListener(std::function<void(int64_t)> listener) override {
    up_->SetProgressListener(std::move(listener));
  }

 private:
  std::unique_ptr<webrig::uploader::ResumableUpload> up_;
};

// The S3 upload: bytes are handed to the transfer a whole part at a time,
// progress counts the bytes accepted, not those the store acknowledged.
class S3Uploader final : public FileUploader {
 public:
  // S3 takes no part under 5 MiB except the last, and at most 10,000 parts in one upload. At this
  // part size, 10,000 parts hold 52,428,800,000 bytes, about 48.8 GiB.
  S3Uploader(std::shared_ptr<const webrig::s3::Client> client, std::string bucket, std::string key)
      : up_(std::move(client), std::move(bucket), std::move(key),
            {.PartSize = 5 * 1024 * 1024, .Concurrency = 5, .MaxParts = 10000, .LeavePartsOnError = false}) {}
  void Write(core::io::ConstByteSpan data) override { up_.Write(data); }
  void Close() override { up_.Close(); }
  void SetProgressListener(std::function<void(int64_t)> listener) override {
    up_.SetProgressListener(std::move(listener));
  }

 private:
  webrig::s3::StreamUpload up_;
};

// "content-type" as "Content-Type"; a name with other than token
// characters stays as it is.
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // The cast matters: isalnum on a negative char, such as a UTF-8 byte where char is signed, is
    // undefined.
    if (!(std::isalnum(static_cast<unsigned char>(c)) ||
          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // Only a hyphen raises the next letter, and the rest are lowered, so "X-AMZ-ACL" becomes
    // "X-Amz-Acl".
    upper = c == '-';
  }
  return out;
}

// Opens the resumable session of `spec` and returns its address.
std::string OpenSession(const vestapi::FileUploadSpec& spec) {
  // A client of its own, not the command's: the session request carries the
  // storage's own headers.
  auto http = webrig::timeout::NewClient(webrig::uploader::ConnectTimeout(), webrig::uploader::IdleTimeout());
  webrig::timeout::Request req{.Method = "POST", .URL = spec.UploadURL};
  for (const auto& [name, value] : spec.UploadHeaders) req.Headers.Add(CanonicalHeaderKey(name), value);
  webrig::timeout::Response resp = http->Do(std::move(req));
  // Only 201 counts as an opened session; a 200 is reported as a failure too. The body is read and
  // dropped, so the error carries the status alone.
  if (resp.StatusCode != 201) {
    core::io::ReadAllString(*resp.Body);
    resp.Close();
    throw core::Errorf("while creating resumable upload session, got HTTP {}", resp.StatusCode);
  }
  // The session's address comes in the Location header, and a 201 without one is useless, since
  // there would be nowhere to send the bytes.
  std::string session = resp.Headers.Get("Location");
  resp.Close();
  if (session.empty()) throw core::New("while creating resumable upload session, got no session address");
  return session;
}

// Creates one build file entry, then opens the upload its reply describes. The entry comes first
// because the upload address or S3 session is part of the reply.
FileResult CreateOne(vestapi::Client& client, int64_t build_id, std::string_view type,
                     const quarn::state::Consumer& consumer) {
  vestapi::CreateBuildFileResponse reply;
  core::Wrapped("creating build file on server", [&] {
    reply = client.CreateBuildFile({.BuildID = build_id,
                                    .Type = std::string(type),
                                    .SubType = "default",
                                    .FileUploadType = "deferred_resumable",
                                    .Filename = ""});
    // Thrown inside Wrapped, so a reply without a file gets the same "creating build file on
    // server" context as a failed call.
    if (!reply.File) throw core::New("the reply holds no file");
  });
  const vestapi::FileUploadSpec& spec = *reply.File;
  consumer.Debugf("Created {} build file: {}", type, DescribeUploadSpec(spec));

  // An empty provider is treated as "gcs". Any other name takes the S3 path, and what decides
  // there is whether the reply carries a session, not the name itself.
  if (spec.Provider.empty() || spec.Provider == "gcs") {
    std::string session = OpenSession(spec);
    // The session address is redacted before logging, as whoever holds a resumable session address
    // can upload to it.
    consumer.Debugf("Started resumable upload session {}", quarn::eos::Redact(session));
    auto up = webrig::uploader::NewResumableUpload(session);
    // The upload gets its own copy of the consumer, so it does not depend on how long the caller's
    // reference lives.
    up->SetConsumer(std::make_shared<const quarn::state::Consumer>(consumer));
    return {std::make_shared<ResumableFileUploader>(std::move(up)), spec.ID};
  }
  if (!spec.AWSSession)
    throw core::Errorf("creating build file on server: provider {} without a session", spec.Provider);
  return {NewS3Uploader(*spec.AWSSession), spec.ID};
}

// Runs `fn` for each item on a thread of its own; returns at the first
// failure (the other threads are left to end by themselves) or once all
// succeeded.
void AllAtOnce(const std::vector<std::function<void()>>& fns) {
  // There is room for one result per function, so a thread can still deliver its result and end
  // after this function has thrown and stopped receiving.
  core::Channel<std::optional<core::Error>> results(fns.size());
  for (const auto& fn : fns) {
    // `fn` and the channel are captured by copy because the detached thread may outlive both `fns`
    // and this call. What the functions themselves capture must therefore be owned too, not
    // referenced.
    std::thread([fn, results] {
      std::optional<core::Error> failure;
      try {
        fn();
      } catch (...) {
        // An exception leaving a std::thread would terminate the process, so it travels through
        // the channel instead.
        failure = core::FromCurrentException();
      }
      results.Send(std::move(failure));
    }).detach();
  }
  // Results arrive in the order the functions end, not in the order of `fns`, so the error thrown
  // is the earliest to arrive.
  for (size_t i = 0; i < fns.size(); ++i) {
    std::optional<std::optional<core::Error>> r = results.Receive();
    if (r && *r) throw **r;
  }
}

// The patch and signature files, created on a thread of their own so that
// the diff can start meanwhile: the service's request limiter makes each
// API call of a fresh process wait its turn, and the diff need not wait
// with it. The thread is joined on every way out.
class PendingFiles {
 public:
  // The thread uses `this` and a reference to `consumer`, so the object must stay where it was
  // built and `consumer` must outlive it. The join on destruction keeps both valid for as long as
  // the thread runs.
  PendingFiles(std::shared_ptr<vestapi::Client> client, int64_t build_id, const quarn::state::Consumer& consumer)
      : done_(result_.get_future()), thread_([this, client = std::move(client), build_id, &consumer] {
          try {
            result_.set_value(CreateBothFiles(*client, build_id, consumer));
          } catch (...) {
            result_.set_exception(std::current_exception());
          }
        }) {}

  // Called from one thread, like Get.
  bool Ready() const {
    // The cached outcome is tested first: once Get has taken the value, `done_` has no shared
    // state and waiting on it would be undefined. The zero wait only polls.
    return files_ || failure_ || done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Waits for both files; throws the creation's failure (every call).
  CreateBothFilesResponse& Get() {
    // A future can be read just once, so the first call stores the files or the failure and later
    // calls answer from that.
    if (!failure_ && !files_) {
      try {
        files_ = done_.get();
      } catch (...) {
        failure_ = core::FromCurrentException();
      }
    }
    if (failure_) throw *failure_;
    return *files_;
  }

  // The creation's failure once it has ended, waiting for it.
  std::optional<core::Error> Failure() {
    try {
      Get();
    } catch (const core::Error& e) {
      return e;
    }
    return std::nullopt;
  }

 private:
  std::promise<CreateBothFilesResponse> result_;
  std::future<CreateBothFilesResponse> done_;
  std::optional<CreateBothFilesResponse> files_;
  std::optional<core::Error> failure_;
  // Being last, it is also destroyed first: the join ends before the promise that the thread
  // writes to goes away.
  std::jthread thread_;  // last: started once the rest is set up
};

// Forwards to one file's upload once the files exist; until then keeps
// what is written in memory, up to kPendingLimit, beyond which Write waits
// for the files. One thread (the diff's).
class PendingWriter final : public core::io::Writer {
 public:
  static constexpr size_t kPendingLimit = 24 << 20;

  // `attach` picks this writer's uploader from the created files and may prepare it. The returned
  // pointer is not owned; it stays valid through the FileResult kept in PendingFiles, which must
  // outlive this writer.
  PendingWriter(PendingFiles& files, std::function<FileUploader*(CreateBothFilesResponse&)> attach)
      : files_(files), attach_(std::move(attach)) {}

  void Write(core::io::ConstByteSpan data) override {
    if (target_ == nullptr) {
      // The limit is checked before the bytes are added. With 24 MiB held, one more byte goes to
      // Attach, which blocks until the files exist; with 20 MiB held, a 4 MiB write is still kept.
      if (held_.size() + data.size() <= kPendingLimit && !files_.Ready()) {
        held_.insert(held_.end(), data.begin(), data.end());
        return;
      }
      // The held bytes go out inside Attach, before the `data` of this call, so the stream keeps
      // its order.
      Attach();
    }
    target_->Write(data);
  }

  // Waits for the files and hands them what is held. Throws the creation's
  // failure or the upload's.
  void Attach() {
    if (target_ != nullptr) return;
    target_ = attach_(files_.Get());
    if (!held_.empty()) {
      // Moving the buffer to a local frees up to 24 MiB as soon as the upload has taken it.
      std::vector<std::byte> held = std::move(held_);
      target_->Write(held);
    }
  }

 private:
  PendingFiles& files_;
  std::function<FileUploader*(CreateBothFilesResponse&)> attach_;
  FileUploader* target_ = nullptr;
  std::vector<std::byte> held_;
};

// The progress of one UploadWork, shared by the differ, the patch upload's
// listener and the speed sampler.
// Shared, so that a listener still running on an upload's thread after a
// failure never outlives what it reads.
struct ProgressState {
  // `size` and `quiet` are plain fields: UploadWork sets them before it starts the sampler or the
  // diff, and so before an upload's listener can call Update.
  int64_t size = 0;  // the new content
  bool quiet = false;
  std::atomic<int64_t> patch{0};  // bytes of patch written
  std::atomic<int64_t> read{0};
  std::atomic<int64_t> uploaded{0};
  std::atomic<int64_t> last_sample{0};
  std::atomic<double> speed{0};

  void Update() const {
    // Estimates the final upload as the patch so far plus the source not yet read, as if the rest
    // would not shrink at all. With 100 MB of source, 60 MB read and 10 MB of patch written, the
    // total is 50 MB; once everything is read it equals the patch's size.
    const int64_t total = size + patch.load() - read.load();
    const int64_t done = uploaded.load();
    comm::ProgressLabel(UploadLabel(total - done, speed.load()));
    // The atomics are loaded one by one, not as one snapshot, so the ratio is capped at 1 and a
    // total of zero shows as no progress.
    comm::Progress(total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0);
    if (!quiet && size > 0) comm::ProgressScale(static_cast<double>(read.load()) / static_cast<double>(size));
  }
};

// Samples the upload speed every 2 seconds until stopped (also on every
// way out of UploadWork).
class SpeedSampler {
 public:
  // The lambda copies `stop_`, so `stop_` has to be declared before `thread_`. The wait doubles as
  // the stop check: Stop ends the loop without sitting out the 2 seconds.
  explicit SpeedSampler(std::shared_ptr<ProgressState> state)
      : thread_([stop = stop_, state = std::move(state)] {
          while (!stop.WaitFor(core::kSecond * 2)) {
            const int64_t up = state->uploaded.load();
            // Halved because a sample spans 2 seconds: 6,000,000 bytes more than last time means
            // 3,000,000 bytes per second.
            state->speed.store(static_cast<double>(up - state->last_sample.load()) * 0.5);
            state->last_sample.store(up);
            state->Update();
          }
        }) {}
  ~SpeedSampler() { Stop(); }
  void Stop() {
    stop_.Close();
    // UploadWork calls Stop itself and the destructor calls it again; the second call finds
    // nothing to join.
    if (thread_.joinable()) thread_.join();
  }

 private:
  core::Signal stop_;
  std::thread thread_;
};

std::string Percent(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

// Parameter values are masked as well as header values, so only their names reach the log.
std::string DescribeUploadSpec(const vestapi::FileUploadSpec& spec) {
  std::string params;
  for (const auto& [name, value] : spec.UploadParams) {
    params += fmt::format("{}{}:***", params.empty() ? "" : " ", name);
  }
  std::string headers;
  for (const auto& [name, value] : spec.UploadHeaders) {
    headers += fmt::format("{}{}:***", headers.empty() ? "" : " ", name);
  }
  return fmt::format("{{ID:{} UploadURL:{} UploadParams:map[{}] UploadHeaders:map[{}] Provider:{} AWSSession:{}}}",
                     spec.ID, quarn::eos::Redact(spec.UploadURL), params, headers, spec.Provider,
                     spec.AWSSession ? "(set)" : "<nil>");
}

std::string UploadLabel(int64_t left, double speed) {
  if (left <= 10240) return "- almost there";
  // The speed starts at 0 and is first measured after 2 seconds, so until then the label reads
  // "network idle" even while bytes flow.
  std::string speed_text =
      speed > 1 ? fmt::format("@ {}/s", FormatBytes(static_cast<int64_t>(speed))) : std::string("- network idle");
  return fmt::format("{}, {} left", speed_text, FormatBytes(left));
}

std::shared_ptr<FileUploader> NewS3Uploader(const vestapi::AWSSession& session) {
  std::shared_ptr<webrig::s3::Client> client =
      webrig::s3::NewSession(session.Region, {session.AccessKeyID, session.AccessKey, session.SessionToken});
  return std::make_shared<S3Uploader>(std::move(client), session.Bucket, session.Key);
}

// The two entries are created one after the other, so a failing patch entry means the signature's
// is not requested.
CreateBothFilesResponse CreateBothFiles(vestapi::Client& client, int64_t build_id,
                                        const quarn::state::Consumer& consumer) {
  CreateBothFilesResponse res;
  res.PatchRes = CreateOne(client, build_id, "patch", consumer);
  try {
    res.SignatureRes = CreateOne(client, build_id, "signature", consumer);
  } catch (...) {
    try {
      // Without this the patch's upload would be left open with nobody to end it. Its own error is
      // swallowed so that the rethrow below reports the signature's.
      res.PatchRes.Uploader->Close();
    } catch (const core::Error&) {
      // The signature's failure is the one reported.
    }
    throw;
  }
  return res;
}

void ShowSingleFileWarningIfNecessary(const quarn::tlc::Container& container) {
  // A directory or symlink beside the file is enough to skip the notice.
  if (container.Files.size() != 1 || !container.Dirs.empty() || !container.Symlinks.empty()) return;
  std::string path = container.Files[0].Path;
  // Lowercased so that "Setup.EXE" matches as well.
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view ext : {".exe", ".msi", ".pkg"}) {
    if (path.ends_with(ext)) {
      comm::Notice("You're pushing a single file",
                   {"Diffing and patching work poorly on 'all-in-one executables' and installers. Consider pushing "
                    "a portable build instead, for optimal distribution.",
                    "", "For more information, see " VESTORIA_SINGLE_FILE_DOCS_ADDRESS});
      return;
    }
  }
}

void UploadWork(const quarn::state::Consumer& consumer, const std::shared_ptr<vestapi::Client>& client,
                int64_t build_id, const WalkQueues& queues, const quarn::pwr::SignatureInfo& parent,
                std::string_view target) {
  auto progress = std::make_shared<ProgressState>();
  // Creation starts here, alongside the walk. Leaving this function by an exception still waits
  // for that thread to end.
  PendingFiles pending(client, build_id, consumer);
  // The creation's failure is the one to report, whatever failed after it
  // started.
  auto creation_failure = [&pending]() -> std::optional<core::Error> {
    std::optional<core::Error> e = pending.Failure();
    if (e) return core::Wrap(*e, "creating remote patch and signature files");
    return std::nullopt;
  };

  consumer.Debugf("Launching patch & signature channels");
  PendingWriter patch_pending(pending, [progress](CreateBothFilesResponse& files) {
    // The listener owns a share of `progress`, since an upload's thread may call it after this
    // function has thrown.
    files.PatchRes.Uploader->SetProgressListener([progress](int64_t uploaded) {
      progress->uploaded.store(uploaded);
      progress->Update();
    });
    return files.PatchRes.Uploader.get();
  });
  PendingWriter sig_pending(pending, [](CreateBothFilesResponse& files) { return files.SignatureRes.Uploader.get(); });
  // The counters sit in front of the pending writers, so bytes held in memory are counted too and
  // Count gives the full file size for finalizing.
  auto patch_counter =
      quarn::counter::NewWriterCallback([progress](int64_t n) { progress->patch.store(n); }, &patch_pending);
  auto sig_counter = quarn::counter::NewWriter(&sig_pending);

  consumer.Debugf("Waiting for source container");
  std::optional<std::shared_ptr<WalkResult>> walked;
  std::optional<core::Error> walk_err;
  // Takes whichever queue answers first. Queues closed without a message leave both values empty,
  // which the check below turns into an error.
  core::Select(core::Recv(queues.results, walked), core::Recv(queues.errors, walk_err));
  if (walk_err || !walked || !*walked) {
    if (std::optional<core::Error> e = creation_failure()) throw *e;
    if (walk_err) throw core::Wrap(*walk_err, "walking directory to push");
    throw core::New("walking directory to push: the walk ended without a result");
  }
  // `walked` keeps the result alive to the end of the function; the diff context below points into
  // its container and pool.
  WalkResult& walk = **walked;

  ShowSingleFileWarningIfNecessary(walk.container);
  comm::Opf("Pushing {}", walk.container.String());
  consumer.Debugf("Building diff context");

  progress->size = walk.container.Size;
  progress->quiet = comm::GetSettings().quiet;
  quarn::state::Consumer diff_consumer;
  diff_consumer.OnProgress = [progress](double alpha) {
    // The differ reports a fraction, turned back into bytes: 0.25 of a 400 MB container is 100 MB
    // read.
    progress->read.store(static_cast<int64_t>(static_cast<double>(progress->size) * alpha));
    progress->Update();
  };
  SpeedSampler sampler(progress);

  comm::StartProgressWithTotalBytes(0);
  if (!progress->quiet) comm::ProgressScale(0);

  quarn::pwr::DiffContext dctx;
  quarn::wire::CompressionSettings compression;
  compression.Algorithm = quarn::wire::CompressionAlgorithm::BROTLI;
  compression.Quality = 1;
  dctx.Compression = compression;
  dctx.SourceContainer = &walk.container;
  dctx.Pool = walk.pool.get();
  dctx.TargetContainer = &parent.Container;
  dctx.TargetSignature = parent.Hashes;
  dctx.Consumer = &diff_consumer;
  try {
    // One pass over the source feeds both outputs, on this thread.
    dctx.WritePatch(core::Background(), *patch_counter, *sig_counter);
    // A small build can be diffed before the files exist, with all its output still in memory. No
    // further Write would come to hand it over, so both writers are attached here.
    patch_pending.Attach();
    sig_pending.Attach();
  } catch (const core::Error& e) {
    // A failed creation surfaces through a writer's Attach and lands here; it is reported as
    // itself rather than as a patch error.
    if (std::optional<core::Error> failure = creation_failure()) throw *failure;
    throw core::Wrap(e, "computing and writing patch");
  }
  CreateBothFilesResponse& files = pending.Get();
  std::shared_ptr<FileUploader> patch_up = files.PatchRes.Uploader;
  std::shared_ptr<FileUploader> sig_up = files.SignatureRes.Uploader;
  // Both closes must succeed before anything is finalized. The lambdas hold shared pointers
  // because a close may still be running after the other has failed and this function has been
  // left.
  AllAtOnce({[patch_up] { patch_up->Close(); }, [sig_up] { sig_up->Close(); }});

  // Stopped before the label is set, or a late sample would overwrite "finalizing build".
  sampler.Stop();
  comm::ProgressLabel("finalizing build");

  const int64_t patch_size = patch_counter->Count();
  const int64_t sig_size = sig_counter->Count();
  const int64_t patch_id = files.PatchRes.ID;
  const int64_t sig_id = files.SignatureRes.ID;
  // All values are captured by copy, since the detached threads can outlive this frame.
  AllAtOnce({[client, build_id, patch_id, patch_size] {
               client->FinalizeBuildFile({.BuildID = build_id, .FileID = patch_id, .Size = patch_size});
             },
             [client, build_id, sig_id, sig_size] {
               client->FinalizeBuildFile({.BuildID = build_id, .FileID = sig_id, .Size = sig_size});
             }});
  comm::EndProgress();

  // With 300 MB reused and 100 MB fresh this prints 75.00%. The test also keeps the divisor above
  // zero.
  if (dctx.ReusedBytes > 0) {
    comm::Statf("Re-used {}% of old, added {} fresh data",
                Percent(static_cast<double>(dctx.ReusedBytes) * 100.0 /
                        static_cast<double>(dctx.FreshBytes + dctx.ReusedBytes)),
                FormatBytes(dctx.FreshBytes));
  } else {
    comm::Statf("Added {} fresh data", FormatBytes(dctx.FreshBytes));
  }
  // A 25 MB patch for 100 MB of content saves 75.00%. A patch larger than the content gives a
  // negative figure and "no savings", as does an empty container, where the floating-point
  // division yields no finite number.
  const double savings = 100.0 - (static_cast<double>(patch_size) * 100.0 / static_cast<double>(walk.container.Size));
  if (savings > 0) {
    comm::Statf("{} patch ({}% savings)", FormatBytes(patch_size), Percent(savings));
  } else {
    comm::Statf("{} patch (no savings)", FormatBytes(patch_size));
  }

  comm::Opf("Build is now processing, should be up in a bit.");
  comm::Log("");
  comm::Logf("Use the `vestoria-cli status {}` for more information.", target);
  comm::Log("");
}

}  // namespace cmd::push
