// The manager's listening sockets: every -a argument is parsed, resolved and
// bound here, handed to each worker through heritage.socks, and bound afresh
// after a worker has gone.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qas.h"
#include "qca.h"
#include "qmgt.h"
#include "qqueue.h"
#include "qsa.h"
#include "qses.h"
#include "qss.h"
#include "qtcp.h"
#include "qus.h"

#include "mgt/mgt.h"

// One -a argument, kept for the life of the manager.
struct listen_arg {
	unsigned			magic;
#define LISTEN_ARG_MAGIC		0xbb2fc333
	QTAILQ_ENTRY(listen_arg)	list;
	char				**argv;		// the words, kept
	// Points into argv, or at a literal "" for an empty argument, so argv must outlive this record
	// and the endpoint is not freed on its own.
	const char			*endpoint;
	char				*name;
	// One argument may resolve to several addresses; each bound one is linked here through arglist
	// and in heritage.socks through list.
	struct listen_sock_head		socks;
	const struct transport		*transport;
	// Null until a user, group or mode sub-argument appears; the argument's sockets share the
	// pointer.
	struct uds_perms		*perms;
};

static QTAILQ_HEAD(, listen_arg) listen_args =
    QTAILQ_HEAD_INITIALIZER(listen_args);
// Advances only for arguments without a name, so an unnamed, a named and another unnamed one give
// "a0", the given name and "a1".
static unsigned listen_arg_seq;

/*--------------------------------------------------------------------
 * Opening one socket, at start-up and again after every worker.
 */

struct mac_uds_bind {
	int		fd;
	// Saved straight after the bind, because the resolver may change errno before mac_opensocket
	// looks at it.
	int		err;
};

static int
mac_uds_bind(void *priv, const struct sockaddr_un *uds)
{
	struct mac_uds_bind *ub = (struct mac_uds_bind *)priv;

	ub->fd = QUS_bind(uds, nullptr);
	ub->err = ub->fd < 0 ? errno : 0;
	return (0);
}

// Returns 0, or the error number with the socket closed.
static int
mac_opensocket(struct listen_sock *ls)
{
	struct mac_uds_bind ub = { -1, 0 };
	const struct uds_perms *up;
	const char *err;
	int e;

	QCHECK_OBJ_NN(ls, LISTEN_SOCK_MAGIC);
	// The old descriptor may be a socket a worker listened on; binding a
	// fresh one drops the connections queued for that worker.
	if (ls->sock >= 0) {
		// The mark goes before the number does: a later file could get the same number, and
		// mch_child_fds would then leave it open in the worker.
		MCH_Fd_Inherit(ls->sock, nullptr);
		(void)close(ls->sock);
		ls->sock = -1;
	}
	if (ls->uds) {
		if (QUS_resolver(ls->endpoint, mac_uds_bind, &ub, &err))
			return (errno != 0 ? errno : EINVAL);
		if (ub.fd < 0)
			return (ub.err);
		ls->sock = ub.fd;
	} else {
		ls->sock = QTCP_bind(ls->addr, nullptr);
		if (ls->sock < 0)
			return (errno);
	}
	up = ls->perms;
	// Permissions can be set only after the bind has created the path. Mode 0 means none was
	// given, and an id of -1 tells chown to leave that one alone, so "user=" by itself changes the
	// owner and keeps the group.
	if (up != nullptr) {
		QCHECK_OBJ(up, UDS_PERMS_MAGIC);
		QCHECK(ls->uds);
		if ((up->mode != 0 && chmod(ls->endpoint, up->mode)) ||
		    ((up->uid != (uid_t)-1 || up->gid != (gid_t)-1) &&
		    chown(ls->endpoint, up->uid, up->gid))) {
			// Taken before close, which may overwrite errno.
			e = errno;
			(void)close(ls->sock);
			ls->sock = -1;
			return (e);
		}
	}
	// Marked only once everything has succeeded; in a new worker, mch_child_fds puts /dev/null
	// over descriptors without a mark.
	MCH_Fd_Inherit(ls->sock, "sock");
	return (0);
}

// The new record, bound; null when the address family is not supported.
static struct listen_sock *
mk_listen_sock(const struct listen_arg *la, const struct suckaddr *sa)
{
	struct listen_sock *ls;
	int fail;

	QCHECK_OBJ_NN(la, LISTEN_ARG_MAGIC);
	ls = (struct listen_sock *)calloc(1, sizeof *ls);
	QCHECK_NN(ls);
	ls->magic = LISTEN_SOCK_MAGIC;
	// Tells mac_opensocket there is nothing to close; the 0 left by calloc would make it close
	// descriptor 0.
	ls->sock = -1;
	ls->addr = QSA_Clone(sa);
	QCHECK_NN(ls->addr);
	ls->endpoint = strdup(la->endpoint);
	QCHECK_NN(ls->endpoint);
	// Name, transport and perms are borrowed from the argument, so the failure path below frees
	// just the address and the endpoint.
	ls->name = la->name;
	ls->transport = la->transport;
	ls->perms = la->perms;
	ls->uds = QUS_is(la->endpoint);
	{
		qj_level lvl(JAIL_MASTER_PRIVPORT);
		fail = mac_opensocket(ls);
	}
	if (fail == 0)
		return (ls);
	QSA_free(&ls->addr);
	free(ls->endpoint);
	free(ls);
	// A host name may resolve to a family this host lacks. That address is skipped, and MAC_Arg
	// gives up only if the argument ends with no socket at all.
	if (fail == EAFNOSUPPORT)
		return (nullptr);
	ARGV_ERR("Could not get socket %s: %s\n", la->endpoint,
	    strerror(fail));
}

