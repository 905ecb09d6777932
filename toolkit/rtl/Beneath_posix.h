#pragma once
// Opening a name beneath a directory so that nothing in the name, link or
// not, leads out of it. POSIX only.
#include <sys/types.h>

#include "toolkit/rtl/SysUtils.h"

/// How OpenBeneath resolves a name.
enum class BeneathResolve {
    /// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS where the kernel
    /// has it (Linux 5.6): symbolic links that stay inside the directory are
    /// followed; the component walk below where it has not.
    Automatic,
    /// One openat per component with O_NOFOLLOW: every symbolic link is
    /// refused, whether it stays inside or not.
    ComponentWalk,
};

/// Opens relative (components separated by '/', never absolute, no ".."
/// component) beneath the directory descriptor root with open(2) flags and
/// mode. Each component is resolved from the descriptor of the one before, so
/// a directory swapped for a link while this runs leads nowhere else. Returns
/// the new descriptor (O_CLOEXEC is added), or -errno: EXDEV when the name or
/// a link in it leads outside root, ELOOP for a link that the walk refuses or
/// a "magic" /proc link, the usual errors otherwise. Any thread.
int OpenBeneath(int root, const String& relative, int flags, mode_t mode = 0,
                BeneathResolve how = BeneathResolve::Automatic);

/// Whether OpenBeneath's error (a positive errno) says the name leads outside
/// the directory, or passes a link it refuses. Any thread.
bool LeadsOutside(int error);
