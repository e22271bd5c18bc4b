#!/bin/sh
# What users read must hold: `make install` puts every program (stripped),
# a manual page for each and the sample files in place, and takes them away
# again; each page renders with `man -l` without a single warning and
# points to the others; the installed tools run as the pages say; the
# README's and the pages' lists of switches, chipsets, faults and timings
# are the ones `--help` prints; and every command example of the README
# that needs nothing but the build (the lines that start with build/) exits
# 0 and leaves git seeing nothing new in a checkout. (groff's "w" is every
# warning; its "all" leaves out unknown macros.)
#
#   check_docs.sh BUILD_DIR SOURCE_DIR
set -eu
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
. "$source/tests/keep_manifest.sh"

# ---------------------------------------------------------------------------
# The install tree
# ---------------------------------------------------------------------------

# Staged, as a packager installs: a prefix that is nowhere on this machine
# under DESTDIR, so that an uninstall that forgot DESTDIR finds nothing to
# remove outside the test's own directory.
fake_prefix=/kelvaros-docs-check-prefix
stage="$work/stage"
prefix="$stage$fake_prefix"
DESTDIR="$stage" cmake --install "$build" --prefix "$fake_prefix" --strip >/dev/null
programs="kelvaros-sim kelvaros-checksum"
[ -x "$build/kelvaros" ] && programs="kelvaros $programs"
for program in $programs; do
    if [ ! -x "$prefix/bin/$program" ]; then
        fail "make install leaves out $program"
    elif readelf -S "$prefix/bin/$program" | grep -q '\.symtab'; then
        fail "make install leaves $program unstripped"
    fi
done
for data in examples/KELVAROS.B02:KELVAROS.B02 examples/demo.bin:demo.bin \
            docs/report.schema.json:report.schema.json \
            examples/fleet/update.yml:fleet/update.yml examples/fleet/README.md:fleet/README.md; do
    cmp -s "$source/${data%%:*}" "$prefix/share/kelvaros/${data#*:}" ||
        fail "make install leaves out share/kelvaros/${data#*:}"
done
# The report's schema, where the tool's page points.
cmp -s "$source/docs/report.schema.json" "$prefix/share/kelvaros/report.schema.json" ||
    fail "make install leaves out share/kelvaros/report.schema.json"
grep -q 'share/kelvaros/report\.schema\.json' "$source/docs/kelvaros.1" ||
    fail "kelvaros.1 does not point at the installed share/kelvaros/report.schema.json"

for page in kelvaros kelvaros-sim kelvaros-checksum; do
    file="$prefix/share/man/man1/$page.1"
    # From another directory, as a user runs it: a relative .so would fail.
    if ! (cd "$work" && MANWIDTH=80 man --warnings=w -l "$file") >"$work/out" 2>"$work/err"; then
        fail "man -l $page.1 failed"
    fi
    if [ -s "$work/err" ]; then
        fail "man -l $page.1 warns:"
        cat "$work/err"
    fi
    grep -q "^NAME" "$work/out" || fail "man -l $page.1 shows no NAME section"
    grep -q "^       $page - " "$work/out" || fail "$page.1 is not the page of $page"
    for other in kelvaros kelvaros-sim kelvaros-checksum; do
        [ "$other" = "$page" ] && continue
        sed -n '/^SEE ALSO/,$p' "$work/out" | grep -q "$other(1)" || fail "$page.1 has no SEE ALSO $other(1)"
    done
done

# The installed tools, as the pages use them: the sample image checked, and
# a whole run of it with the installed burner file beside it.
"$prefix/bin/kelvaros-checksum" --check "$prefix/share/kelvaros/demo.bin" >/dev/null ||
    fail "kelvaros-checksum --check refuses the installed demo.bin"
mkdir "$work/pc"
cp "$prefix/share/kelvaros/KELVAROS.B02" "$prefix/share/kelvaros/demo.bin" "$work/pc/"
(cd "$work/pc" && "$prefix/bin/kelvaros-sim" --keys y -- demo.bin) >/dev/null 2>&1 ||
    fail "the installed kelvaros-sim cannot flash the installed sample"
# Without a KELVAROS.B02 beside them the installed programs name the sample
# that the install put beside them (the Linux tool with its ports denied and
# a fake tree of the kernel's files, as every test runs it).
mkdir "$work/noburner"
cp "$prefix/share/kelvaros/demo.bin" "$work/noburner/"
sample="$prefix/share/kelvaros/KELVAROS.B02"
(cd "$work/noburner" && "$prefix/bin/kelvaros-sim" --screen none -- /I demo.bin) >/dev/null 2>"$work/err" || true
grep -qF "KELVAROS.B02: No such file or directory (the burner code is read from the simulated PC's current directory, --dir; a sample: $sample)" "$work/err" ||
    fail "the installed kelvaros-sim does not name the installed sample: $(cat "$work/err")"