static void
mac_link(struct listen_arg *la, struct listen_sock *ls)
{
	QTAILQ_INSERT_TAIL(&la->socks, ls, arglist);
	QTAILQ_INSERT_TAIL(&heritage.socks, ls, list);
}

static int
mac_tcp(void *priv, const struct suckaddr *sa)
{
	struct listen_arg *la;
	struct listen_sock *ls;
	char h[64], p[16];
	char *ep;

	QCAST_OBJ_NN(la, (struct listen_arg *)priv, LISTEN_ARG_MAGIC);
	// Sockets are linked as they are bound, so this also catches one argument resolving twice to
	// the same address.
	QTAILQ_FOREACH(ls, &heritage.socks, list)
		if (!ls->uds && !QSA_Compare(sa, ls->addr))
			ARGV_ERR("-a arguments %s and %s have same address\n",
			    ls->endpoint, la->endpoint);
	ls = mk_listen_sock(la, sa);
	if (ls == nullptr)
		return (0);
	if (QSA_Port(ls->addr) == 0) {
		// The system chose the port: name the socket by what it got,
		// so that everything reporting the endpoint shows the port.
		QSA_free(&ls->addr);
		// Storing the real port also makes MAC_reopen_sockets bind that same port after a worker
		// has gone, instead of asking the system for another.
		ls->addr = QTCP_my_suckaddr(ls->sock);
		QCHECK_NN(ls->addr);
		QTCP_name(ls->addr, h, sizeof h, p, sizeof p);
		// Brackets keep the colons of an IPv6 address apart from the port: ::1 with port 8080
		// becomes "[::1]:8080".
		QCHECK(asprintf(&ep, QSA_Get_Proto(sa) == AF_INET6 ?
		    "[%s]:%s" : "%s:%s", h, p) > 0);
		free(ls->endpoint);
		ls->endpoint = ep;
	}
	mac_link(la, ls);
	return (0);
}

static int
mac_uds(void *priv, const struct sockaddr_un *uds)
{
	struct listen_arg *la;
	struct listen_sock *ls;

	(void)uds;
	QCAST_OBJ_NN(la, (struct listen_arg *)priv, LISTEN_ARG_MAGIC);
	QTAILQ_FOREACH(ls, &heritage.socks, list)
		if (ls->uds && !strcmp(ls->endpoint, la->endpoint))
			ARGV_ERR("-a arguments %s and %s have same address\n",
			    ls->endpoint, la->endpoint);
	// bogo_ip only fills the address field; for a Unix socket mac_opensocket binds by the endpoint
	// path and ignores it.
	ls = mk_listen_sock(la, bogo_ip);
	if (ls != nullptr)
		mac_link(la, ls);
	return (0);
}

/*--------------------------------------------------------------------
 * The sub-arguments after the address.
 */

// The argument's permissions, made on first use.
static struct uds_perms *
mac_perms(struct listen_arg *la)
{
	struct uds_perms *up;

	if (la->perms != nullptr)
		return (la->perms);
	up = (struct uds_perms *)calloc(1, sizeof *up);
	QCHECK_NN(up);
	up->magic = UDS_PERMS_MAGIC;
	up->uid = (uid_t)-1;
	up->gid = (gid_t)-1;
	la->perms = up;
	return (up);
}

