#!/usr/bin/env bash
# Shows the engine doing its job on a copy of examples/demo-host: a backup, the list, a check
# of the backup file, a change to a document, a restore that brings it back, the junk scan.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
tarsek="$build/bin/tarsek"
scratch="$build/demo"
host="$scratch/host"

# A fresh copy every time; the one in the repository is never touched.
rm -rf "$scratch"
mkdir -p "$scratch"
cp -a "$root/examples/demo-host" "$host"
chmod 600 "$host/Keychain/keychain.plist"
export TARSEK_HOST="$host"

say() { printf '\n== %s\n' "$*"; }
run() { printf '$ tarsek %s\n' "$*"; "$tarsek" --quiet "$@"; }
note="$host/Data/Documents/Ghi chú.txt"

say "The host: $(sed -n 's:.*<string>\(com\.[^<]*\)</string>.*:\1:p' "$host/Bundle/Info.plist" | head -n 1) in $host"
printf 'Documents:\n'; (cd "$host/Data/Documents" && find . -type f | sort | sed 's/^\./  /')
printf 'The note says: %s\n' "$(cat "$note")"

say "1. Back up the container and the keychain"
run backup "Trước chuyến đi"

say "2. The backups on this device"
run list
id="$("$tarsek" --json list | sed -n 's/.*"backupID": "\([^"]*\)".*/\1/p' | head -n 1)"

say "3. Check the backup file without restoring it"
run verify "$id"

say "4. The user overwrites the note and adds a file"
echo "Nothing to buy." > "$note"
echo "written after the backup" > "$host/Data/Documents/later.txt"
printf 'The note now says: %s\n' "$(cat "$note")"

say "5. Restore the backup"
run restore "$id"
printf 'The note says again: %s\n' "$(cat "$note")"
printf 'later.txt, which the backup does not hold, is %s\n' \
  "$([ -e "$host/Data/Documents/later.txt" ] && echo "still there" || echo "gone")"

say "6. Leftovers of interrupted work in the backup folder"
touch "$host/Data/Documents/upload.tmp"
mkdir -p "$host/Data/Documents/tarsekbackup_Ghi chú_20261221-101500/Containers"
run junk
run clean --all
run junk

say "7. What the engine wrote down"
run logs

say "Done"
for file in "$host/Data/Documents"/*.tarsekbackup; do
  printf 'The backup file lies at %s\n' "$file"
done
printf 'Its entries: unzip -l "%s"\n' "$file"
