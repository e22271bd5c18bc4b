#!/bin/sh
# The Debian package: tools/make-deb builds kelvaros_VERSION_amd64.deb from
# debian/ (lintian: no error, no warning), whose version must be the tool's
# (src/seam/platform.h) and debian/changelog's. Unpacked into a scratch
# root, it must hold exactly what the install rule puts in place (a staged
# `cmake --install` of this build with the prefix /usr), kelvaros in sbin,
# the manual pages compressed, and Debian's own files in
# /usr/share/doc/kelvaros; its data files byte for byte; and its programs
# must run from there: kelvaros --version, kelvaros-checksum on the sample
# image, and kelvaros-sim flashing the sample from a scratch directory.
#
#   test_deb.sh BUILD_DIR SOURCE_DIR        (exit 77: a tool is missing)
set -eu
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
for tool in dpkg-buildpackage dh lintian dpkg-deb; do
    command -v $tool >/dev/null || { echo "missing $tool (the deb group of tools/install-deps)"; exit 77; }
done
. "$source/tests/keep_manifest.sh"

started=$(date +%s)
"$source/tools/make-deb" "$build/deb-test" > "$work/make-deb.out" 2>&1 || {
    cat "$work/make-deb.out"
    echo "FAIL: make-deb"
    exit 1
}
echo "---- lintian"
sed '$d' "$work/make-deb.out"
echo "----"
deb=$(tail -n 1 "$work/make-deb.out")
echo "built and checked by lintian in $(($(date +%s) - started)) s: $deb ($(wc -c < "$deb") bytes)"

version=$("$source/tools/kelvaros-version" "$source")
changelog=$(dpkg-parsechangelog -l "$source/debian/changelog" -SVersion)
[ "$changelog" = "$version" ] || fail "debian/changelog says $changelog, platform.h $version"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version: $(dpkg-deb -f "$deb" Version)"
[ "$(basename "$deb")" = "kelvaros_${version}_amd64.deb" ] || fail "the package's name: $(basename "$deb")"

root="$work/root"
dpkg-deb -x "$deb" "$root"

# What the install rule puts in place, as the package must hold it.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/stage" && find . ! -type d | sed 's|^\.||' |
    sed -e 's|^/usr/bin/kelvaros$|/usr/sbin/kelvaros|' -e 's|^/usr/share/man/.*\.1$|&.gz|' |
    sort) > "$work/expected"
printf '%s\n' /usr/share/doc/kelvaros/README.md.gz /usr/share/doc/kelvaros/changelog.gz \
    /usr/share/doc/kelvaros/copyright >> "$work/expected"
sort -o "$work/expected" "$work/expected"
(cd "$root" && find . ! -type d | sed 's|^\.||' | sort) > "$work/packaged"
if ! diff "$work/expected" "$work/packaged" > "$work/diff"; then
    fail "the package's files are not the install rule's (< the rule, > the package):"
    cat "$work/diff"
fi
for file in $(cd "$work/stage" && find . -type f -path './usr/share/kelvaros/*'); do
    cmp -s "$work/stage/$file" "$root/$file" || fail "${file#.} differs from the installed one"
done
for page in kelvaros kelvaros-sim kelvaros-checksum; do
    gzip -dc "$root/usr/share/man/man1/$page.1.gz" | cmp -s - "$source/docs/$page.1" ||
        fail "the package's $page.1 is not docs/$page.1"
done

# The unpacked programs, run there.
out=$("$root/usr/sbin/kelvaros" --version) || fail "kelvaros --version exits $?"
case $out in *"$version"*) ;; *) fail "kelvaros --version says: $out" ;; esac
"$root/usr/bin/kelvaros-checksum" --check "$root/usr/share/kelvaros/demo.bin" >/dev/null ||
    fail "kelvaros-checksum --check refuses the packaged demo.bin"
mkdir "$work/pc"
cp "$root/usr/share/kelvaros/KELVAROS.B02" "$root/usr/share/kelvaros/demo.bin" "$work/pc/"
(cd "$work/pc" && "$root/usr/bin/kelvaros-sim" --keys y --flash flash.img --screen text -- demo.bin) \
    > "$work/flash.out" 2>&1 || { fail "the packaged kelvaros-sim cannot flash the sample"; cat "$work/flash.out"; }
grep -q 'Flashing successfully !!!' "$work/flash.out" || fail "no successful flash on the screen"
cmp -s "$work/pc/flash.img" "$work/pc/demo.bin" || fail "the simulated controller does not hold demo.bin"
[ $failed -eq 0 ] && echo "the package holds the install rule's files and its programs run"
exit $failed
