#!/bin/sh
# Runs a test program in a network namespace of its own, with a loopback
# interface to itself. Test programs run side by side, all over loopback,
# and the kernel soon hands a port that one of them closed to another: a
# server's late retransmission or OACK for a departed client, or a client's
# repeated request to a departed server, then lands in a stranger's test
# (curl took such an OACK for its own and gave up). In a namespace of its own
# a test hears only itself. Only root can make one without changing who the
# test runs as; anyone else, or a machine without unshare or ip, runs the
# program as it is.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
    unshare --net true 2>/dev/null; then
    exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' own-network "$@"
fi
exec "$@"
