#pragma once
// Handing the allocator's cached memory back to the system.

/// Hands memory the allocator keeps cached for reuse back to the system
/// (glibc's malloc_trim, the C run-time's _heapmin on Windows, nothing
/// elsewhere). After a flood of requests ends, or a big log is dropped, the
/// freed memory would otherwise stay with the process while it runs. Any
/// thread; takes a few milliseconds, so not on a transfer's path.
void ReleaseFreeMemory();
