#!/bin/sh
# Before the Windows partition test: writes a GPT image with sgdisk into
# DIR, keeps what `sfdisk --json` says of it beside it, and links the image
# as \\.\PhysicalDriveN in the Wine prefix the tests run in (Wine opens the
# dosdevices entry of that name).
#   wine_disk_image.sh DIR N
set -eu
dir=$1
disk=$2
img=$dir/wine_disk.img
rm -f "$img"
truncate -s 64M "$img"
sgdisk -o -j 4096 -n 1:8192:+32M -t 1:ef00 -n 2:0:+8M -t 2:0c01 -n 3:0:0 -t 3:12345600-1111-2222-3333-444455556666 \
  "$img" >/dev/null
sfdisk --json "$img" > "$dir/wine_disk.json"
prefix=${WINEPREFIX:-$HOME/.wine}
mkdir -p "$prefix/dosdevices"
ln -sfn "$img" "$prefix/dosdevices/physicaldrive$disk"
