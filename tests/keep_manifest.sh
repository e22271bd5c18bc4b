# Sourced by the tests that install into a scratch root ($build set): a
# scratch directory $work, removed at the exit, and the build's install
# manifest kept as it was (a real install's must survive a scratch one, or
# `make uninstall` would remove the wrong files); fail records a failure.
work=$(mktemp -d)
manifest="$build/install_manifest.txt"
[ -f "$manifest" ] && cp "$manifest" "$work/manifest.saved"
restore() {
    if [ -f "$work/manifest.saved" ]; then cp "$work/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
    rm -rf "$work"
}
trap restore EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
