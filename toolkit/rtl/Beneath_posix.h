#pragma once
// Resolving a name beneath a directory (the share) under its link policy:
// links that stay inside are followed, a link that leads out only when its
// owner vouches for its target. POSIX only.
#include <sys/types.h>

#include "toolkit/rtl/SysUtils.h"

/// Where a name beneath a directory leads: the directory that holds the last
/// component (an O_PATH descriptor, owned) and that component's name, never a
/// symbolic link ("." when the name is the directory itself). The component
/// itself may not exist. Moves only.
struct BeneathLeaf {
    int directory = -1;  ///< O_PATH | O_DIRECTORY descriptor; -1 on error
    String name;         ///< a name in directory; not a link when it exists
    int error = 0;       ///< 0, or the errno that stopped the walk (see ResolveBeneath)

    BeneathLeaf() = default;
    BeneathLeaf(BeneathLeaf&& other) noexcept;
    BeneathLeaf& operator=(BeneathLeaf&& other) noexcept;
    BeneathLeaf(const BeneathLeaf&) = delete;
    BeneathLeaf& operator=(const BeneathLeaf&) = delete;
    ~BeneathLeaf();
};

/// Resolves relative (components separated by '/', never absolute, no ".."
/// component) beneath the directory descriptor root, one component at a time
/// from the descriptor of the one before (O_NOFOLLOW each), so a directory
/// swapped for a link while this runs leads nowhere else. A symbolic link met
/// on the way, or as the last component, is read and its target resolved the
/// same way (from the link's directory, or from "/" for an absolute target):
///  - a target that lies in root or beneath it is followed;
///  - a target outside (a link that leads out of the share) is followed only
///    when the link is owned by root or by the owner of the target itself
///    (Apache's SymLinksIfOwnerMatch; the kernel's protected_symlinks reasons
///    the same way), so a user who may write the share cannot link in a file
///    they do not own; a missing target outside counts as not owned alike.
/// Errors in BeneathLeaf::error: EXDEV for a ".." component or an absolute
/// name, and for a link leading out that the rule refuses; ELOOP after 40
/// links; EINVAL for a NUL; the usual errno of openat otherwise. The kernel
/// never follows a link here, so /proc's "magic" links are read as text.
/// Any thread.
BeneathLeaf ResolveBeneath(int root, const String& relative);

/// Opens relative beneath root as ResolveBeneath resolves it, with open(2)
/// flags and mode (O_NOFOLLOW and O_CLOEXEC are added; O_CREAT creates the
/// last component in the directory it resolves to, the target's directory
/// for a dangling link the rule lets through). Returns the new descriptor or
/// -errno as above. Any thread.
int OpenBeneath(int root, const String& relative, int flags, mode_t mode = 0);

/// Whether OpenBeneath's error (a positive errno) says the name leads out of
/// the directory (a ".." or absolute name, a link leading out that is not
/// owned alike). Any thread.
bool LeadsOutside(int error);