if [ -x "$prefix/bin/kelvaros" ] && [ -x "$build/kelvaros_portless" ]; then
    mkdir "$work/fakeroot"
    (cd "$work/noburner" && KELVAROS_TEST_ROOT="$work/fakeroot" "$build/kelvaros_portless" --kill \
        "$prefix/bin/kelvaros" /I demo.bin) >/dev/null 2>"$work/err" || true
    grep -qF "KELVAROS.B02: No such file or directory (the burner code is read from the current directory: copy in the one that comes with the firmware; the sample $sample is for /I runs only)" "$work/err" ||
        fail "the installed kelvaros does not name the installed sample: $(cat "$work/err")"
fi

# The quick start's first runs on the simulated PC, as the README has them,
# the installed tree standing for /usr/local, in a home of their own: the
# lines as one script (a compare's status 2 is an answer, not a failure:
# the statuses its comments promise are held instead).
awk '/^    mkdir -p ~\/kelvaros-try/ { on = 1 } on && !/^    / { exit } on { sub(/^    /, ""); print }' \
    "$source/README.md" | sed "s|/usr/local|$prefix|g" >"$work/quickstart"
[ -s "$work/quickstart" ] || fail "no quick start runs found in README.md"
mkdir "$work/home"
if ! (HOME="$work/home" PATH="$prefix/bin:$PATH" sh "$work/quickstart") </dev/null >"$work/out" 2>&1; then
    fail "the quick start's runs fail:"
    tail -5 "$work/out"
fi
sed -n 's/.*# \([0-9]*\): .*/\1/p' "$work/quickstart" >"$work/promised"
sed -n 's/^exit status \([0-9]*\)$/\1/p' "$work/out" >"$work/got"
[ -s "$work/promised" ] && cmp -s "$work/promised" "$work/got" ||
    fail "the quick start's exit statuses are not the ones its comments give: $(tr '\n' ' ' <"$work/got")"
[ -f "$work/home/kelvaros-try/KVOLD000.BIN" ] || fail "the quick start's update saved no old flash"

make -s -C "$source" uninstall BUILD="$build" PREFIX="$fake_prefix" DESTDIR="$stage" >/dev/null
left=$(find "$prefix" -type f | head -5)
[ -z "$left" ] || fail "make uninstall leaves $left"
[ ! -d "$prefix/share/kelvaros" ] || fail "make uninstall leaves share/kelvaros"

# ---------------------------------------------------------------------------
# The lists against --help
# ---------------------------------------------------------------------------

# Roff's escapes out, for comparing text.
unroff() { sed -e 's/\\-/-/g' -e 's/\\(mu/x/g' -e 's/\\fR//g; s/\\fB//g; s/\\fI//g'; }

same_list() {  # WHAT EXPECTED-FILE GOT-FILE
    if ! diff "$2" "$3" >"$work/diff"; then
        fail "$1 differs from --help (< --help, > the document):"
        cat "$work/diff"
    fi
}

# The switches: "LETTER|help line", in the order of the table.
"$build/kelvaros-sim" --help | sed -n 's/^  \(\/[A-Z][a-z]*\)  *\(.*\)$/\1|\2/p' >"$work/switches"
[ -s "$work/switches" ] || fail "kelvaros-sim --help lists no switches"
if [ -x "$build/kelvaros" ]; then
    "$build/kelvaros" --help | sed -n 's/^  \(\/[A-Z][a-z]*\)  *\(.*\)$/\1|\2/p' >"$work/got"
    same_list "kelvaros --help's switches" "$work/switches" "$work/got"
fi
sed -n 's/^| `\(\/[A-Z][a-z]*\)` | \(.*\) |$/\1|\2/p' "$source/README.md" | tr -d '`' >"$work/got"
same_list "README.md's table of switches" "$work/switches" "$work/got"
# In the page: each switch's .TP item, its first line the help line as a
# sentence.
awk '/^\.TP/ { tp = 1; next }
     tp && /^\.BI? \/[A-Z]/ {
         name = $2; for (i = 3; i <= NF; ++i) name = name $i
         getline text
         print name "|" tolower(substr(text, 1, 1)) substr(text, 2)
     }
     { tp = 0 }' "$source/docs/kelvaros.1" | unroff | sed 's/\.$//' >"$work/got"
same_list "kelvaros.1's switches" "$work/switches" "$work/got"

