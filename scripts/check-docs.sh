#!/usr/bin/env bash
# Builds the reference of the C interface from the public headers with doxygen and fails on any
# warning: an undocumented function, parameter, result, type, member or value.
#   scripts/check-docs.sh [HEADER_DIR [OUTPUT_DIR]]
# HEADER_DIR: the folder with the headers (default: the source tree's sdk/core/include/velksdk; an
# install's include/velksdk checks what ships). OUTPUT_DIR: where the HTML goes (default:
# build/docs). The warnings are printed and also kept in OUTPUT_DIR/warnings.txt. Exit status: 0
# documented, 1 warnings, 2 usage, 77 no doxygen.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
input="${1:-$root/sdk/core/include/velksdk}"
output="${2:-$root/build/docs}"
if ! command -v doxygen >/dev/null; then
    echo "check-docs: doxygen is not installed (Debian package 'doxygen')" >&2
    exit 77
fi
if [ ! -d "$input" ]; then
    echo "check-docs: no header folder '$input'" >&2
    exit 2
fi
mkdir -p "$output"
input="$(cd "$input" && pwd)"
output="$(cd "$output" && pwd)"
warnings="$output/warnings.txt"
status=0
(cd "$output" && VELK_DOCS_INPUT="$input" VELK_DOCS_OUTPUT="$output" \
    doxygen -q "$root/docs/Doxyfile" 2>"$warnings") || status=$?
if [ -s "$warnings" ]; then
    cat "$warnings" >&2
    echo "check-docs: $(grep -cE ": (warning|error):" "$warnings" || true) warning(s) in '$input'" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "check-docs: doxygen failed ($status)" >&2
    exit "$status"
fi
echo "check-docs: every declaration in '$input' is documented; reference in $output/html/index.html"
