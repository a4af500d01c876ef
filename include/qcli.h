/*
 * Code: lib/libquorlan/qcl*.cc
 *
 * CLI: the reply framing on the wire, the authentication response, and the
 * records and reply functions through which command handlers answer. */
#ifndef QCLI_H
#define QCLI_H

#include <stdint.h>

#include "qqueue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qsb;
struct QCLS;
struct cli;

/* The fixed status line in front of every reply: "%-3d %-8zd\n". */
#define CLI_LINE0_LEN		13

/* Hex digits of the authentication response, without the NUL. */
#define CLI_AUTH_RESPONSE_LEN	64

enum QCLI_status_e {
	CLIS_SYNTAX	= 100,
	CLIS_UNKNOWN	= 101,
	CLIS_UNIMPL	= 102,
	CLIS_TOOFEW	= 104,
	CLIS_TOOMANY	= 105,
	CLIS_PARAM	= 106,
	CLIS_AUTH	= 107,
	CLIS_OK		= 200,
	CLIS_TRUNCATED	= 201,
	CLIS_CANT	= 300,
	CLIS_COMMS	= 400,
	CLIS_CLOSE	= 500
};

/* A command's description. */
struct cli_cmd_desc {
	const char	*request;
	const char	*syntax;
	const char	*help;
	const char	*doc;
	int		minarg;
	int		maxarg;		/* -1: no upper bound */
};

/* A handler: av[0] is null, av[1] the command, then the arguments. */
typedef void cli_func_t(struct cli *cli, const char * const *av, void *priv);

/* One registered command. Tables end with a row whose desc is null; the
 * rows are linked into one server, so a table belongs to that server. */
struct cli_proto {
	const struct cli_cmd_desc	*desc;
	const char			*flags;
	cli_func_t			*func;
	cli_func_t			*jsonfunc;
	void				*priv;
	unsigned			auth;
	QTAILQ_ENTRY(cli_proto)		list;
};

/* One session as handlers see it. */
struct cli {
	uint32_t		magic;
#define CLI_MAGIC		0x4038d570
	void			*priv;
	struct qsb		*sb;
	unsigned		result;		/* 100-999, not all named */
	struct qsb		*cmd;
	unsigned		auth;
	char			challenge[34];
	char			*ident;
	struct QCLS		*cls;
	volatile unsigned	*limit;
};

/* Formats the status line of a reply of status 100..999 and a body of len
 * (below 100 000 000) bytes: CLI_LINE0_LEN bytes and a NUL into res. */
void QCLI_ReplyHead(char *res, unsigned status, size_t len);

/* Writes one reply with the NUL-terminated body; status 100..999, body
 * below 100 000 000 bytes. 0 when every byte went out, else 1. */
int QCLI_WriteResult(int fd, unsigned status, const char *result);

/* Reads one reply, waiting at most tmo seconds for each read (infinity: no
 * limit). 0 with the status and, if ptr is given, a malloc'ed copy of the
 * body; on any failure 400, status 400 and a malloc'ed error text. */
int QCLI_ReadResult(int fd, unsigned *status, char **ptr, double tmo);

/* Reads the secret from S_fd to its end and writes the 64 lower-case hex
 * digits of the response to the 32-byte challenge, and a NUL, to response
 * (65 bytes). */
void QCLI_AuthResponse(int S_fd, const char *challenge, char *response);
/* As QCLI_AuthResponse, reading at most max bytes of the secret: 0, or -1
 * (and no response) as soon as the file holds more. */
int QCLI_AuthResponseMax(int S_fd, size_t max, const char *challenge,
    char *response);

/* Appends printf-style text to the reply; beyond the limit the text is
 * dropped and a 200 becomes 201. */
void QCLI_Out(struct cli *cli, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

/* QCLI_Out for the text-table formatter, priv being the cli; returns 0. */
int QCLI_QTE_format(void *priv, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

/* Sets the reply status, keeping a 201 against 200; a null cli prints the
 * status to standard output. */
void QCLI_SetResult(struct cli *cli, unsigned res);

/* 1 when the reply is truncated or has reached the limit, else 0. */
int QCLI_Overflow(const struct cli *cli);

/* Appends s quoted in the string buffer's plain style. */
void QCLI_Quote(struct cli *cli, const char *s);

/* Appends s as a JSON string, with its double quotes. */
void QCLI_JSON_str(struct cli *cli, const char *s);

/* Opens a JSON reply: version, the words from av[1] on, the time; indents. */
void QCLI_JSON_begin(struct cli *cli, unsigned ver, const char * const *av);

/* Closes a JSON reply opened by QCLI_JSON_begin. */
void QCLI_JSON_end(struct cli *cli);

#ifdef __cplusplus
}
#endif

#endif /* QCLI_H */
