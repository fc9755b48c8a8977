/* A helper library that stops after the 14th function of the interface, for
   the loader's tests: the 15th, archive_get_archive_format, is missing. */
void lib_new(void) {}
void lib_get_last_error(void) {}
void lib_get_version(void) {}
void lib_free(void) {}
void in_stream_new(void) {}
void in_stream_get_def(void) {}
void in_stream_commit_def(void) {}
void in_stream_free(void) {}
void out_stream_new(void) {}
void out_stream_get_def(void) {}
void out_stream_free(void) {}
void archive_open(void) {}
void archive_close(void) {}
void archive_free(void) {}
void archive_get_item_count(void) {}
