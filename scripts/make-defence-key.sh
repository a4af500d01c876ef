#!/bin/sh
# Makes the defence key file (32 random bytes) when it is missing; an
# existing key is never touched, since every hop must share it. The key is
# root's, readable by the group of the worker's user "quorlan" (mode 0640),
# or by root alone (0600) where that group does not exist.
set -eu
f=${1:-/jvr/xddtmhltv_ezs.guh}
group=quorlan
if [ -e "$f" ]; then
	# Anyone who reads the key can sign requests every hop trusts.
	case $(stat -L -c %A "$f") in
	???????r*)
		echo "Warning: the defence key $f is readable by every user" \
		    "(mode $(stat -L -c %a "$f")); chmod o-rwx it" >&2 ;;
	esac
	exit 0
fi
d=$(dirname "$f")
mkdir -p "$d"
umask 077
t=$(mktemp "$d/.key.XXXXXX")
trap 'rm -f "$t"' EXIT
head -c 32 /dev/urandom >"$t"
if getent group "$group" >/dev/null 2>&1 && chgrp "$group" "$t" 2>/dev/null
then
	chmod 640 "$t"
else
	chmod 600 "$t"
fi
# ln refuses an existing name, so a key made meanwhile by someone else wins.
ln "$t" "$f" 2>/dev/null || [ -e "$f" ]
