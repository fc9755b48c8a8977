/*
 * Decides whether an error chain means a network failure by walking it from the outermost level
 * inward until one level gives a verdict. Marker payloads and sentinels are read first; message
 * text, the temporary flag and errno count at the innermost level or at one that carries a
 * TemporaryError. NewOpError and ErrIdle produce errors that this walk recognizes.
 */
#include "webrig/neterr/neterr.h"

// Only the CURLcode constants are used; nothing of libcurl is linked here.
#include <curl/curl.h>

#include <cerrno>
#include <string_view>

namespace webrig::neterr {

namespace {

bool CurlCodeIsNetwork(const CurlFailure& f) noexcept {
  switch (f.Code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      return true;
    case CURLE_SSL_CONNECT_ERROR:
      // A handshake cut by the socket is a network failure; one that the
      // peer refused (wrong protocol, no shared cipher) is not.
      return f.OSErrno != 0;
    default:
      return false;
  }
}

bool ErrnoIsNetwork(int code) noexcept {
  switch (code) {
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case EPIPE:
    case EPROTOTYPE:
    case EAGAIN:
    case EINTR:
    case EMFILE:
    case ENFILE:
      return true;
    default:
      return false;
  }
}

bool TextIsNetwork(std::string_view text) noexcept {
  return text.starts_with("stream error: stream ID ") || text.starts_with("connection error: ") ||
         text.find("forcibly closed by the remote host") != std::string_view::npos ||
         text.find("broken pipe") != std::string_view::npos ||
         text.find("protocol wrong type for socket") != std::string_view::npos;
}

}  // namespace

const core::Error& ErrIdle() {
  // Allocated once and not deleted, so the reference stays valid even for code that runs during
  // static destruction.
  static const core::Error* err = new core::Error(core::Sentinel("Use of idled network connection"));
  return *err;
}

core::Error NewOpError(std::string op, const core::Error& inner) {
  // The text is built from op before op is moved into the payload; in the other order the prefix
  // could be lost.
  core::Error wrapped = core::Wrap(inner, op);
  return wrapped.WithPayload(OpError{std::move(op)});
}

bool IsNetworkError(const core::Error& err) noexcept {
  for (const core::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(core::ErrUnexpectedEOF())) return true;
    if (e->Payload<RequestError>() != nullptr) {
      // A plain EOF counts when it lies directly beneath the request. One wrapped once more is
      // left to the later levels, where it gives false.
      const core::Error* cause = e->Cause();
      if (cause != nullptr && cause->SameAs(core::ErrEOF())) return true;
      continue;
    }
    if (e->Payload<OpError>() != nullptr || e->SameAs(ErrIdle())) return true;
    // This verdict is final either way: a bad certificate ends the walk with false, whatever lies
    // beneath it.
    if (const CurlFailure* f = e->Payload<CurlFailure>()) return CurlCodeIsNetwork(*f);
    const TemporaryError* temporary = e->Payload<TemporaryError>();
    if (e->Cause() != nullptr && temporary == nullptr) continue;

    // The innermost error, or one that says whether it is temporary.
    if (TextIsNetwork(e->Message())) return true;
    // Text outranks the flag: "write: broken pipe" with Temporary false has already returned true
    // above.
    if (temporary != nullptr) return temporary->Temporary;
    if (const core::SysError* s = e->Payload<core::SysError>()) return ErrnoIsNetwork(s->code);
    return false;
  }
  // Reached when the last level is a RequestError without a cause.
  return false;
}

bool IsNetworkError(const core::Error* err) noexcept { return err != nullptr && IsNetworkError(*err); }

bool IsNetworkError(const std::optional<core::Error>& err) noexcept {
  return err.has_value() && IsNetworkError(*err);
}

}  // namespace webrig::neterr
