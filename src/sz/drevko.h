// The C interface of the 7-Zip helper library libdrevko.so.
//
// libdrevko.so sits beside the executable together with the codec library
// 7z.so, which it opens from its own folder. The executable never links it:
// trund/sz loads it at run time (see trund/sz/loader.h) and reaches it only
// through the 28 functions below, over opaque handles. Streams and extract
// callbacks carry a definition record that the caller fills in place; the
// library calls back through the function pointers of that record, passing
// the record's id first. Callbacks run only while a library call is in
// progress, on that call's thread or on threads of the library's own.
//
// All integers are signed 64-bit unless said otherwise; callbacks returning
// int32_t answer 0 for success and 1 for failure.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct drevko_lib lib;
typedef struct drevko_in_stream in_stream;
typedef struct drevko_out_stream out_stream;
typedef struct drevko_archive archive;
typedef struct drevko_item item;
typedef struct drevko_extract_callback extract_callback;

typedef int32_t (*seek_cb_t)(int64_t id, int64_t offset, int32_t whence, int64_t* new_position);
typedef int32_t (*read_cb_t)(int64_t id, void* buffer, int64_t size, int64_t* processed);
typedef int32_t (*write_cb_t)(int64_t id, const void* buffer, int64_t size, int64_t* processed);
typedef void (*set_total_cb_t)(int64_t id, int64_t total);
typedef void (*set_completed_cb_t)(int64_t id, int64_t completed);
typedef out_stream* (*get_stream_cb_t)(int64_t id, int64_t index);
typedef void (*set_operation_result_cb_t)(int64_t id, int32_t result);

typedef struct in_stream_def {
  int64_t id;
  seek_cb_t seek_cb;
  read_cb_t read_cb;
  const char* ext;  // format hint without dot; may be empty
  int64_t size;
} in_stream_def;

typedef struct out_stream_def {
  int64_t id;
  write_cb_t write_cb;
} out_stream_def;

typedef struct extract_callback_def {
  int64_t id;
  set_total_cb_t set_total_cb;
  set_completed_cb_t set_completed_cb;
  get_stream_cb_t get_stream_cb;
  set_operation_result_cb_t set_operation_result_cb;
} extract_callback_def;

// lib_get_last_error values.
enum {
  DREVKO_ERR_NO_ERROR = 0,
  DREVKO_ERR_UNKNOWN = 1,
  DREVKO_ERR_NOT_INITIALIZE = 2,
  DREVKO_ERR_NEED_PASSWORD = 3,
  DREVKO_ERR_NOT_SUPPORTED_ARCHIVE = 4,
  DREVKO_ERR_DATA_ERROR = 5,
  DREVKO_ERR_CRC_ERROR = 6,
  DREVKO_ERR_UNEXPECTED_END = 7,
  DREVKO_ERR_DATA_AFTER_END = 8,
  DREVKO_ERR_IS_NOT_ARCHIVE = 9,
  DREVKO_ERR_HEADERS_ERROR = 10,
  DREVKO_ERR_UNAVAILABLE_DATA = 11,
  DREVKO_ERR_UNSUPPORTED_METHOD = 12,
  DREVKO_ERR_OUT_OF_MEMORY = 13,
};

// Property ids of the item getters.
enum {
  DREVKO_PID_PACK_SIZE = 0,
  DREVKO_PID_ATTRIB = 1,
  DREVKO_PID_PATH = 19,
  DREVKO_PID_IS_DIR = 20,
  DREVKO_PID_SIZE = 21,
  DREVKO_PID_SYM_LINK = 22,
  DREVKO_PID_POSIX_ATTRIB = 23,
  DREVKO_PID_HARD_LINK = 24,
  DREVKO_PID_METHOD = 25,  // the coders and their parameters, as text ("LZMA:24")
};

// The 28 functions, in the order the loader looks them up: X(result, name, params).
#define DREVKO_FUNCTIONS(X)                                                         \
  X(lib*, lib_new, (void))                                                          \
  X(int32_t, lib_get_last_error, (lib * l))                                         \
  X(const char*, lib_get_version, (lib * l))                                        \
  X(void, lib_free, (lib * l))                                                      \
  X(in_stream*, in_stream_new, (void))                                              \
  X(in_stream_def*, in_stream_get_def, (in_stream * s))                             \
  X(void, in_stream_commit_def, (in_stream * s))                                    \
  X(void, in_stream_free, (in_stream * s))                                          \
  X(out_stream*, out_stream_new, (void))                                            \
  X(out_stream_def*, out_stream_get_def, (out_stream * s))                          \
  X(void, out_stream_free, (out_stream * s))                                        \
  X(archive*, archive_open, (lib * l, in_stream * s, int32_t by_signature))         \
  X(void, archive_close, (archive * a))                                             \
  X(void, archive_free, (archive * a))                                              \
  X(char*, archive_get_archive_format, (archive * a))                               \
  X(int64_t, archive_get_item_count, (archive * a))                                 \
  X(item*, archive_get_item, (archive * a, int64_t index))                          \
  X(int32_t, item_get_archive_index, (item * i))                                    \
  X(char*, item_get_string_property, (item * i, int32_t prop, int32_t * success))   \
  X(void, string_free, (char* s))                                                   \
  X(uint64_t, item_get_uint64_property, (item * i, int32_t prop, int32_t * success)) \
  X(int32_t, item_get_bool_property, (item * i, int32_t prop, int32_t * success))   \
  X(void, item_free, (item * i))                                                    \
  X(int32_t, archive_extract_item, (archive * a, item * i, out_stream * s))         \
  X(int32_t, archive_extract_several,                                               \
    (archive * a, int64_t * indices, int32_t count, extract_callback * cb))         \
  X(extract_callback*, extract_callback_new, (void))                                \
  X(extract_callback_def*, extract_callback_get_def, (extract_callback * cb))       \
  X(void, extract_callback_free, (extract_callback * cb))

#ifdef __cplusplus
}
#endif
