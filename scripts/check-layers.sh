#!/usr/bin/env bash
# Checks that includes in src/ point only downward: a file may include its
# own folder and the folders listed before it. Also refuses a bare
# fire-and-forget completion token: background work starts through
# spawnGuarded or spawnLogged, so that a failure is never lost.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(base os net config tunnel script diagnostics service "setup desktop" shell)
declare -A level
for i in "${!layers[@]}"; do
  for folder in ${layers[$i]}; do level[$folder]=$i; done
done

status=0
while IFS= read -r file; do
  folder=${file#src/}
  folder=${folder%%/*}
  [ -n "${level[$folder]+x}" ] || { echo "$file: folder $folder has no layer" >&2; status=1; continue; }
  while IFS= read -r inc; do
    target=${inc%%/*}
    [ -n "${level[$target]+x}" ] || continue
    if [ "$target" != "$folder" ] && [ "${level[$target]}" -ge "${level[$folder]}" ]; then
      echo "$file includes $inc: $target is not below $folder" >&2
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find src -mindepth 2 -name '*.h' -o -mindepth 2 -name '*.cpp' | sort)

# The token's name is spelled as a pattern, so this script does not match itself.
if grep -rnE 'asio::detache[d]' src; then
  echo "background work must start through spawnGuarded or spawnLogged" >&2
  status=1
fi
exit $status