// A word without '=' names the protocol, at most once; a word with '=' sets a permission and is
// accepted only when the endpoint starts with '/'.
static void
mac_subargs(struct listen_arg *la, char * const *av)
{
	const struct transport *xp = nullptr;
	const char *eq, *val;
	const struct passwd *pw;
	const struct group *gr;
	int have_user = 0, have_group = 0, have_mode = 0;
	size_t klen;
	char *end;
	long mode;

	for (; *av != nullptr; av++) {
		eq = strchr(*av, '=');
		if (eq == nullptr) {
			if (xp != nullptr)
				ARGV_ERR("Too many protocol sub-args in -a "
				    "(%s)\n", *av);
			xp = XPORT_Find(*av);
			if (xp == nullptr)
				ARGV_ERR("Unknown protocol '%s'\n", *av);
			continue;
		}
		klen = (size_t)(eq - *av);
		val = eq + 1;
		if (la->endpoint[0] != '/' || klen == 0)
			ARGV_ERR("Invalid sub-arg %s in -a\n", *av);
		// Comparing klen characters accepts any non-empty prefix of the key, so "u=www" works like
		// "user=www". The three keys start with different letters, so a prefix cannot be
		// ambiguous.
		if (!strncmp(*av, "user", klen) && klen <= 4) {
			if (have_user++)
				ARGV_ERR("Too many user sub-args in -a (%s)\n",
				    *av);
			pw = getpwnam(val);
			if (pw == nullptr)
				ARGV_ERR("Unknown user %s in -a\n", val);
			mac_perms(la)->uid = pw->pw_uid;
		} else if (!strncmp(*av, "group", klen) && klen <= 5) {
			if (have_group++)
				ARGV_ERR("Too many group sub-args in -a (%s)\n",
				    *av);
			gr = getgrnam(val);
			if (gr == nullptr)
				ARGV_ERR("Unknown group %s in -a\n", val);
			mac_perms(la)->gid = gr->gr_gid;
		} else if (!strncmp(*av, "mode", klen) && klen <= 4) {
			if (have_mode++)
				ARGV_ERR("Too many mode sub-args in -a (%s)\n",
				    *av);
			if (*val == '\0')
				ARGV_ERR("Empty mode sub-arg in -a\n");
			errno = 0;
			// Read as octal: "660" gives 0660, while "680" stops at the 8 and is refused by the
			// check on end.
			mode = strtol(val, &end, 8);
			if (errno != 0)
				ARGV_ERR("Cannot parse mode sub-arg %s in -a: "
				    "%s\n", val, strerror(errno));
			if (*end != '\0')
				ARGV_ERR("Invalid mode sub-arg %s in -a\n", val);
			// Zero is refused because mac_opensocket takes mode 0 to mean that none was given.
			if (mode < 1 || mode > 0777)
				ARGV_ERR("Mode sub-arg %s out of range in -a\n",
				    val);
			mac_perms(la)->mode = (mode_t)mode;
		} else {
			ARGV_ERR("Invalid sub-arg %s in -a\n", *av);
		}
	}
	if (xp == nullptr)
		xp = XPORT_Find("HTTP");
	QCHECK_NN(xp);
	la->transport = xp;
}

/*--------------------------------------------------------------------*/

void
MAC_Arg(const char *spec)
{
	struct listen_arg *la;
	const char *name, *err;
	char **av;
	int r;

	av = MGT_NamedArg(spec, &name, "-a");
	QCHECK_NN(av);
	// The slot before the words must be null; the address is av[1] and the sub-arguments start at
	// av[2].
	QCHECK(av[0] == nullptr);

	la = (struct listen_arg *)calloc(1, sizeof *la);
	QCHECK_NN(la);
	la->magic = LISTEN_ARG_MAGIC;
	QTAILQ_INIT(&la->socks);
	QTAILQ_INSERT_TAIL(&listen_args, la, list);
	la->argv = av;
	// An empty argument is the empty address: every local address.
	la->endpoint = av[1] != nullptr ? av[1] : "";
	if (name != nullptr)
		la->name = (char *)(uintptr_t)name;
	else
		QCHECK(asprintf(&la->name, "a%u", listen_arg_seq++) > 0);

	if (la->endpoint[0] != '/' && strchr(la->endpoint, '/') != nullptr)
		ARGV_ERR("Unix domain socket addresses must be absolute paths "
		    "in -a (%s)\n", la->endpoint);
	// Must come before the resolver runs, since mk_listen_sock copies the transport and perms
	// pointers into each socket. For an empty argument, av + 1 is the terminating null, so the
	// loop is skipped and HTTP is chosen.
	mac_subargs(la, av[1] != nullptr ? av + 2 : av + 1);

	err = nullptr;
	if (QUS_is(la->endpoint)) {
		if (heritage.min_qcl_version <= 40)
			heritage.min_qcl_version = 41;
		r = QUS_resolver(la->endpoint, mac_uds, la, &err);
	} else {
		r = QSS_resolver(la->endpoint, "80", mac_tcp, la, &err);
	}
	// The resolver can succeed and still leave the list empty, when every address had an
	// unsupported family.
	if (r != 0 || QTAILQ_EMPTY(&la->socks))
		ARGV_ERR("Got no socket(s) for %s\n", la->endpoint);
}

// Counts arguments, not sockets: one that resolved to two addresses counts once.
unsigned
mac_arg_count(void)
{
	const struct listen_arg *la;
	unsigned n = 0;

	QTAILQ_FOREACH(la, &listen_args, list)
		n++;
	return (n);
}

// Tries every socket even after a failure and returns the largest error number, so errors 13 and
// 98 give 98, and 0 means all are bound. mgt_reap_child calls it up to three times, a second
// apart, before the manager exits; each call also closes and rebinds the sockets that had
// succeeded.
int
MAC_reopen_sockets(void)
{
	struct listen_sock *ls;
	int e, fail = 0;

	QTAILQ_FOREACH(ls, &heritage.socks, list) {
		QCHECK_OBJ_NN(ls, LISTEN_SOCK_MAGIC);
		{
			qj_level lvl(JAIL_MASTER_PRIVPORT);
			e = mac_opensocket(ls);
		}
		if (e == 0)
			continue;
		MGT_Complain(C_ERR, "Could not reopen listen socket %s: %s",
		    ls->endpoint, strerror(e));
		if (e > fail)
			fail = e;
	}
	return (fail);
}
