#!/usr/bin/env bash
# Checks that the includes of the engine (tftp/) and the toolkit (toolkit/)
# run one way, from the top down, so a newcomer can read each folder from
# its bottom file up and no role depends on the one that uses it:
#  - a folder includes only itself and the folders below it:
#    toolkit/rtl <- toolkit/share, toolkit/gui (and its backends) <- tftp
#    (tftp uses toolkit/rtl only);
#  - inside tftp/, only the facade's own TrivialFTPServer.cpp includes the
#    facade's header: the roles take the public types from ServerTypes.h;
#  - no two files depend on each other, counting a header and its sources
#    (X.h, X.cpp, X_posix.cpp, X_win.cpp) as one: X.h including Y.h while
#    Y.cpp includes X.h is an include that climbs. tsort finds such loops.
# Usage: tools/check-includes.sh [folder...] (default: tftp toolkit), run
# from anywhere; exits 1 with each fault on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$#" -gt 0 ] || set -- tftp toolkit

# The folders a folder may include from, itself included.
allowed() {
    case "$1" in
    toolkit/rtl) echo "toolkit/rtl" ;;
    toolkit/share) echo "toolkit/rtl toolkit/share" ;;
    toolkit/gui | toolkit/gui/*) echo "toolkit/rtl toolkit/gui" ;;
    tftp) echo "toolkit/rtl tftp" ;;
    *) echo "" ;;
    esac
}

# A file's unit: its path without the extension and the platform suffix.
unit() { sed -E 's/\.(h|cpp)$//; s/_(posix|win)$//' <<<"$1"; }

faults=0
edges="$(mktemp)"
trap 'rm -f "$edges"' EXIT

while IFS= read -r file; do
    dir="$(dirname "$file")"
    from="$(unit "$file")"
    while IFS= read -r included; do
        [ -n "$included" ] || continue
        case "$included" in tftp/* | toolkit/* | main_window/* | app/*) ;; *) continue ;; esac
        ok=0
        for root in $(allowed "$dir"); do
            case "$included" in "$root"/*) ok=1 ;; esac
        done
        if [ "$ok" -eq 0 ]; then
            echo "$file includes $included: $dir may include only from: $(allowed "$dir")" >&2
            faults=1
        fi
        if [ "$included" = tftp/TrivialFTPServer.h ] && [ "$file" != tftp/TrivialFTPServer.cpp ] &&
            [ "$file" != tftp/TrivialFTPServer.h ]; then
            echo "$file includes the facade tftp/TrivialFTPServer.h: take the types from tftp/ServerTypes.h" >&2
            faults=1
        fi
        to="$(unit "$included")"
        [ "$to" = "$from" ] || echo "$to $from" >>"$edges"
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$file")
done < <(find "$@" -type f \( -name "*.h" -o -name "*.cpp" \) | sort)

if ! tsort "$edges" >/dev/null 2>"$edges.loops"; then
    echo "files that include each other (a header and its sources count as one):" >&2
    grep -v 'input contains a loop' "$edges.loops" | sed 's/^tsort: /  /' >&2
    faults=1
fi
rm -f "$edges.loops"
[ "$faults" -eq 0 ] && echo "includes run one way in: $*"
exit "$faults"
