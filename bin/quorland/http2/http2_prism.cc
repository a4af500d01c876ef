// The HTTP/2 connection preface and its completeness test, which the HTTP/1
// reader asks first so that a prior-knowledge client is not parsed as junk.
#include <string.h>

#include "qas.h"
#include "qh2.h"
#include "qhtc.h"

const char H2_prism[H2_PRISM_LEN + 1] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum htc_status_e
H2_prism_complete(struct http_conn *htc)
{
	size_t l;

	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	l = pdiff(htc->rxbuf_b, htc->rxbuf_e);
	if (l < H2_PRISM_LEN)
		return (memcmp(htc->rxbuf_b, H2_prism, l) ?
		    HTC_S_JUNK : HTC_S_MORE);
	return (memcmp(htc->rxbuf_b, H2_prism, H2_PRISM_LEN) ?
	    HTC_S_JUNK : HTC_S_COMPLETE);
}
