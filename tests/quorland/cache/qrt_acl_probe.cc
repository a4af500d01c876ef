// qrt_acl_probe: the runtime's ACL search as a filter for the property
// test. Reads lines "T <row hex> ..." (a table of 20-byte rows) and
// "P <address>" (a probe of the last table) and answers each probe with
// the result byte on a line of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qas.h"
#include "qpi.h"
#include "qrt.h"
#include "qsa.h"

static struct suckaddr *
probe_addr(const char *s)
{
	struct sockaddr_in s4;
	struct sockaddr_in6 s6;

	memset(&s4, 0, sizeof s4);
	memset(&s6, 0, sizeof s6);
	if (inet_pton(AF_INET, s, &s4.sin_addr) == 1) {
		s4.sin_family = AF_INET;
		return (QSA_Malloc(reinterpret_cast<struct sockaddr *>(&s4),
		    sizeof s4));
	}
	if (inet_pton(AF_INET6, s, &s6.sin6_addr) == 1) {
		s6.sin6_family = AF_INET6;
		return (QSA_Malloc(reinterpret_cast<struct sockaddr *>(&s6),
		    sizeof s6));
	}
	fprintf(stderr, "bad address %s\n", s);
	exit(2);
}

int
main(void)
{
	std::vector<uint8_t> tbl;
	struct wrk_qpi qpi;
	struct qrt_ctx ctx;
	char line[1 << 16];

	memset(&qpi, 0, sizeof qpi);
	qpi.magic = WRK_QPI_MAGIC;
	memset(&ctx, 0, sizeof ctx);
	ctx.magic = QRT_CTX_MAGIC;
	ctx.qpi = &qpi;
	while (fgets(line, sizeof line, stdin) != NULL) {
		line[strcspn(line, "\n")] = '\0';
		if (line[0] == 'T') {
			tbl.clear();
			for (char *p = strtok(line + 1, " "); p != NULL;
			    p = strtok(NULL, " ")) {
				if (strlen(p) != 40)
					return (2);
				for (int i = 0; i < 20; i++) {
					char h[3] = { p[2 * i], p[2 * i + 1], 0 };
					tbl.push_back((uint8_t)strtoul(h, NULL,
					    16));
				}
			}
		} else if (line[0] == 'P' && !tbl.empty()) {
			struct suckaddr *sa = probe_addr(line + 2);
			printf("%u\n", QPI_acl_table(&ctx, sa,
			    (unsigned)(tbl.size() / 20), 20, tbl.data(), NULL,
			    "no match"));
			free(sa);
		} else {
			return (2);
		}
	}
	return (fflush(stdout) == 0 ? 0 : 1);
}
