/* The HTTP emulation of the test driver: one connection record per
 * connection while a client's or server's script runs on it, shared by the
 * receiving and sending halves, the gzip functions and the sessions. */
#ifndef QTC_HTTP_H
#define QTC_HTTP_H

#include <cstdint>
#include <cstdlib>
#include <pthread.h>

#include "qtc.h"
#include "qtc_h2.h"
#include "qtc_hpk.h"

#define QTC_MAX_HDR		64
#define QTC_RXBUF		(2 * 1024 * 1024)

struct qtc_sess;

struct http {
	uint32_t		magic;
#define HTTP_MAGIC		0x2f02169c
	int			*sfd;	/* listening socket; NULL: client */
	struct qtc_sess		*sess;
	double			timeout;
	struct qtclog		*vl;
	struct qsb		*qsb;
	int			rcvbuf;
	int			nrxbuf;
	char			*rx_b;
	char			*rx_p;
	char			*rx_e;
	char			*rem_ip;
	char			*rem_port;
	char			*rem_path;
	char			*body;
	long			bodyl;
	char			bodylen[20];
	char			chunklen[20];
	char			*req[QTC_MAX_HDR];
	char			*resp[QTC_MAX_HDR];
	int			gziplevel;
	int			gzipresidual;
	int			head_method;
	int			fatal;
	uint32_t		h2;
	/* Owned by the HTTP/2 emulation. */
	int			wf;
	pthread_t		tp;
	struct stream		*streams;
	uint32_t		last_stream;
	pthread_mutex_t		mtx;
	pthread_cond_t		cond;
	struct hpk_ctx		*encctx;
	struct hpk_ctx		*decctx;
	struct h2_window	h2_win_self;
	struct h2_window	h2_win_peer;
};

/* Frees heap text still held when a failing thread unwinds. */
struct qtc_free_holder {
	char	**pp;
	~qtc_free_holder() {
		free(*pp);
		*pp = nullptr;
	}
};

/* One connection ----------------------------------------------------*/

int http_process(struct qtclog *vl, struct qtc_sess *vsp, const char *spec,
    int sock, int *sfd, const char *addr, int rcvbuf);
void http_write(struct http *hp, const char *pfx);
char *http_find_header(char *const *hh, const char *hdr);
int http_count_header(char *const *hh, const char *hdr);
extern const struct cmds http_cmds[];

/* Sending and gzip ---------------------------------------------------*/

#define QTC_HTTP_TX_CMDS(X)	\
	X(send)			\
	X(send_n)		\
	X(send_urgent)		\
	X(sendhex)		\
	X(chunked)		\
	X(chunkedlen)		\
	X(txreq)		\
	X(txresp)		\
	X(gunzip)
#define QTC_HTTP_DECL(n) cmd_f cmd_http_##n;
QTC_HTTP_TX_CMDS(QTC_HTTP_DECL)
#undef QTC_HTTP_DECL

/* The client's side of an upgrade after "txreq -up" sent its request. */
void http_upgrade_client(struct http *hp, const char *settings);

/* Checks of the sending commands that are made in the command table. */
void http_check_h1(struct http *hp, const char *cmd, int server);

char *synth_body(const char *len, int rnd);
int qtc_gzip_cmd(struct http *hp, char *const *argv, char **body,
    long *bodylen);
void qtc_gunzip(struct http *hp, char *body, long *bodyl);

/* Sessions -----------------------------------------------------------*/

struct qtc_sess {
	uint32_t		magic;
#define QTC_SESS_MAGIC		0x932bd565
	struct qtclog		*vl;
	char			*name;
	int			repeat;
	int			keepalive;
	int			fd;
	ssize_t			rcvbuf;
};

typedef int sess_conn_f(void *priv, struct qtclog *vl);
typedef void sess_disc_f(void *priv, struct qtclog *vl, int *fd);

struct qtc_sess *Sess_New(struct qtclog *vl, const char *name);
void Sess_Destroy(struct qtc_sess **spp);
int Sess_GetOpt(struct qtc_sess *sp, char *const **avp);
pthread_t Sess_Start_Thread(void *priv, struct qtc_sess *vsp,
    sess_conn_f *conn, sess_disc_f *disc, const char *listen_addr,
    int *asocket, const char *spec);
int sess_process(struct qtclog *vl, struct qtc_sess *vsp, const char *spec,
    int sock, int *sfd, const char *addr);

/* Servers ------------------------------------------------------------*/

void cmd_server_gen_qcl(struct qsb *qsb);
void cmd_server_gen_haproxy_conf(struct qsb *qsb);

/* PROXY preambles ----------------------------------------------------*/

struct suckaddr;
int qtc_send_proxy(int fd, int version, const struct suckaddr *sac,
    const struct suckaddr *sas);

#endif /* QTC_HTTP_H */
