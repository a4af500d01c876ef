/* A backend defined by the environment, for the serving program's variant
 * that fetches from a real origin:
 *   QUORLAN_FIXTURE_BACKEND  "ADDR:PORT" (IPv4), "[ADDR]:PORT" (IPv6) or a
 *                            socket path starting with "/", then options
 *                            ",name=value": max_connections, proxy_header,
 *                            connect_timeout, first_byte_timeout,
 *                            between_bytes_timeout, host_header
 *   QUORLAN_FIXTURE_PROBE    "name=value,...": url, interval, timeout,
 *                            window, threshold, initial, expected_response,
 *                            exp_close
 * A definition it cannot read fails the program's load with a message. */
#include <arpa/inet.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "env_backend.h"
#include "qsa.h"

/* Turns two environment strings into the structures that QRT_new_backend takes. env_backend copies
   each string into a static buffer, because parsing cuts it up in place and the socket path, host
   header and probe URL stay pointers into it. eb_addr reads the part before the first comma, then
   eb_opts hands the pairs to eb_be_opt or eb_probe_opt, which fill the shared definition. A second
   call reuses the same storage. */
static struct qrt_endpoint eb_ep;
static struct qrt_backend eb_def;
static struct qrt_backend_probe eb_probe;
static char eb_text[512], eb_ptext[512];
static unsigned char eb_sa[128];

/* Sets one of the endpoint's three address members and returns 0, or returns -1 when the text does
   not parse. */
static int
eb_addr(const char *a)
{
	unsigned char raw[16], port[2];
	const char *c;
	char host[64];
	unsigned long p;
	size_t l;
	int fam;

	if (*a == '/') {
		eb_ep.uds_path = a;
		return (0);
	}
	if (*a == '[') {
		/* The separator is found before the bracket is skipped, so c - a is the bare address:
		   "[::1]:8080" gives "::1", length 3. */
		c = strstr(a, "]:");
		fam = AF_INET6;
		a++;
	} else {
		c = strrchr(a, ':');
		fam = AF_INET;
	}
	if (c == NULL || (l = (size_t)(c - a)) >= sizeof host)
		return (-1);
	memcpy(host, a, l);
	host[l] = '\0';
	p = strtoul(c + (fam == AF_INET6 ? 2 : 1), NULL, 10);
	if (p == 0 || p > 65535 || inet_pton(fam, host, raw) != 1)
		return (-1);
	/* The port goes in network byte order: 8080 becomes 0x1f, 0x90. */
	port[0] = (unsigned char)(p >> 8);
	port[1] = (unsigned char)p;
	if (qsa_suckaddr_len > sizeof eb_sa ||
	    QSA_BuildFAP(eb_sa, fam, raw, fam == AF_INET ? 4 : 16, port, 2) ==
	    NULL)
		return (-1);
	if (fam == AF_INET)
		eb_ep.ipv4 = (const struct suckaddr *)eb_sa;
	else
		eb_ep.ipv6 = (const struct suckaddr *)eb_sa;
	return (0);
}

/* Splits "a=b,c=d" in place; calls f for each pair, stops at its failure. */
static int
eb_opts(char *s, int (*f)(const char *, const char *))
{
	char *n, *v;

	/* No options at all, null or empty, is a success, and so is a trailing comma; an empty pair
	   between two commas fails for want of a "=". */
	while (s != NULL && *s != '\0') {
		n = s;
		s = strchr(s, ',');
		if (s != NULL)
			*s++ = '\0';
		/* Only the first "=" splits, so "url=/x?a=1" keeps "/x?a=1" as its value; a value cannot
		   hold a comma. */
		v = strchr(n, '=');
		if (v == NULL)
			return (-1);
		*v++ = '\0';
		if (f(n, v))
			return (-1);
	}
	return (0);
}

