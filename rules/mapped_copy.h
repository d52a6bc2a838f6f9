// A reader's copy of a file a writer maps and changes in place, each change
// counted up at its start (one 32-bit counter) and set equal at its end (a
// second one): copied until the two agree, a writer pre-empted half way
// given time to finish.
#pragma once

#include <cstddef>

// The `size` bytes of the file at `path` (which must be that long) into
// `out`, with the counters at those offsets; false when there is no such
// file or no copy agreed.
bool mapped_copy(const char* path, void* out, size_t size, size_t begun_offset, size_t done_offset);
