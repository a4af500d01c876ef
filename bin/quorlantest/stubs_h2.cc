// Stand-in for the HTTP/2 emulation of the test driver; the issue that builds it replaces this file.
#include "qtc_http.h"

void
start_h2(struct http *hp)
{
	qtc_fatal(hp->vl, "HTTP/2 emulation not built yet");
}

void
stop_h2(struct http *hp)
{
	// h2 is never set without the emulation, so nothing calls this.
	(void)hp;
	QWRONG("stop_h2 without an HTTP/2 emulation");
}

void
cmd_stream(char *const *av, void *priv, struct qtclog *vl)
{
	(void)av;
	(void)priv;
	qtc_fatal(vl, "HTTP/2 emulation not built yet");
}

void
b64_settings(struct http *hp, const char *text)
{
	(void)text;
	qtc_fatal(hp->vl, "HTTP/2 emulation not built yet");
}
