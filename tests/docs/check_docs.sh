#!/bin/sh
# What users read must hold: `make install` puts every program and both
# manual pages in place, each page renders with `man -l` without a single
# warning, and every command example of the README that needs nothing but
# the build (the lines that start with build/) exits 0. (groff's "w" is
# every warning; its "all" leaves out unknown macros.)
#
#   check_docs.sh BUILD_DIR SOURCE_DIR
set -eu
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for program in kelvaros-sim kelvaros-checksum; do
    [ -x "$work/prefix/bin/$program" ] || fail "make install leaves out $program"
done
if [ -x "$build/kelvaros" ] && [ ! -x "$work/prefix/bin/kelvaros" ]; then
    fail "make install leaves out kelvaros"
fi

for page in kelvaros kelvaros-sim; do
    file="$work/prefix/share/man/man1/$page.1"
    # From another directory, as a user runs it: a relative .so would fail.
    if ! (cd "$work" && MANWIDTH=80 man --warnings=w -l "$file") >"$work/out" 2>"$work/err"; then
        fail "man -l $page.1 failed"
    fi
    if [ -s "$work/err" ]; then
        fail "man -l $page.1 warns:"
        cat "$work/err"
    fi
    grep -q "^NAME" "$work/out" || fail "man -l $page.1 shows no NAME section"
done

# Run where build/ is the build and examples/ a copy of the samples, so
# that an example that writes leaves the source tree alone.
mkdir "$work/run"
ln -s "$build" "$work/run/build"
cp -R "$source/examples" "$work/run/examples"
grep '^    build/' "$source/README.md" | sed 's/^    //' >"$work/examples"
grep -E '^    [^ ].*\| *build/' "$source/README.md" | sed 's/^    //' >>"$work/examples"
[ -s "$work/examples" ] || fail "no command examples found in README.md"
while IFS= read -r line; do
    if ! (cd "$work/run" && sh -c "$line") </dev/null >"$work/out" 2>&1; then
        fail "README example exits non-zero: $line"
        tail -5 "$work/out"
    else
        echo "ok: $line"
    fi
done <"$work/examples"
exit $failed
