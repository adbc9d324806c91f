#!/bin/sh
# An example upload hook. vardek-web starts every executable *.sh file of
# /etc/vardek-web/upload-hooks/ in the background after each build with a
# main binary, as the service's user, with these arguments:
#   --build-time=YYYYMMDDhhmmss --sha256=HEX --job=NAME --uuid=UUID
#   --platform=NAME --cache-dir=DIR --data-dir=DIR
#   --main-binary-filepath=PATH  FILE (the stored main binary)
# Job and platform names come from the uploader: quote them, and never pass
# them to eval or to a shell command line.
# This one logs a line per build (to the journal under systemd). To use it:
#   install -m 755 log-build.sh /etc/vardek-web/upload-hooks/
set -eu
job= uuid= platform= sha256=
for arg in "$@"; do
  case $arg in
    --job=*) job=${arg#--job=} ;;
    --uuid=*) uuid=${arg#--uuid=} ;;
    --platform=*) platform=${arg#--platform=} ;;
    --sha256=*) sha256=${arg#--sha256=} ;;
  esac
done
printf 'vardek-web hook: build %s of job %s on %s, main binary sha256 %s\n' \
  "$uuid" "$job" "$platform" "$sha256" >&2
