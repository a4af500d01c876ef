// Unix-domain sockets: "/path" and "@abstract" names for the manager's -a
// listeners, backends and the test driver.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "qas.h"
#include "qtcp.h"
#include "qtcp_priv.h"
#include "qus.h"

// Turns socket names into addresses, and addresses into bound or connected descriptors. sun_init
// checks and fills the address for both QUS_resolver and QUS_connect, while QUS_bind expects one
// already filled, such as the address QUS_resolver passes to its callback. Binding and connecting
// both take their length from QUS_socklen, as the two kinds of name are measured differently.
int
QUS_is(const char *name)
{
	QCHECK_NN(name);
	return (*name == '/' || *name == '@');
}

static int
sun_init(struct sockaddr_un *uds, const char *name, const char **err)
{
	size_t l;

	QCHECK_NN(uds);
	QCHECK_NN(name);
	QCHECK(QUS_is(name));
	if (err != NULL)
		*err = NULL;

	l = strlen(name);
	// The added 1 is the terminating zero: with a sun_path of 108 bytes, the longest name accepted
	// has 107.
	if (l + 1 > sizeof uds->sun_path) {
		errno = ENAMETOOLONG;
		if (err != NULL)
			*err = "Path too long for a Unix domain socket";
		return (-1);
	}
	if (!strcmp(name, "@")) {
		errno = EINVAL;
		if (err != NULL)
			*err = "The empty abstract socket name is not supported";
		return (-1);
	}
	// "/" alone names no socket anyone could bind; it comes straight from
	// the command line, so refuse it like the other bad names.
	if (!strcmp(name, "/")) {
		errno = EINVAL;
		if (err != NULL)
			*err = "Path too short for a Unix domain socket";
		return (-1);
	}
	// Zeroing supplies the path's terminating zero and the leading zero byte that stands in for
	// '@': "@ab" is stored as 0, 'a', 'b'.
	memset(uds, 0, sizeof *uds);
	if (*name == '@')
		memcpy(uds->sun_path + 1, name + 1, l - 1);
	else
		memcpy(uds->sun_path, name, l);
	uds->sun_family = PF_UNIX;
	return (0);
}

// With a NULL func this only checks the name. The address handed to func lives on this stack
// frame, so func must copy what it keeps.
int
QUS_resolver(const char *name, qus_resolved_f *func, void *priv,
    const char **err)
{
	struct sockaddr_un uds;

	QCHECK_NN(err);
	if (sun_init(&uds, name, err) != 0)
		return (-1);
	QCHECK(uds.sun_path[1] != '\0');
	if (func != NULL)
		return (func(priv, &uds));
	return (0);
}

// For "@ab" the result is the offset of sun_path plus 3; the full size would make the padding
// zeros part of the name.
socklen_t
QUS_socklen(const struct sockaddr_un *uds)
{
	size_t l;

	QCHECK_NN(uds);
	if (uds->sun_path[0] != '\0')
		return (sizeof *uds);
	// An abstract name counts exactly its bytes: no terminating zero.
	l = offsetof(struct sockaddr_un, sun_path) + 1 +
	    strnlen(uds->sun_path + 1, sizeof uds->sun_path - 1);
	QCHECK(l <= sizeof *uds);
	return (static_cast<socklen_t>(l));
}

int
QUS_bind(const struct sockaddr_un *uds, const char **err)
{
	int fd, e;

	QCHECK_NN(uds);
	if (err != NULL)
		*err = NULL;
	fd = socket(PF_UNIX, SOCK_STREAM, 0);
	if (fd < 0) {
		if (err != NULL)
			*err = "socket(2)";
		return (-1);
	}
	// A socket file left from an earlier run would make bind fail. An abstract name reads as an
	// empty path here and passes by way of ENOENT.
	if (unlink(uds->sun_path) != 0 && errno != ENOENT) {
		if (err != NULL)
			*err = "unlink(2)";
		// close may change errno, so the value meant for the caller is put back after it.
		e = errno;
		QCHECK(close(fd) == 0);
		errno = e;
		return (-1);
	}
	if (bind(fd, reinterpret_cast<const struct sockaddr *>(uds),
	    QUS_socklen(uds)) != 0) {
		if (err != NULL)
			*err = "bind(2)";
		e = errno;
		QCHECK(close(fd) == 0);
		errno = e;
		return (-1);
	}
	return (fd);
}

int
QUS_connect(const char *name, int msec)
{
	struct sockaddr_un uds;
	socklen_t sl;

	if (name == NULL)
		return (-1);
	if (sun_init(&uds, name, NULL) != 0)
		return (-1);
	sl = QUS_socklen(&uds);
	QCHECK(sl > 0);
	return (qtcp_connect_sa(reinterpret_cast<const struct sockaddr *>(&uds),
	    sl, msec, 0));
}
