// Our own COM objects, handed to 7z.so: the table pointer first, then a
// reference count (see drevko_impl.h).
#include "sz/drevko_impl.h"

#include <cstring>

namespace drevko {

// --- input stream (ISequentialInStream, IInStream)

HRESULT InQuery(void* self, const Guid* iid, void** out) {
  // One table serves both stream interfaces, so the same pointer answers for either.
  if (*iid == kIidUnknown || *iid == g_codec.iid_seq_in_stream || *iid == g_codec.iid_in_stream) {
    *out = self;
    // The pointer handed out carries its own reference, which the receiver must release.
    AddRefImpl<drevko_in_stream>(self);
    return kOk;
  }
  *out = nullptr;
  return kNoInterface;
}

// Passes a read on to the caller's callback. Fewer bytes than asked for is a success, and 0 bytes
// with kOk means the end of the data. `processed` is cleared first, so that a failure never leaves
// an old count behind.
HRESULT InRead(void* self, void* data, uint32_t size, uint32_t* processed) {
  auto* s = static_cast<drevko_in_stream*>(self);
  if (processed != nullptr) *processed = 0;
  // 7z.so may still hold a reference after the stream is marked freed; from then on the caller's
  // callback is not called.
  if (s->freed || s->committed.read_cb == nullptr) return kFail;
  if (size == 0) return kOk;
  int64_t got = 0;
  if (s->committed.read_cb(s->committed.id, data, size, &got) != 0) return kFail;
  // A count outside 0 to `size` cannot be true: 101 bytes for a request of 100 fails the read. The
  // check also keeps the cast below from losing bits.
  if (got < 0 || got > size) return kFail;
  if (processed != nullptr) *processed = static_cast<uint32_t>(got);
  return kOk;
}

HRESULT InSeek(void* self, int64_t offset, uint32_t origin, uint64_t* new_position) {
  auto* s = static_cast<drevko_in_stream*>(self);
  if (s->freed || s->committed.seek_cb == nullptr) return kFail;
  int64_t pos = 0;
  if (s->committed.seek_cb(s->committed.id, offset, static_cast<int32_t>(origin), &pos) != 0) {
    return kFail;
  }
  // Checked before the cast, which would turn -1 into the largest unsigned position.
  if (pos < 0) return kNegativeSeek;
  if (new_position != nullptr) *new_position = static_cast<uint64_t>(pos);
  return kOk;
}

// Read and Seek sit both at slots 3/4 and 5/6, so the table serves either
// layout (the destructor slots are never called through the table).
void* g_in_vtbl[] = {
    reinterpret_cast<void*>(&InQuery), reinterpret_cast<void*>(&AddRefImpl<drevko_in_stream>),
    reinterpret_cast<void*>(&ReleaseImpl<drevko_in_stream>), reinterpret_cast<void*>(&InRead),
    reinterpret_cast<void*>(&InSeek), reinterpret_cast<void*>(&InRead),
    reinterpret_cast<void*>(&InSeek)};

// --- output stream (ISequentialOutStream)

HRESULT OutQuery(void* self, const Guid* iid, void** out) {
  if (*iid == kIidUnknown || *iid == g_codec.iid_seq_out_stream) {
    *out = self;
    AddRefImpl<drevko_out_stream>(self);
    return kOk;
  }
  *out = nullptr;
  return kNoInterface;
}

// Passes a write on to the caller's callback. A partial write is a success: if 40 of 100 bytes are
// taken, 40 is reported and the rest is left to 7z.so.
HRESULT OutWrite(void* self, const void* data, uint32_t size, uint32_t* processed) {
  auto* s = static_cast<drevko_out_stream*>(self);
  if (processed != nullptr) *processed = 0;
  if (s->freed || s->def.write_cb == nullptr) return kFail;
  // Must return before the callback is asked, because the zero bytes it would then report count as
  // a failure below.
  if (size == 0) return kOk;
  int64_t done = 0;
  if (s->def.write_cb(s->def.id, data, size, &done) != 0) return kFail;
  if (done <= 0 || done > size) return kFail;  // no progress would loop forever
  if (processed != nullptr) *processed = static_cast<uint32_t>(done);
  return kOk;
}

// The interface has one method of its own, at slot 3 or slot 5 depending on the layout. Slot 4 is
// filler.
void* g_out_vtbl[] = {
    reinterpret_cast<void*>(&OutQuery), reinterpret_cast<void*>(&AddRefImpl<drevko_out_stream>),
    reinterpret_cast<void*>(&ReleaseImpl<drevko_out_stream>), reinterpret_cast<void*>(&OutWrite),
    reinterpret_cast<void*>(&OutWrite), reinterpret_cast<void*>(&OutWrite)};

// --- password answer, shared by the open and extract callbacks.
// We never hold a password: asking for one ends the operation with
// "password required".


HRESULT PwQuery(void* self, const Guid* iid, void** out);
// The password interface is a member of the callback object and has no count of its own.
// References go to the owner through slot 1 of its table, so the owner lives as long as either
// pointer is held.
HRESULT PwAddRef(void* self) {
  auto* p = static_cast<PasswordIface*>(self);
  return Call<HRESULT>(p->owner, 1);
}
// This may delete the owner and `p` with it, so nothing may touch `p` after the call.
HRESULT PwRelease(void* self) {
  auto* p = static_cast<PasswordIface*>(self);
  return Call<HRESULT>(p->owner, 2);
}
// Leaves a mark in the owner's `password_asked` before aborting. ErrorForResult reads it to tell
// this abort from other failures.
HRESULT PwGet(void* self, wchar_t** password) {
  auto* p = static_cast<PasswordIface*>(self);
  if (password != nullptr) *password = nullptr;
  p->asked->store(true);
  return kAbort;
}
void* g_pw_vtbl[] = {reinterpret_cast<void*>(&PwQuery), reinterpret_cast<void*>(&PwAddRef),
                     reinterpret_cast<void*>(&PwRelease), reinterpret_cast<void*>(&PwGet),
                     reinterpret_cast<void*>(&PwGet), reinterpret_cast<void*>(&PwGet)};
// Everything but the password interface is answered by the owner through slot 0. A query for the
// base interface thus gives the same pointer from both sides, as COM requires.
HRESULT PwQuery(void* self, const Guid* iid, void** out) {
  auto* p = static_cast<PasswordIface*>(self);
  if (*iid == g_codec.iid_password) {
    *out = self;
    PwAddRef(self);
    return kOk;
  }
  return Call<HRESULT>(p->owner, 0, iid, out);
}

// --- open callback (IArchiveOpenCallback)


HRESULT OpenQuery(void* self, const Guid* iid, void** out) {
  auto* o = static_cast<OpenCallback*>(self);
  if (*iid == kIidUnknown || *iid == g_codec.iid_open_callback) {
    *out = self;
  } else if (*iid == g_codec.iid_password) {
    *out = &o->pw;
  } else {
    *out = nullptr;
    return kNoInterface;
  }
  // Counted on the callback object whichever pointer was given out, since PwRelease comes back to
  // the same count.
  ++o->com.refs;
  return kOk;
}
// Stands in for both progress methods, which take the same arguments. They sit at slots 3 and 4 or
// at 5 and 6, so filling all four serves either layout. kOk lets the opening go on.
HRESULT OpenProgress(void*, const uint64_t*, const uint64_t*) { return kOk; }
void* g_open_vtbl[] = {
    reinterpret_cast<void*>(&OpenQuery), reinterpret_cast<void*>(&AddRefImpl<OpenCallback>),
    reinterpret_cast<void*>(&ReleaseImpl<OpenCallback>), reinterpret_cast<void*>(&OpenProgress),
    reinterpret_cast<void*>(&OpenProgress), reinterpret_cast<void*>(&OpenProgress),
    reinterpret_cast<void*>(&OpenProgress)};

// --- extract callback (IProgress, IArchiveExtractCallback)
// Its methods overlap between the two layouts, so its table is built for
// the layout found at load time.


HRESULT ExQuery(void* self, const Guid* iid, void** out) {
  auto* e = static_cast<ExtractCallback*>(self);
  // The extract interface extends the progress one, so both share this pointer and table.
  if (*iid == kIidUnknown || *iid == g_codec.iid_progress || *iid == g_codec.iid_extract_callback) {
    *out = self;
  } else if (*iid == g_codec.iid_password) {
    *out = &e->pw;
  } else {
    *out = nullptr;
    return kNoInterface;
  }
  ++e->com.refs;
  return kOk;
}

HRESULT ExSetTotal(void* self, uint64_t total) {
  auto* e = static_cast<ExtractCallback*>(self);
  // Progress goes only to a caller's callback; when a single item is extracted, `several` is null
  // and the total is dropped.
  if (e->several != nullptr && e->several->def.set_total_cb != nullptr) {
    e->several->def.set_total_cb(e->several->def.id, static_cast<int64_t>(total));
  }
  return kOk;
}

HRESULT ExSetCompleted(void* self, const uint64_t* completed) {
  auto* e = static_cast<ExtractCallback*>(self);
  if (completed != nullptr && e->several != nullptr && e->several->def.set_completed_cb != nullptr) {
    e->several->def.set_completed_cb(e->several->def.id, static_cast<int64_t>(*completed));
  }
  return kOk;
}

// Chooses where item `index` is written. A null stream returned with kOk means the item's data is
// not wanted, while an error code would end the extraction.
HRESULT ExGetStream(void* self, uint32_t index, void** out, int32_t ask_mode) {
  auto* e = static_cast<ExtractCallback*>(self);
  *out = nullptr;
  if (ask_mode != 0) return kOk;  // test or skip: nothing to write
  if (e->several == nullptr) {
    if (index == e->single_index && e->single_out != nullptr) {
      // Records that the wanted item really came up, which a `single_result` of kOpOk alone does
      // not show, as that is its initial value.
      e->single_seen = true;
      *out = e->single_out;
      // 7z.so releases the stream when done with it; this reference keeps that from using up the
      // caller's own.
      AddRefImpl<drevko_out_stream>(e->single_out);
    }
    return kOk;
  }
  if (e->several->def.get_stream_cb == nullptr) return kFail;
  // Set even if the callback then returns no stream, so each item it was asked about also gets a
  // result. The null check above comes first, so no result is owed when there was nobody to ask.
  e->forwarded = true;
  out_stream* s = e->several->def.get_stream_cb(e->several->def.id, index);
  if (s != nullptr) {
    *out = s;
    AddRefImpl<drevko_out_stream>(s);
  }
  return kOk;
}

HRESULT ExPrepare(void*, int32_t) { return kOk; }

// The password comes first: after PwGet has aborted, 7z.so may report another failure, say
// kOpDataError, and the caller must still learn that a password is needed.
int32_t ErrorForResult(const ExtractCallback& e, int32_t result) {
  if (result == kOpWrongPassword || e.password_asked) return DREVKO_ERR_NEED_PASSWORD;
  switch (result) {
    case kOpUnsupportedMethod: return DREVKO_ERR_NOT_SUPPORTED_ARCHIVE;
    case kOpDataError: return DREVKO_ERR_DATA_ERROR;
    case kOpCrcError: return DREVKO_ERR_CRC_ERROR;
    case kOpUnavailable: return DREVKO_ERR_UNAVAILABLE_DATA;
    case kOpUnexpectedEnd: return DREVKO_ERR_UNEXPECTED_END;
    case kOpDataAfterEnd: return DREVKO_ERR_DATA_AFTER_END;
    case kOpIsNotArc: return DREVKO_ERR_IS_NOT_ARCHIVE;
    case kOpHeadersError: return DREVKO_ERR_HEADERS_ERROR;
    default: return DREVKO_ERR_UNKNOWN;
  }
}

// Takes the result of one item. A failure is stored in the library's last error; a success does
// not clear an earlier one. It returns kOk even for a failed item, so the remaining items can
// still be extracted.
HRESULT ExSetResult(void* self, int32_t result) {
  auto* e = static_cast<ExtractCallback*>(self);
  if (result != kOpOk) e->owner->Fail(ErrorForResult(*e, result));
  if (e->several == nullptr) {
    // Only failures are stored, so a later success for another item cannot hide one.
    if (result != kOpOk) e->single_result = result;
    return kOk;
  }
  // Items asked for in test or skip mode never reached the caller's callback, so their results are
  // not passed on. Clearing the flag first keeps one request from getting two results.
  if (e->forwarded) {
    e->forwarded = false;
    if (e->several->def.set_operation_result_cb != nullptr) {
      e->several->def.set_operation_result_cb(e->several->def.id, result);
    }
  }
  return kOk;
}

// Empty until BuildExtractTable runs, which must be before any extract callback is used. Ten slots
// hold the larger layout: five before the methods and five for them.
void* g_extract_vtbl[10];

void BuildExtractTable(const Layout& layout) {
  // The order is that of the interface and must not change, as 7z.so calls by slot number.
  void* methods[] = {reinterpret_cast<void*>(&ExSetTotal), reinterpret_cast<void*>(&ExSetCompleted),
                     reinterpret_cast<void*>(&ExGetStream), reinterpret_cast<void*>(&ExPrepare),
                     reinterpret_cast<void*>(&ExSetResult)};
  g_extract_vtbl[0] = reinterpret_cast<void*>(&ExQuery);
  g_extract_vtbl[1] = reinterpret_cast<void*>(&AddRefImpl<ExtractCallback>);
  g_extract_vtbl[2] = reinterpret_cast<void*>(&ReleaseImpl<ExtractCallback>);
  // Destructor slots, never called through the table; harmless if they were.
  g_extract_vtbl[3] = reinterpret_cast<void*>(&ExPrepare);
  g_extract_vtbl[4] = reinterpret_cast<void*>(&ExPrepare);
  // Base 3 fills slots 3 to 7, overwriting the two fillers above; base 5 fills slots 5 to 9 and
  // keeps them. Slot 5 is ExGetStream in the first case and ExSetTotal in the second, so no fixed
  // table could serve both.
  for (int i = 0; i < 5; ++i) g_extract_vtbl[layout.base + i] = methods[i];
}

}  // namespace drevko