/* An unknown name returns -1, which ends eb_opts and fails the load. */
static int
eb_be_opt(const char *n, const char *v)
{
	if (!strcmp(n, "max_connections"))
		eb_def.max_connections = (uint32_t)strtoul(v, NULL, 10);
	else if (!strcmp(n, "proxy_header"))
		eb_def.proxy_header = (uint32_t)strtoul(v, NULL, 10);
	else if (!strcmp(n, "connect_timeout"))
		eb_def.connect_timeout = strtod(v, NULL);
	else if (!strcmp(n, "first_byte_timeout"))
		eb_def.first_byte_timeout = strtod(v, NULL);
	else if (!strcmp(n, "between_bytes_timeout"))
		eb_def.between_bytes_timeout = strtod(v, NULL);
	else if (!strcmp(n, "host_header"))
		eb_def.hosthdr = v;
	else
		return (-1);
	return (0);
}

static int
eb_probe_opt(const char *n, const char *v)
{
	if (!strcmp(n, "url"))
		eb_probe.url = v;
	else if (!strcmp(n, "interval"))
		eb_probe.interval = strtod(v, NULL);
	else if (!strcmp(n, "timeout"))
		eb_probe.timeout = strtod(v, NULL);
	else if (!strcmp(n, "window"))
		eb_probe.window = (uint32_t)strtoul(v, NULL, 10);
	else if (!strcmp(n, "threshold"))
		eb_probe.threshold = (uint32_t)strtoul(v, NULL, 10);
	else if (!strcmp(n, "initial"))
		eb_probe.initial = (uint32_t)strtoul(v, NULL, 10);
	else if (!strcmp(n, "expected_response"))
		eb_probe.exp_status = (uint32_t)strtoul(v, NULL, 10);
	else if (!strcmp(n, "exp_close"))
		eb_probe.exp_close = (uint32_t)strtoul(v, NULL, 10);
	else
		return (-1);
	return (0);
}

QCL_BACKEND
env_backend(const struct qrt_ctx *ctx, const char *name)
{
	const char *e = getenv("QUORLAN_FIXTURE_BACKEND");
	const char *pe = getenv("QUORLAN_FIXTURE_PROBE");
	char *opts;

	if (e == NULL || strlen(e) >= sizeof eb_text) {
		QRT_fail(ctx, "QUORLAN_FIXTURE_BACKEND: not set");
		return (NULL);
	}
	strcpy(eb_text, e);
	memset(&eb_ep, 0, sizeof eb_ep);
	memset(&eb_def, 0, sizeof eb_def);
	eb_ep.magic = QRT_ENDPOINT_MAGIC;
	eb_def.magic = QRT_BACKEND_MAGIC;
	eb_def.endpoint = &eb_ep;
	eb_def.qcl_name = name;
	/* The timeouts stay NAN, not the zero memset left, unless their option is given. */
	eb_def.connect_timeout = NAN;
	eb_def.first_byte_timeout = NAN;
	eb_def.between_bytes_timeout = NAN;
	opts = strchr(eb_text, ',');
	if (opts != NULL)
		*opts++ = '\0';
	if (eb_addr(eb_text) || eb_opts(opts, eb_be_opt)) {
		/* Prints e because eb_text has been cut by now. */
		QRT_fail(ctx, "QUORLAN_FIXTURE_BACKEND: cannot read '%s'", e);
		return (NULL);
	}
	/* Unset or empty leaves the probe pointer null from the memset above. */
	if (pe != NULL && *pe != '\0') {
		if (strlen(pe) >= sizeof eb_ptext) {
			QRT_fail(ctx, "QUORLAN_FIXTURE_PROBE: too long");
			return (NULL);
		}
		strcpy(eb_ptext, pe);
		memset(&eb_probe, 0, sizeof eb_probe);
		eb_probe.magic = QRT_BACKEND_PROBE_MAGIC;
		/* All ones stays when the option is absent, so an explicit "initial=0" remains distinct. */
		eb_probe.initial = ~0U;
		if (eb_opts(eb_ptext, eb_probe_opt)) {
			QRT_fail(ctx, "QUORLAN_FIXTURE_PROBE: cannot read '%s'",
			    pe);
			return (NULL);
		}
		eb_def.probe = &eb_probe;
	}
	return (QRT_new_backend(ctx, &eb_def, NULL));
}