# The simulated PC's names: the values --help lists for OPTION, one a line.
help_names() {
    "$build/kelvaros-sim" --help | sed -n "s/^  $1 [A-Z=]*  *//p" |
        sed -e 's/^repeatable: //' -e 's/ (1 tick.*//' -e 's/ (default)//' -e 's/ or /, /' |
        tr ',' '\n' | sed 's/^ *//' | grep . | sort
}
# The names the README's row of OPTION marks with backticks.
readme_names() {
    grep "^| \`$1 " "$source/README.md" | sed 's/^| [^|]* | //' | grep -o '`[a-z][a-z0-9-]*\(=[A-Z:]*\)\{0,1\}`' |
        tr -d '`' | sort -u
}
# The .TP paragraph of OPTION in kelvaros-sim.1, without roff's escapes.
page_paragraph() {
    awk -v option="$1" '/^\.TP/ { inside = 0; next }
        /^\.BI? / { line = $0; gsub(/\\-/, "-", line); if (index(line, option " ") || line ~ option "$") { inside = 1; next } }
        /^\.S[HS]/ { inside = 0 }
        inside' "$source/docs/kelvaros-sim.1" | unroff
}
for option in --chipset --fault --timing; do
    help_names "$option" >"$work/names"
    [ -s "$work/names" ] || fail "kelvaros-sim --help lists no values of $option"
    readme_names "$option" >"$work/got"
    same_list "README.md's $option names" "$work/names" "$work/got"
    # Names like stall=CMD:N are written .BI stall= CMD : N in the page:
    # its marked items are read with their blanks taken out.
    page_paragraph "$option" | sed -E '/^\.BI? [a-z]/ { s/^\.BI? //; s/ //g; }' >"$work/paragraph"
    while read -r name; do
        grep -qF -- "$name" "$work/paragraph" || fail "kelvaros-sim.1's $option leaves out $name"
    done <"$work/names"
    # What the page marks as a name (.B or .BI items) must be one.
    page_paragraph "$option" | grep -E '^\.BI? [a-z]' | sed -E 's/^\.BI? //; s/ //g' | sort -u >"$work/marked" || true
    while read -r name; do
        grep -qx -- "$name" "$work/names" || fail "kelvaros-sim.1's $option names $name, which --help does not"
    done <"$work/marked"
done

# The chipsets the tool knows (the machines but the two without one), as the
# USB step shows them, in the tool's page.
help_names --chipset | grep -vx 'unknown\|no-pci' | tr a-z A-Z >"$work/chipsets"
while read -r chipset; do
    unroff <"$source/docs/kelvaros.1" | grep -qw -- "$chipset" || fail "kelvaros.1 does not name the chipset $chipset"
done <"$work/chipsets"

# The sample flash run's access count, as the README and the page quote it.
accesses=$(cd "$source/examples" && "$build/kelvaros-sim" --keys y --screen none -- demo.bin 2>&1 >/dev/null |
    sed -n 's/^tq3370: accesses \([0-9]*\),.*/\1/p' | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta')
[ -n "$accesses" ] || fail "the sample flash run gives no summary line"
grep -q "says $accesses\." "$source/README.md" || fail "README.md does not quote the sample run's $accesses accesses"
grep -q "run $accesses here" "$source/docs/kelvaros-sim.1" || fail "kelvaros-sim.1 does not quote the sample run's $accesses accesses"

# ---------------------------------------------------------------------------
# The README's examples
# ---------------------------------------------------------------------------

# Run in a checkout of their own: a git work tree with the source's
# .gitignore files and examples/, build/ a directory of links to the build's
# programs, so that an example that writes leaves the source tree alone;
# after each, git must see nothing new or changed there, as in a real
# checkout.
mkdir "$work/run"
(cd "$source" && find . -name .gitignore -not -path './build*' -not -path './.git/*') |
    while IFS= read -r ignore; do
        mkdir -p "$work/run/$(dirname "$ignore")"
        cp "$source/$ignore" "$work/run/$ignore"
    done
cp -R "$source/examples" "$work/run/examples"
mkdir "$work/run/build"
ln -s "$build"/* "$work/run/build/"
git_run() { git -C "$work/run" -c user.name=check -c user.email=check@localhost -c commit.gpgsign=false "$@"; }
git_run init -q
git_run add -A
git_run commit -q -m "the checkout"
grep '^    build/' "$source/README.md" | sed 's/^    //' >"$work/examples"
grep -E '^    [^ ].*\| *build/' "$source/README.md" | sed 's/^    //' >>"$work/examples"
[ -s "$work/examples" ] || fail "no command examples found in README.md"
while IFS= read -r line; do
    if ! (cd "$work/run" && sh -c "$line") </dev/null >"$work/out" 2>&1; then
        fail "README example exits non-zero: $line"
        tail -5 "$work/out"
    elif [ -n "$(git_run status --porcelain)" ]; then
        fail "README example leaves the checkout changed: $line"
        git_run status --porcelain
    else
        echo "ok: $line"
    fi
done <"$work/examples"
exit $failed
