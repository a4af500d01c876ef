// qhpack: HPACK header blocks decoded by hand with the daemon's decoder and
// one header table, so that blocks from other encoders can be looked at.
//
//   qhpack [-t SIZE] decode HEX...   each block on the same table (protocol
//                                    maximum SIZE, default 4096): its
//                                    "name: value" lines, then the table's
//                                    entry count and HPACK size; the
//                                    decoder's error text and exit 1 for a
//                                    broken or incomplete block
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qct.h"
#include "qhd.h"
#include "qht.h"

#include "../support/hpack_list.h"

static int
usage(void)
{
	fprintf(stderr, "usage: qhpack [-t SIZE] decode HEX...\n");
	return (2);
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
