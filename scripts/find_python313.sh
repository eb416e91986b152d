#!/usr/bin/env bash
# Prints the path of a working CPython 3.13 interpreter (python3.13 on the
# PATH, else a pyenv-installed 3.13), or explains what is missing and fails.
set -u
works() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }

if command -v python3.13 >/dev/null 2>&1 && works python3.13; then
  # A pyenv shim may stand on the PATH; resolve it to the real interpreter.
  python3.13 -c 'import sys; print(sys.executable)'
  exit 0
fi
roots=()
command -v pyenv >/dev/null 2>&1 && roots+=("$(pyenv root)")
roots+=("${PYENV_ROOT:-$HOME/.pyenv}")
for root in "${roots[@]}"; do
  for candidate in "$root"/versions/3.13*/bin/python3.13; do
    case "$candidate" in *t/bin/*) continue ;; esac  # skip free-threaded builds
    if [ -x "$candidate" ] && works "$candidate"; then
      echo "$candidate"
      exit 0
    fi
  done
done
echo "error: CPython 3.13 was not found: no working python3.13 on the PATH and none under pyenv." >&2
echo "       Install it (for example 'pyenv install 3.13') and run this command again." >&2
exit 1
