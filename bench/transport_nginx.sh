#!/bin/sh
# The transport benchmark's name for bench/nginx.sh, which says what it serves.
exec "$(dirname "$0")/nginx.sh" "$@"
