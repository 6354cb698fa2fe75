#!/bin/sh
# Makes DOCS/Kelvo Transform/Before a folder nobody can write, root included
# (the tests run as root, for whom the write bits alone change nothing), or
# undoes it. Where the file system refuses the immutable flag the folder
# keeps only its mode, and the test that uses it says it is skipped.
set -u
what=$1 docs=$2
before="$docs/Kelvo Transform/Before"
if [ -d "$before" ]; then chattr -i "$before" 2>/dev/null; chmod u+w "$before"; fi
[ "$what" = undo ] && { rm -rf "$docs"; exit 0; }
rm -rf "$docs"
mkdir -p "$before" "$docs/Kelvo Transform/After" || exit 1
chmod a-w "$before"
chattr +i "$before" 2>/dev/null || true
