// qhpack: HPACK header blocks decoded by hand with the daemon's decoder and
// one header table, so that blocks from other encoders can be looked at.
//
//   qhpack [-t SIZE] decode HEX...   each block on the same table (protocol
//                                    maximum SIZE, default 4096): its
//                                    "name: value" lines, then the table's
//                                    entry count and HPACK size; the
//                                    decoder's error text and exit 1 for a
//                                    broken or incomplete block
//   qhpack encode STATUS ['Name: value'...]
//                                    the block a response head with this
//                                    status and these headers is sent as,
//                                    in hexadecimal bytes
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qas.h"
#include "qct.h"
#include "qh2.h"
#include "qhd.h"
#include "qht.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qsb.h"
#include "qws.h"

#include "http2/http2.h"

#include "support/hpack_list.h"

static int
usage(void)
{
	fprintf(stderr, "usage: qhpack [-t SIZE] decode HEX...\n"
	    "       qhpack encode STATUS ['Name: value'...]\n");
	return (2);
}

// A response head built as the daemon builds one, through the encoder the
// HTTP/2 delivery uses.
static int
encode(int argc, char **argv)
{
	static struct params par;
	static char wsbuf[64 * 1024];
	struct ws ws[1];
	struct http *hp;
	struct qsb *qsb;
	unsigned long st;
	unsigned hl;
	char *e;
	void *blk;
	int i;

	if (argc < 1)
		return (usage());
	st = strtoul(argv[0], &e, 10);
	if (*argv[0] == '\0' || *e != '\0' || st < 100 || st > 999) {
		fprintf(stderr, "qhpack: bad status \"%s\"\n", argv[0]);
		return (2);
	}
	for (i = 1; i < argc; i++)
		if (strchr(argv[i], ':') == NULL) {
			fprintf(stderr, "qhpack: no colon in \"%s\"\n",
			    argv[i]);
			return (2);
		}
	if (cache_param == NULL)
		cache_param = &par;
	HTTP_Init();
	Q2D_Init();
	WS_Init(ws, "enc", wsbuf, sizeof wsbuf);
	hl = HTTP_estimate((unsigned)argc + HTTP_HDR_FIRST);
	blk = WS_Alloc(ws, hl);
	QCHECK_NN(blk);
	hp = HTTP_create(blk, (uint16_t)(argc + HTTP_HDR_FIRST), hl);
	HTTP_Setup(hp, ws, NULL, SLT_RespMethod);
	hp->status = (uint16_t)st;
	for (i = 1; i < argc; i++)
		http_SetHeader(hp, argv[i]);
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	h2_enc_resp(qsb, hp, NULL);
	QCHECK_Z(QSB_finish(qsb));
	for (i = 0; i < QSB_len(qsb); i++)
		printf("%s%02x", i ? " " : "", (uint8_t)QSB_data(qsb)[i]);
	printf("\n");
	QSB_destroy(&qsb);
	return (0);
}

static bool
unhex(const char *s, std::vector<uint8_t> &out)
{
	int hi = -1, v;

	out.clear();
	for (; *s != '\0'; s++) {
		if (*s == ' ' || *s == ':')
			continue;
		v = qct_hexval(*s);
		if (v < 0)
			return (false);
		if (hi < 0) {
			hi = v;
			continue;
		}
		out.push_back((uint8_t)(hi << 4 | v));
		hi = -1;
	}
	return (hi < 0);
}

int
main(int argc, char **argv)
{
	std::vector<hpack_field> fields;
	std::vector<uint8_t> blk;
	struct qhd_decode d;
	struct qht_table tbl;
	unsigned long long size = 4096;
	char *e;
	int i = 1, r;

	if (argc > 1 && !strcmp(argv[1], "encode"))
		return (encode(argc - 2, argv + 2));
	if (i + 1 < argc && !strcmp(argv[i], "-t")) {
		size = strtoull(argv[i + 1], &e, 10);
		if (*argv[i + 1] == '\0' || *e != '\0' || size > UINT32_MAX) {
			fprintf(stderr, "qhpack: bad table size \"%s\"\n",
			    argv[i + 1]);
			return (2);
		}
		i += 2;
	}
	if (i >= argc || strcmp(argv[i], "decode") || i + 1 >= argc)
		return (usage());
	if (QHT_Init(&tbl, size) != 0) {
		fprintf(stderr, "qhpack: no table of %llu bytes\n", size);
		return (2);
	}
	for (i++; i < argc; i++) {
		if (!unhex(argv[i], blk)) {
			fprintf(stderr, "qhpack: not hexadecimal: \"%s\"\n",
			    argv[i]);
			QHT_Fini(&tbl);
			return (2);
		}
		r = hpack_decode_list(&d, &tbl, blk.data(), blk.size(),
		    fields);
		for (const hpack_field &f : fields) {
			fwrite(f.name.data(), 1, f.name.size(), stdout);
			fputs(": ", stdout);
			fwrite(f.value.data(), 1, f.value.size(), stdout);
			fputc('\n', stdout);
		}
		if (r != QHD_OK) {
			printf("%s\n", QHD_Error(r));
			QHT_Fini(&tbl);
			return (1);
		}
		printf("[table] n=%u size=%u\n", tbl.n, QHT_HpackSize(&tbl));
	}
	QHT_Fini(&tbl);
	return (0);
}
