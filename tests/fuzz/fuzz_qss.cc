// Fuzz target: address texts (command-line listen and backend addresses)
// through the resolver's splitting, numeric lookups only, and Unix names.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "qas.h"
#include "qsa.h"
#include "qss.h"
#include "qtcp.h"
#include "qus.h"

static int
name_cb(void *priv, const struct suckaddr *sua)
{
	char abuf[64], pbuf[16];

	(void)priv;
	QTCP_name(sua, abuf, sizeof abuf, pbuf, sizeof pbuf);
	return (0);
}

static int
uds_cb(void *priv, const struct sockaddr_un *uds)
{
	(void)priv;
	return (QUS_socklen(uds) > 0 ? 0 : 1);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string s(reinterpret_cast<const char *>(data), size);
	struct suckaddr *sua;
	const char *err;

	s = s.c_str();		// up to the first NUL, as a C caller sees it
	sua = QSS_ResolveFirst(NULL, s.c_str(), "80", AF_UNSPEC, SOCK_STREAM,
	    AI_NUMERICHOST | AI_NUMERICSERV);
	if (sua != NULL) {
		(void)name_cb(NULL, sua);
		QSA_free(&sua);
	}
	if (!s.empty() && QUS_is(s.c_str())) {
		if (QUS_resolver(s.c_str(), uds_cb, NULL, &err) < 0 &&
		    err == NULL)
			abort();
	}
	return (0);
}
