#!/bin/sh
# A stand-in that serves by closing its input at once, then lingers.
if [ "${1:-}" = --version ]; then
  echo "quillop-connectivity-sidecar 9.0.0 protocol=1"
  exit 0
fi
exec 0<&-
sleep 3
