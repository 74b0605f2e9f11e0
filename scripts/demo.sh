#!/usr/bin/env bash
# Runs the engine in a fresh simulated host: back up, change the data, restore, look around.
set -euo pipefail
tarsek="$1/tools/tarsek"
host="$1/demo-host"
rm -rf "$host"

step() { printf '\n$ tarsek %s\n' "$*"; "$tarsek" --host "$host" "$@"; }

step init-host --name "Ghi chú"
step backup "Trước chuyến đi"
step list
id=$("$tarsek" --host "$host" list | head -n 1 | cut -c1-36)

printf '\n(the host changes its note and adds a file)\n'
echo "overwritten" > "$host/Data/Documents/Ghi chú.txt"
echo "later" > "$host/Data/Documents/later.txt"
step restore "$id"
printf '\n$ cat "Ghi chú.txt"\n'; cat "$host/Data/Documents/Ghi chú.txt"
printf '$ ls Documents\n'; ls -a "$host/Data/Documents"

touch "$host/Data/Documents/tarsekbackup_Ghi chú_20240101-000000.zip"
step junk
printf '\nlogs: %s\n' "$host/Data/Documents/BackupLogs"
ls "$host/Data/Documents/BackupLogs"
