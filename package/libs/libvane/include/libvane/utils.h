// Small helpers shared by every program.
#pragma once

#include <cstddef>
#include <sys/types.h>

// One zeroed allocation holding a record of `size` bytes followed by extra
// areas: pass (void **ptr, size_t size) pairs, ending with nullptr. Each *ptr is
// set to its area inside the block (aligned for any type). Returns the record
// (free() releases everything), or nullptr on overflow or when out of memory.
void *calloc_multi(size_t size, ...);

// Creates `path` and its missing parents with `mode`. 0 when the directory
// exists afterwards; -1 with errno otherwise (ENOTDIR/EEXIST if a component is
// not a directory, ENOENT for an empty path).
int mkdir_p(const char *path, mode_t mode);

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif
