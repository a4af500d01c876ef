// Sessions: the thread of a client or server actor that connects or
// accepts, runs the script on the connection and disconnects, as often as
// the actor's repetition count says.
#include <cstdlib>
#include <cstring>

#include "qtc_http.h"

// Runs an actor's script over its connections in a separate thread. Sess_Start_Thread packs the
// callbacks, script and addresses into a heap block, which sess_thread copies and frees before
// looping over connect, sess_process and disconnect. The block holds plain pointers, so the
// session, script and address must outlive the thread, and options belong in Sess_GetOpt before
// the start.
struct thread_arg {
	uint32_t		magic;
#define THREAD_ARG_MAGIC	0xd5dc5f1c
	void			*priv;
	sess_conn_f		*conn_f;
	sess_disc_f		*disc_f;
	const char		*listen_addr;
	struct qtc_sess		*vsp;
	int			*asocket;
	const char		*spec;
};

struct qtc_sess *
Sess_New(struct qtclog *vl, const char *name)
{
	struct qtc_sess *sp;

	sp = static_cast<struct qtc_sess *>(calloc(1, sizeof *sp));
	QCHECK_NN(sp);
	sp->magic = QTC_SESS_MAGIC;
	sp->vl = vl;
	if (name != nullptr) {
		sp->name = strdup(name);
		QCHECK_NN(sp->name);
	}
	sp->repeat = 1;
	sp->fd = -1;
	return (sp);
}

void
Sess_Destroy(struct qtc_sess **spp)
{
	struct qtc_sess *sp;

	QTAKE_OBJ_NN(sp, spp, QTC_SESS_MAGIC);
	// The log is not closed here; it stays with the caller that passed it to Sess_New.
	free(sp->name);
	sp->magic = 0;
	free(sp);
}

// Returns 1 for a session option and leaves *avp on its last word, so the caller's own av++ steps
// past it: "-repeat 3" ends on "3". On 0 *avp is unchanged.
int
Sess_GetOpt(struct qtc_sess *sp, char *const **avp)
{
	char *const *av = *avp;

	QCHECK_OBJ_NN(sp, QTC_SESS_MAGIC);
	if (!strcmp(*av, "-keepalive")) {
		sp->keepalive = 1;
	} else if (!strcmp(*av, "-repeat")) {
		qtc_need_args(sp->vl, av, 1);
		sp->repeat = atoi(av[1]);
		av++;
	} else if (!strcmp(*av, "-rcvbuf")) {
		qtc_need_args(sp->vl, av, 1);
		sp->rcvbuf = atoi(av[1]);
		av++;
	} else {
		return (0);
	}
	*avp = av;
	return (1);
}

int
sess_process(struct qtclog *vl, struct qtc_sess *vsp, const char *spec,
    int sock, int *sfd, const char *addr)
{
	QCHECK_OBJ_NN(vsp, QTC_SESS_MAGIC);
	return (http_process(vl, vsp, spec, sock, sfd, addr,
	    (int)vsp->rcvbuf));
}

static void *
sess_thread(void *priv)
{
	struct thread_arg ta, *tap;
	int fd = -1;

	QCAST_OBJ_NN(tap, static_cast<struct thread_arg *>(priv),
	    THREAD_ARG_MAGIC);
	// Copied and freed first, so a later cancellation cannot leak the block.
	ta = *tap;
	memset(tap, 0, sizeof *tap);
	free(tap);
	// atoi gives 0 for text that is no number, which stops here.
	QCHECK(ta.vsp->repeat > 0);

	qtc_log_holder lh{ qtc_logopen("%s", ta.vsp->name) };
	struct qtclog *vl = lh.vl;

	qtc_log(vl, 2, "Started on %s (%u iterations%s)", ta.listen_addr,
	    ta.vsp->repeat, ta.vsp->keepalive ? " using keepalive" : "");
	for (int u = 0; u < ta.vsp->repeat && !qtc_error; u++) {
		// Relies on disc_f leaving fd negative; a kept connection is used again.
		if (fd < 0)
			fd = ta.conn_f(ta.priv, vl);
		// The script may end on another descriptor, so the returned one is carried on.
		fd = sess_process(vl, ta.vsp, ta.spec, fd, ta.asocket,
		    ta.listen_addr);
		if (!ta.vsp->keepalive)
			ta.disc_f(ta.priv, vl, &fd);
	}
	// With keepalive the connection is ended once, after the last round.
	if (ta.vsp->keepalive && fd >= 0)
		ta.disc_f(ta.priv, vl, &fd);
	qtc_log(vl, 2, "Ending");
	return (nullptr);
}

pthread_t
Sess_Start_Thread(void *priv, struct qtc_sess *vsp, sess_conn_f *conn,
    sess_disc_f *disc, const char *listen_addr, int *asocket,
    const char *spec)
{
	struct thread_arg *ta;
	pthread_t pt;

	QCHECK_NN(priv);
	QCHECK_OBJ_NN(vsp, QTC_SESS_MAGIC);
	QCHECK_NN(conn);
	QCHECK_NN(disc);
	QCHECK_NN(listen_addr);
	QCHECK_NN(spec);
	ta = static_cast<struct thread_arg *>(calloc(1, sizeof *ta));
	QCHECK_NN(ta);
	ta->magic = THREAD_ARG_MAGIC;
	ta->priv = priv;
	ta->conn_f = conn;
	ta->disc_f = disc;
	ta->listen_addr = listen_addr;
	ta->vsp = vsp;
	ta->asocket = asocket;
	ta->spec = spec;
	// From here on the block belongs to the new thread.
	QPTOK(pthread_create(&pt, nullptr, sess_thread, ta));
	return (pt);
}
