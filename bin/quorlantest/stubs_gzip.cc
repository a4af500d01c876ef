// Stand-in for the gzip bodies of the HTTP emulation until the gzip layer is in the tree; qtc_gzip.cc replaces this file.
#include "qtc_http.h"

int
qtc_gzip_cmd(struct http *hp, char *const *argv, char **body, long *bodylen)
{
	(void)body;
	(void)bodylen;
	qtc_fatal(hp->vl, "%s: gzip support not built yet", argv[0]);
}

void
cmd_http_gunzip(char *const *av, void *priv, struct qtclog *vl)
{
	(void)priv;
	qtc_fatal(vl, "%s: gzip support not built yet", av[0]);
}
