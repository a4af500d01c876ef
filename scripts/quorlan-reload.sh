#!/bin/sh
# Reloads the QCL program file of a running quorland: loads it under a new
# name, switches requests to it, then discards what the start and earlier
# reloads left (the programs named boot... and reload_...), except the
# program it replaced, which stays to roll back to with qcl.use, and any
# that a label refers to. Programs loaded by hand under other names stay.
# The new name is reload_ and the time to the second, with _2, _3, ...
# added when that name is taken, so two reloads in one second both load.
# Installed as quorlan-reload beside quorland; it runs the quorlanadm
# installed beside it (or the first on PATH).
set -eu
me=$(basename "$0")
usage() {
	echo "usage: $me [-n dir] file"
	echo "Loads the QCL program file into the quorland of working" \
	    "directory dir (default /var/run/quorland) under a new name," \
	    "switches to it, and discards the programs earlier reloads and" \
	    "the start loaded, except the one it replaced."
}
case ${1:-} in
--help)
	usage
	exit 0 ;;
esac
dir=/var/run/quorland
while getopts hn: o; do
	case $o in
	h)	usage
		exit 0 ;;
	n)	dir=$OPTARG ;;
	*)	usage >&2
		exit 2 ;;
	esac
done
shift $((OPTIND - 1))
if [ $# -ne 1 ]; then
	usage >&2
	exit 2
fi
file=$1

adm=$(dirname "$0")/../bin/quorlanadm
if [ ! -f "$adm" ] || [ ! -x "$adm" ]; then
	adm=quorlanadm
fi
cli() {
	"$adm" -n "$dir" "$@"
}

# The program in use now is the one to roll back to.
list=$(cli qcl.list)
old=$(printf '%s\n' "$list" | awk '$1 == "active" { print $5 }')

# A name no program has: the CLI refuses one that is taken (by an earlier
# reload in the same second, or one running meanwhile) before it compiles
# anything, and then the next one is tried.
base=reload_$(date +%Y%m%d_%H%M%S)
new=$base
i=1
while :; do
	if out=$(cli qcl.load "$new" "$file" 2>&1); then
		# The compiler's warnings, if any.
		[ -z "$out" ] || printf '%s\n' "$out"
		break
	fi
	case $out in
	*"Already a QCL named $new"*) ;;
	*)
		printf '%s\n' "$out" >&2
		echo "$me: $file not loaded; $old stays in use" >&2
		exit 1 ;;
	esac
	i=$((i + 1))
	if [ $i -gt 100 ]; then
		echo "$me: no free name after $new" >&2
		exit 1
	fi
	new=${base}_$i
done
if ! cli qcl.use "$new"; then
	echo "$me: $new loaded but not in use; $old stays in use" >&2
	exit 1
fi

# Labelled programs and labels have more columns; programs being discarded
# say "discarded".
gone=$(cli qcl.list | awk -v new="$new" -v old="$old" '
	$1 == "available" && NF == 5 && $5 != new && $5 != old &&
	    $5 ~ /^(boot[0-9]*|reload_.*)$/ { print $5 }')
if [ -n "$gone" ]; then
	# shellcheck disable=SC2086
	if ! cli qcl.discard $gone; then
		echo "$me: $new is in use, but discarding" $gone "failed" >&2
		exit 1
	fi
fi
