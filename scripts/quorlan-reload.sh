#!/bin/sh
# Reloads the QCL program file of a running quorland: loads it under a new
# name, switches requests to it, then discards what the start and earlier
# reloads left (the programs named boot... and reload_...), except the
# program it replaced, which stays to roll back to with qcl.use, and any
# that a label refers to. Programs loaded by hand under other names stay.
# The new name is reload_ and the time to the second, with _2, _3, ...
# added when that name is taken, so two reloads in one second both load.
# Reloads of one instance take turns: each holds the instance's reload
# lock from reading the list to its last discard, so none discards what
# another has just loaded or made active.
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
# Commands wait for a compile that runs meanwhile (a load by hand, say):
# as long as a reload's own load may take.
cli_wait=600
cliw() {
	"$adm" -n "$dir" -t "$cli_wait" "$@"
}
# Text others chose (the compiler's messages quote files the jail's user
# writes; a lock holder's command line is its own) is printed with its
# control characters as \xHH, as quorlanadm shows an answer on a terminal:
# what quorlanadm gives a pipe is the bytes as they are.
show() {
	printf '%s\n' "$1" | "$adm" --escape
}

# The working directory as the tools find it from -n.
case $dir in
'')	wd=/var/run/quorland ;;
/*)	wd=$dir ;;
*)	wd=/var/run/$dir ;;
esac

# One reload at a time: the lock is the file the running quorland made for
# it, which only those who can read the CLI's secret may open (anyone who
# can open a file can hold a lock on it), opened for reading, so a reload
# needs no right to write there. It is waited for as long as a slow
# compile of another reload may take.
lock_wait=300
lock=$wd/_.reload_lock
if ! command -v flock >/dev/null; then
	echo "$me: flock (util-linux) is not installed; $file not loaded" >&2
	exit 1
fi
# quorlanadm opens the lock as the file quorland made (reached by a path
# no other user could point at another instance or a directory of theirs,
# without following a link or waiting for a FIFO) and runs this script
# again with it open as descriptor 9: a shell's open would do neither.
if [ "${QUORLAN_RELOAD_LOCK_FD:-}" != 9 ]; then
	st=0
	QUORLAN_RELOAD_LOCK_FD=9 "$adm" --reload-lock "$dir" 9 /bin/sh "$0" \
	    -n "$dir" -- "$file" || st=$?
	case $st in
	3)	;;
	4)	echo "$me: $file not loaded" >&2
		exit 1 ;;
	*)	exit "$st" ;;
	esac
	# No instance there: quorlanadm says why. Else its log does.
	cli qcl.list >/dev/null || exit 1
	echo "$me: quorland made no reload lock $lock (its log says why);" \
	    "$file not loaded" >&2
	exit 1
fi
unset QUORLAN_RELOAD_LOCK_FD
# One process as " pid N (user U: command line)", on one line: the command
# line's own line breaks as \x0a (show escapes its other control bytes).
proc() {
	user=$(stat -c %U "/proc/$1" 2>/dev/null) || user='?'
	args=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | LC_ALL=C awk '
	    NR > 1 { printf "\\x0a" } { printf "%s", $0 }') || args=
	printf ' pid %s (user %s: %s)' "$1" "$user" "${args% }"
}
# What holds the lock, as far as this user may see: the process that took
# it, else (flock(1) took it and is gone) those that have it open.
holder() {
	ids=$(stat -L -c '%Hd %Ld %i' "$lock" 2>/dev/null) || return 0
	pid=$(printf '%s\n' "$ids" | awk '
	NR == 1 { id = sprintf("%02x:%02x:%s", $1, $2, $3); next }
	$2 == "FLOCK" && $6 == id { print $5; exit }' - /proc/locks \
	    2>/dev/null) || pid=
	if [ -n "$pid" ] && [ -d "/proc/$pid" ]; then
		printf ' by'
		proc "$pid"
		return 0
	fi
	path=$(readlink -f "$lock") || return 0
	sep=' (open in'
	for fd in $(find /proc/[0-9]*/fd -maxdepth 1 -lname "$path" \
	    2>/dev/null | head -n 3); do
		pid=${fd#/proc/}
		printf '%s' "$sep"
		proc "${pid%%/*}"
		sep=','
	done
	[ "$sep" = , ] && printf ')'
	return 0
}
if ! flock -w "$lock_wait" 9; then
	exec 9<&-
	msg="$me: the reload lock $lock is still held after $lock_wait s"
	show "$msg$(holder); $file not loaded" >&2
	exit 1
fi

# The program in use now is the one to roll back to.
list=$(cliw qcl.list) || exit 1
old=$(printf '%s\n' "$list" | awk '$1 == "active" { print $5 }')

# The path as one word of a CLI line: in double quotes, with backslash,
# quote and control bytes escaped, so that blanks, quotes and line ends in
# it reach the manager as they are.
qfile=$(LC_ALL=C QR_FILE=$file awk 'BEGIN {
	for (i = 1; i < 32; i++)
		esc[sprintf("%c", i)] = sprintf("\\%03o", i)
	esc[sprintf("%c", 127)] = "\\177"
	esc["\\"] = "\\\\"
	esc["\""] = "\\\""
	s = ENVIRON["QR_FILE"]
	o = ""
	for (i = 1; i <= length(s); i++) {
		c = substr(s, i, 1)
		o = o ((c in esc) ? esc[c] : c)
	}
	printf "\"%s\"\n", o
}')

# A name no program has: the CLI refuses one that is taken (by an earlier
# reload in the same second, or a program loaded by hand meanwhile)
# before it compiles anything, and then the next one is tried. The
# compile may take longer than quorlanadm's usual wait for an answer: a
# load that gave none is not reported as failed.
base=reload_$(date +%Y%m%d_%H%M%S)
new=$base
i=1
while :; do
	st=0
	out=$(cliw qcl.load "$new" "$qfile" 2>&1) || st=$?
	if [ "$st" -eq 0 ]; then
		# The compiler's warnings, if any.
		[ -z "$out" ] || show "$out"
		break
	fi
	case $out in
	*"Already a QCL named $new"*) ;;
	*)
		show "$out" >&2
		if [ "$st" -eq 1 ]; then
			echo "$me: $file not loaded; $old stays in use" >&2
		else
			echo "$me: no answer to loading $file as $new;" \
			    "qcl.list shows whether it loaded" >&2
		fi
		exit 1 ;;
	esac
	i=$((i + 1))
	if [ $i -gt 100 ]; then
		echo "$me: no free name after $new" >&2
		exit 1
	fi
	new=${base}_$i
done
if ! cliw qcl.use "$new"; then
	echo "$me: $new loaded but not in use; $old stays in use" >&2
	exit 1
fi

# Labelled programs and labels have more columns; programs being discarded
# say "discarded".
gone=$(cliw qcl.list | awk -v new="$new" -v old="$old" '
	$1 == "available" && NF == 5 && $5 != new && $5 != old &&
	    $5 ~ /^(boot[0-9]*|reload_.*)$/ { print $5 }')
if [ -n "$gone" ]; then
	# The new program is in use whatever becomes of these: the reload
	# has done its work, and says what it left behind.
	# shellcheck disable=SC2086
	if ! cliw qcl.discard $gone; then
		echo "$me: $new is in use, but discarding" $gone "failed;" \
		    "qcl.list shows what is still loaded" >&2
	fi
fi
exit 0
