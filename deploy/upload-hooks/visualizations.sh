#!/bin/sh
# The upload hook that renders a new build's visualisations into the cache
# vardek-web serves (see batch-viz.sh, which does the work, for the files).
# vardek-web starts it in the background after each build with a main binary;
# of its arguments only --uuid, --data-dir and --cache-dir are used, and
# batch-viz.sh checks the UUID before using it. Job and platform names are
# never read. Failures are logged on standard error (the journal under
# systemd) and concern nothing but the cache. ambrel, tindle, batch-viz.sh
# and vardek-db are taken from PATH.
#
# The renderers' limits are batch-viz.sh's: --timeout=SECONDS and
# --memory=BYTES, given here or by the variables VARDEK_RENDER_TIMEOUT and
# VARDEK_RENDER_MEMORY of the server's environment (/etc/default/vardek-web);
# by default 60 s and 512 MiB.
set -u
uuid= data_dir= cache_dir=
for arg in "$@"; do
  case $arg in
    --uuid=*) uuid=${arg#--uuid=} ;;
    --data-dir=*) data_dir=${arg#--data-dir=} ;;
    --cache-dir=*) cache_dir=${arg#--cache-dir=} ;;
    --timeout=*) VARDEK_RENDER_TIMEOUT=${arg#--timeout=}; export VARDEK_RENDER_TIMEOUT ;;
    --memory=*) VARDEK_RENDER_MEMORY=${arg#--memory=}; export VARDEK_RENDER_MEMORY ;;
  esac
done
if [ -z "$uuid" ] || [ -z "$data_dir" ] || [ -z "$cache_dir" ]; then
  echo "visualizations.sh: --uuid, --data-dir and --cache-dir are required" >&2
  exit 2
fi
command -v batch-viz.sh > /dev/null || { echo "visualizations.sh: batch-viz.sh not found on PATH" >&2; exit 1; }
exec batch-viz.sh "--data-dir=$data_dir" "--cache-dir=$cache_dir" "--uuid=$uuid"
