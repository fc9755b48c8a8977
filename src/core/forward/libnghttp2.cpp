// The nghttp2 entry points of the daemon's HTTP/2 listener, bound to
// libnghttp2.so.14 on first use: linked in, its tables cost every start
// some 250 relocations, and only an HTTPS listener that speaks HTTP/2
// calls it.
#include <nghttp2/nghttp2.h>

#include "core/forward/forward.h"

// Forwards the calls that drive a server-side HTTP/2 session without touching a socket. The
// callbacks object is filled first and copied by nghttp2_session_server_new, so it can be deleted
// afterwards. Received bytes go into nghttp2_session_mem_recv, which fires the callbacks; the
// submit calls only queue frames, and nghttp2_session_mem_send hands them out as bytes that stay
// valid until its next call, returning 0 when nothing is left. A response body whose data provider
// deferred stays paused until nghttp2_session_resume_data names its stream. Once want_read and
// want_write both return 0, the connection can be closed.
#define FORWARD(ret, name, params, args) CORE_FORWARD("libnghttp2.so.14", ret, name, params, args)

// Callbacks.
FORWARD(int, nghttp2_session_callbacks_new, (nghttp2_session_callbacks * *cbs), (cbs))
FORWARD(void, nghttp2_session_callbacks_del, (nghttp2_session_callbacks * cbs), (cbs))
FORWARD(void, nghttp2_session_callbacks_set_on_begin_headers_callback,
        (nghttp2_session_callbacks * cbs, nghttp2_on_begin_headers_callback cb), (cbs, cb))
FORWARD(void, nghttp2_session_callbacks_set_on_data_chunk_recv_callback,
        (nghttp2_session_callbacks * cbs, nghttp2_on_data_chunk_recv_callback cb), (cbs, cb))
FORWARD(void, nghttp2_session_callbacks_set_on_frame_recv_callback,
        (nghttp2_session_callbacks * cbs, nghttp2_on_frame_recv_callback cb), (cbs, cb))
FORWARD(void, nghttp2_session_callbacks_set_on_header_callback,
        (nghttp2_session_callbacks * cbs, nghttp2_on_header_callback cb), (cbs, cb))
FORWARD(void, nghttp2_session_callbacks_set_on_stream_close_callback,
        (nghttp2_session_callbacks * cbs, nghttp2_on_stream_close_callback cb), (cbs, cb))

// Sessions.
FORWARD(int, nghttp2_session_server_new,
        (nghttp2_session * *session, const nghttp2_session_callbacks* cbs, void* user_data), (session, cbs, user_data))
FORWARD(void, nghttp2_session_del, (nghttp2_session * session), (session))
FORWARD(ssize_t, nghttp2_session_mem_recv, (nghttp2_session * session, const uint8_t* in, size_t n), (session, in, n))
FORWARD(ssize_t, nghttp2_session_mem_send, (nghttp2_session * session, const uint8_t** data), (session, data))
FORWARD(int, nghttp2_session_resume_data, (nghttp2_session * session, int32_t stream), (session, stream))
FORWARD(int, nghttp2_session_want_read, (nghttp2_session * session), (session))
FORWARD(int, nghttp2_session_want_write, (nghttp2_session * session), (session))
FORWARD(int32_t, nghttp2_session_get_last_proc_stream_id, (nghttp2_session * session), (session))

// Frames.
FORWARD(int, nghttp2_submit_settings,
        (nghttp2_session * session, uint8_t flags, const nghttp2_settings_entry* iv, size_t n),
        (session, flags, iv, n))
FORWARD(int, nghttp2_submit_response,
        (nghttp2_session * session, int32_t stream, const nghttp2_nv* nva, size_t n, const nghttp2_data_provider* data),
        (session, stream, nva, n, data))
FORWARD(int, nghttp2_submit_rst_stream, (nghttp2_session * session, uint8_t flags, int32_t stream, uint32_t code),
        (session, flags, stream, code))
FORWARD(int, nghttp2_submit_goaway,
        (nghttp2_session * session, uint8_t flags, int32_t last_stream, uint32_t code, const uint8_t* data, size_t n),
        (session, flags, last_stream, code, data, n))
