#!/usr/bin/env bash
# Makes the .deb from a configured and built tree, unpacks it into a scratch root with dpkg -x
# and runs the programs from there; checks that the man page lists every option of -h with its
# text.
#   packaging/test_deb.sh BUILD_DIR MAN_PAGE_SOURCE
set -euo pipefail
build=$(cd "$1" && pwd)
man_source=$2
scratch=$(mktemp -d /tmp/qc-deb-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! (cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -B "$scratch/out") \
  >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack"
fi
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}

root=$scratch/root
dpkg -x "$deb" "$root"
for f in bin/quillop-connectivity-sidecar bin/quillop-ticket-check bin/quillop-device-sim \
  bin/rtc-probe share/man/man1/quillop-connectivity-sidecar.1.gz \
  share/doc/quillop-connectivity-sidecar/ipc.md; do
  [ -f "$root/usr/$f" ] || fail "missing /usr/$f"
done
for f in "$root"/usr/bin/*; do [ -x "$f" ] || fail "$f is not executable"; done
# Only the programs and their documents: no headers, libraries or tests.
extra=$(cd "$root" && find . -type f | grep -v -e '^\./usr/bin/' -e '^\./usr/share/man/man1/' \
  -e '^\./usr/share/doc/quillop-connectivity-sidecar/' || true)
[ -z "$extra" ] || fail "unexpected files: $extra"

sidecar=$root/usr/bin/quillop-connectivity-sidecar
version=$("$sidecar" --version) || fail "--version exited $?"
[[ $version =~ ^quillop-connectivity-sidecar\ ([^ ]+)\ protocol=1$ ]] ||
  fail "--version printed: $version"
[ "$(dpkg-deb -f "$deb" Version)" = "${BASH_REMATCH[1]}" ] ||
  fail "package version $(dpkg-deb -f "$deb" Version) is not ${BASH_REMATCH[1]}"
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || fail "Depends lacks libssl3"
status=0
"$sidecar" --ice-host x >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "a missing host exited $status, not 2"
"$root/usr/bin/quillop-ticket-check" -h >/dev/null 2>&1 || fail "quillop-ticket-check -h"
"$root/usr/bin/quillop-device-sim" -h >/dev/null 2>&1 || fail "quillop-device-sim -h"

# The installed page is the source page; every option and usage text of -h is in it.
zcat "$root/usr/share/man/man1/quillop-connectivity-sidecar.1.gz" | cmp -s - "$man_source" ||
  fail "installed man page differs from $man_source"
page=$(sed -e '/^\.\(TH\|SH\|SS\|nf\|fi\|PP\|TP\|br\)/d' -e 's/^\.[A-Z][A-Z]* //' \
  -e 's/\\-/-/g' -e 's/"//g' "$man_source" | tr '\n' ' ' | tr -s ' ')
usage=$("$sidecar" -h 2>&1 >/dev/null) || fail "-h exited $?"
while IFS= read -r line; do
  case "$line" in
    "Usage of "*) ;;
    "  -"*) option=${line#  -}
      [[ $page == *"--$option"* ]] || fail "man page lacks --$option" ;;
    *) text=$(printf '%s' "$line" | sed 's/^[[:space:]]*//')
      [[ $page == *"$text"* ]] || fail "man page lacks the usage text: $text" ;;
  esac
done <<<"$usage"
echo "ok: $(basename "$deb") installs into a scratch root; $version"
