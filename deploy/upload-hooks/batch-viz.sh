#!/bin/sh
# batch-viz.sh --data-dir=DIR [--cache-dir=DIR] [--uuid=UUID] [--timeout=SECONDS] [--memory=BYTES]
# Renders the visualisations of stored builds into the cache that vardek-web
# serves: the treemap of each build's "<main binary name>.debug" artifact
# (ambrel) and the dependency graph of its "opam-switch" artifact (tindle),
# as DIR/_cache/<kind>_<version>/<input sha256>.html, <version> being what
# the renderer's --version prints. Inputs already rendered are skipped;
# every page is written to a temporary file in its directory and renamed.
#
# Without --uuid every stored build is rendered and then .done is written in
# each version directory: the cache is complete (`vardek-db verify-cache-dir`).
# With --uuid (what the upload hook visualizations.sh runs) only that build
# is rendered; a complete directory stays complete that way, since every new
# build is rendered by the hook, and if one of its pages fails the .done of
# that directory is removed, so that verify-cache-dir tells to run this
# script again. ambrel, tindle and vardek-db are taken from PATH.
#
# Each renderer runs under limits, as its input is anybody's upload: in a
# process group of its own that is killed whole once it has run --timeout
# seconds (default: the variable VARDEK_RENDER_TIMEOUT, else 60; TERM, then
# KILL 2 s later), and with --memory bytes of address space (ulimit -v;
# default: VARDEK_RENDER_MEMORY, else 536870912, 512 MiB; 0 for none).
# Exit status: 0 all rendered, 1 some input failed (each logged), 2 usage.
set -u
data_dir= cache_dir= uuid=
time_limit=${VARDEK_RENDER_TIMEOUT:-60} memory_limit=${VARDEK_RENDER_MEMORY:-536870912}
for arg in "$@"; do
  case $arg in
    --data-dir=*) data_dir=${arg#--data-dir=} ;;
    --cache-dir=*) cache_dir=${arg#--cache-dir=} ;;
    --uuid=*) uuid=${arg#--uuid=} ;;
    --timeout=*) time_limit=${arg#--timeout=} ;;
    --memory=*) memory_limit=${arg#--memory=} ;;
    *) echo "batch-viz.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done
[ -n "$data_dir" ] || { echo "batch-viz.sh: --data-dir=DIR is required" >&2; exit 2; }
case $time_limit in
  '' | *[!0-9]* | 0*) echo "batch-viz.sh: --timeout=SECONDS takes a whole number of seconds from 1: $time_limit" >&2; exit 2 ;;
esac
case $memory_limit in
  '' | *[!0-9]* | 0?*) echo "batch-viz.sh: --memory=BYTES takes a whole number of bytes (0: no limit): $memory_limit" >&2; exit 2 ;;
esac
[ -n "$cache_dir" ] || cache_dir=$data_dir/_cache
db=$data_dir/vardek.sqlite3
[ -f "$db" ] || { echo "batch-viz.sh: no database at $db" >&2; exit 1; }

# The UUID goes to vardek-db as one argument; a UUID and nothing else.
hex='[0-9a-fA-F]'
h4=$hex$hex$hex$hex
if [ -n "$uuid" ]; then
  case $uuid in
    $h4$h4-$h4-$h4-$h4-$h4$h4$h4) ;;
    *) echo "batch-viz.sh: not a UUID: $uuid" >&2; exit 2 ;;
  esac
  uuid=$(printf %s "$uuid" | tr A-F a-f)  # as the server stores it
fi

failed=0
fail() {
  echo "batch-viz.sh: $*" >&2
  failed=1
}

version_of() {
  v=$("$1" --version 2>/dev/null) || return 1
  case $v in '' | *[!0-9]*) return 1 ;; esac
  echo "$v"
}
command -v vardek-db > /dev/null || { echo "batch-viz.sh: vardek-db not found on PATH" >&2; exit 1; }
treemap_version=$(version_of ambrel) || { echo "batch-viz.sh: ambrel not found on PATH or broken" >&2; exit 1; }
dependencies_version=$(version_of tindle) || { echo "batch-viz.sh: tindle not found on PATH or broken" >&2; exit 1; }

# One line "KIND SHA256" per input: the artifact "opam-switch" and the one
# named after the last path segment of the main binary plus ".debug", both at
# the top level of the build. A write of the server holding the database is
# waited for up to 5 s.
inputs=$(vardek-db visualisation-inputs --datadir "$data_dir" ${uuid:+--uuid "$uuid"}) || {
  echo "batch-viz.sh: cannot read the builds of $db" >&2
  exit 1
}

# bounded PROGRAM INPUT: the program within the limits, its page on
# standard output; status 124 or 137 when stopped at the time limit.
bounded() {
  (
    if [ "$memory_limit" -ne 0 ]; then ulimit -v $((memory_limit / 1024)) || exit 125; fi
    exec timeout -k 2 "$time_limit" "$@"
  )
}

# render KIND SHA256: the page, unless it is there already.
render() {
  kind=$1 sha=$2
  case $kind in
    treemap) program=ambrel version=$treemap_version ;;
    dependencies) program=tindle version=$dependencies_version ;;
    *) return ;;
  esac
  case $sha in *[!0-9a-f]* | '') return ;; esac
  dir=$cache_dir/${kind}_$version
  page=$dir/$sha.html
  [ -e "$page" ] && return
  input=$data_dir/_artifacts/$(printf %.2s "$sha")/$sha
  mkdir -p "$dir" || { fail "cannot create $dir"; return; }
  tmp=$(mktemp "$dir/.$sha.XXXXXX") || { fail "cannot create a file in $dir"; return; }
  bounded "$program" "$input" > "$tmp"
  status=$?
  if [ "$status" -eq 0 ] && chmod 644 "$tmp" && mv -f "$tmp" "$page"; then
    return
  fi
  rm -f "$tmp"
  case $status in
    0) fail "cannot write $page" ;;
    124 | 137) fail "$program ran longer than $time_limit s on $input ($kind of artifact $sha) and was stopped" ;;
    *) fail "$program failed on $input ($kind of artifact $sha; exit status $status, memory limit $memory_limit bytes)" ;;
  esac
  # A directory marked complete is no longer: batch-viz.sh must run again.
  [ -n "$uuid" ] && rm -f "$dir/.done"
}

while read -r kind sha; do
  [ -n "$kind" ] && render "$kind" "$sha"
done <<INPUTS
$inputs
INPUTS

if [ -z "$uuid" ]; then
  if [ "$failed" -eq 0 ]; then
    for dir in "$cache_dir/treemap_$treemap_version" "$cache_dir/dependencies_$dependencies_version"; do
      mkdir -p "$dir" && : > "$dir/.done" || fail "cannot mark $dir complete"
    done
  else
    echo "batch-viz.sh: not marking the cache complete after failures" >&2
  fi
fi
exit "$failed"
