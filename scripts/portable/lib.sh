# Shared by scripts/package.sh and scripts/check-portable.sh (sourced, not run).

PORTABLE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Installs the Debian packages of the list that are missing, as scripts/setup.sh does.
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    echo "installing ${missing[*]}"
    local sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Phase timer: `phase NAME` closes the running phase (printing its wall time) and opens NAME;
# `phase` alone only closes. Every line is prefixed with $PHASE_PREFIX.
_phase_name=""
_phase_start=0
_phase_total_start=${EPOCHREALTIME/./}
_phase_print() {  # NAME MICROSECONDS
    printf '%s: %-36s %5d.%d s\n' "$PHASE_PREFIX" "$1" $(($2 / 1000000)) $(($2 / 100000 % 10))
}
phase() {
    local now=${EPOCHREALTIME/./}
    [[ -z "$_phase_name" ]] || _phase_print "$_phase_name" $((now - _phase_start))
    _phase_name=${1:-}
    _phase_start=$now
}
phase_total() {
    phase
    _phase_print total $((${EPOCHREALTIME/./} - _phase_total_start))
}

# The sonames the artefact may name, one shell pattern a line (comments and blank lines aside).
baseline_patterns() {
    sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$PORTABLE_DIR/baseline.txt"
}

needed_of() {
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}

# Prints every NEEDED entry of FILE that the baseline does not allow; fails when there is one.
check_needed_against_baseline() {
    local file=$1 soname pattern ok bad=0
    local patterns
    mapfile -t patterns < <(baseline_patterns)
    while read -r soname; do
        ok=0
        for pattern in "${patterns[@]}"; do
            # shellcheck disable=SC2053  # the pattern is a glob on purpose
            [[ "$soname" == $pattern ]] && { ok=1; break; }
        done
        ((ok)) || { echo "not in the baseline: $soname"; bad=1; }
    done < <(needed_of "$file")
    return "$bad"
}

# Key of a cached build: a hash of everything given (versions, options, script text).
cache_key() {
    printf '%s\n' "$@" | sha256sum | cut -c1-16
}

# Everything built or downloaded for the artefact and its check lives outside the clone, so that
# a fresh clone on the same machine (CI) reuses it; each item in a folder named by its key.
PORTABLE_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/vornale-portable

# Runs the rest of the command under an exclusive lock of the cache item NAME, so that two runs
# on one machine (CI next to a developer) build an item once and never see it half made.
with_cache_lock() {
    local name=$1
    shift
    mkdir -p "$PORTABLE_CACHE/locks"
    flock "$PORTABLE_CACHE/locks/$name" "$@"
}

# The machine's own Debian mirror, as its apt sources name it.
debian_mirror() {
    local uri
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk 'BEGIN { RS = "" }
        /(^|\n)Types:([^\n]* )?deb( |\n|$)/ && /debian-archive-keyring/ {
            if (match($0, /(^|\n)URIs: *[^ \n]+/)) {
                s = substr($0, RSTART, RLENGTH); sub(/^\n/, "", s); sub(/^URIs: */, "", s)
                if (s !~ /security/) { print s; exit }
            }
        }')
    [[ -n "$uri" ]] || uri=$(awk '$1 == "deb" && $2 !~ /security/ { print $2; exit }' \
        /etc/apt/sources.list 2>/dev/null || true)
    [[ -n "$uri" ]] || { echo "no Debian entry in the apt sources" >&2; return 1; }
    echo "$uri"
}

# debian_root NAME SUITE PACKAGE... -> prints the folder of a `debootstrap --variant=minbase`
# root of SUITE holding PACKAGE... and their dependencies, made once per key (suite, packages,
# debootstrap's version) and kept in the cache; older roots of NAME go. The downloaded packages
# are kept too, for the next root of NAME (per NAME: debootstrap runs that share a package
# folder take each other's files away). Needs root.
debian_root() {
    local name=$1 suite=$2
    shift 2
    local key dir
    key=$(cache_key "$suite" minbase "$(dpkg-query -W -f='${Version}' debootstrap)" "$@")
    dir=$PORTABLE_CACHE/roots/$name-$key
    if [[ ! -f "$dir/.complete" ]]; then
        with_cache_lock "root-$name" bash -c '
            set -euo pipefail
            source "$0"
            _make_debian_root "$@"' "$PORTABLE_DIR/lib.sh" "$name" "$suite" "$dir" "$@" >&2 || return 1
    fi
    echo "$dir"
}

_make_debian_root() {  # NAME SUITE DIR PACKAGE...  (under the lock)
    local name=$1 suite=$2 dir=$3 mirror include old log
    shift 3
    [[ ! -f "$dir/.complete" ]] || return 0
    mirror=$(debian_mirror)
    mkdir -p "$PORTABLE_CACHE/roots" "$PORTABLE_CACHE/debs/$name"
    [[ ! -e "$dir.new" ]] || rm -rf --one-file-system "$dir.new"
    include=$(IFS=,; echo "$*")
    log=$PORTABLE_CACHE/roots/$name.log
    echo "debootstrap --variant=minbase $suite ($name) from $mirror"
    if ! debootstrap --variant=minbase --include="$include" --cache-dir="$PORTABLE_CACHE/debs/$name" \
        --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        "$suite" "$dir.new" "$mirror" >"$log" 2>&1; then
        tail -30 "$log" >&2
        [[ ! -f "$dir.new/debootstrap/debootstrap.log" ]] || tail -30 "$dir.new/debootstrap/debootstrap.log" >&2
        return 1
    fi
    chroot "$dir.new" apt-get clean
    rm -rf "$dir.new/var/lib/apt/lists/"* "$dir.new/usr/share/doc" "$dir.new/usr/share/man" \
        "$dir.new/usr/share/locale"
    touch "$dir.new/.complete"
    mv "$dir.new" "$dir"
    # Roots of the same name made from other inputs are stale (never one that is mounted).
    for old in "$PORTABLE_CACHE/roots/$name"-*; do
        [[ -d "$old" && "$old" != "$dir" ]] || continue
        findmnt -rn -o TARGET | grep -q "^$old/" || rm -rf --one-file-system "$old"
    done
}
