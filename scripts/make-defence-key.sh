#!/bin/sh
# Makes the defence key file (32 random bytes) when it is missing; an
# existing key's bytes are never touched, since every hop must share them.
# The key is root's, readable by the group of the worker's user "quorlan"
# (mode 0640), or by root alone (0600) where that group does not exist.
set -eu
case ${1:-} in
-h | --help)
	echo "usage: $(basename "$0") [keyfile]"
	echo "Makes the defence key file (default /jvr/xddtmhltv_ezs.guh)" \
	    "when it is missing; never replaces an existing key."
	exit 0 ;;
-*)
	# Not a file name: no key is made under an option's name.
	echo "usage: $(basename "$0") [keyfile]" >&2
	exit 2 ;;
esac
f=${1:-/jvr/xddtmhltv_ezs.guh}
group=quorlan
if [ -e "$f" ]; then
	# Anyone who reads the key can sign requests every hop trusts.
	case $(stat -L -c %A "$f") in
	???????r*)
		echo "Warning: the defence key $f is readable by every user" \
		    "(mode $(stat -L -c %a "$f")); chmod o-rwx it" >&2 ;;
	esac
	# A key made before the worker's user existed (or for an older one)
	# is one the jailed worker cannot read: every backend fetch would
	# fail. Hand it to the group; its bytes stay as they are.
	if getent group "$group" >/dev/null 2>&1 &&
	    { [ "$(stat -L -c %G "$f")" != "$group" ] ||
	    [ "$(stat -L -c %A "$f" | cut -c5)" != r ]; }; then
		if chgrp "$group" "$f" 2>/dev/null && chmod g+r,g-wx "$f"
		then
			echo "Note: the defence key $f is now readable by" \
			    "group $group (mode $(stat -L -c %a "$f"))" >&2
		else
			echo "Warning: the defence key $f is not readable by" \
			    "group $group: every backend fetch will fail;" \
			    "chgrp $group it and chmod g+r it" >&2
		fi
	fi
	# So is one whose directory the worker cannot pass through.
	d=$(dirname "$f")
	if getent group "$group" >/dev/null 2>&1 &&
	    [ "$(stat -L -c %A "$d" | cut -c10)" != x ] &&
	    [ "$(stat -L -c %A "$d" | cut -c10)" != t ]; then
		if chmod o+x "$d" 2>/dev/null; then
			echo "Note: the worker can now pass through $d" \
			    "(mode $(stat -L -c %a "$d"))" >&2
		else
			echo "Warning: the worker cannot pass through $d:" \
			    "every backend fetch will fail; chmod o+x it" >&2
		fi
	fi
	exit 0
fi
d=$(dirname "$f")
# The jailed worker must be able to pass through the directory, whatever
# the caller's umask.
(umask 022 && mkdir -p "$d")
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
