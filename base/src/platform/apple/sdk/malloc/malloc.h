// The part of <malloc/malloc.h> (iOS 4.3 and later) that the Apple
// platform files use, as Apple documents it; for the syntax check only.
#pragma once

#include <stddef.h>

typedef struct _malloc_zone_t malloc_zone_t;

typedef struct malloc_statistics_t {
  unsigned blocks_in_use;
  size_t size_in_use;
  size_t max_size_in_use;
  size_t size_allocated;
} malloc_statistics_t;

// Statistics of `zone`, or of all zones together for a null zone.
extern "C" void malloc_zone_statistics(malloc_zone_t* zone, malloc_statistics_t* stats);
// Gives free memory of `zone` (all zones for null) back to the system, up
// to `goal` bytes (0: as much as it can); returns the bytes given back.
extern "C" size_t malloc_zone_pressure_relief(malloc_zone_t* zone, size_t goal);
