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
