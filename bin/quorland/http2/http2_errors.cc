// The HTTP/2 error descriptors and their code tables: data only.
#include "qses.h"

#include "http2/http2.h"

// H2__ERR_DEF selects these by token pasting: CE gives the flag pair 0, 1 and SE gives 1, 0, so
// exactly one flag is set.
#define H2__IS_CE	0
#define H2__IS_SE	1

// One-element arrays let each name serve directly as a pointer in the tables below.
#define H2__ERR_DEF(k, n, c, t, g, r)					\
	const struct h2_error_s H2##k##_##n[1] = {{			\
		#n, t, c, H2__IS_##k, !H2__IS_##k, g, SC_##r	\
	}};
H2_ERRORS(H2__ERR_DEF)
#undef H2__ERR_DEF

const struct h2_error_s H2NN_ERROR[1] = {{
	"UNKNOWN_ERROR", "Unknown error number", 0xffffffff, 1, 1, 0,
	SC_RX_JUNK
}};

// Indexed by HTTP/2 error code, so order matters; NULL keeps the place of a code without a
// connection form, such as 5, STREAM_CLOSED.
const h2_error conn_errors[H2_CONN_ERRORS] = {
	H2CE_NO_ERROR,
	H2CE_PROTOCOL_ERROR,
	H2CE_INTERNAL_ERROR,
	H2CE_FLOW_CONTROL_ERROR,
	H2CE_SETTINGS_TIMEOUT,
	NULL,
	H2CE_FRAME_SIZE_ERROR,
	NULL,
	NULL,
	H2CE_COMPRESSION_ERROR,
	NULL,
	H2CE_ENHANCE_YOUR_CALM,
	H2CE_INADEQUATE_SECURITY,
	H2CE_HTTP_1_1_REQUIRED,
};

// Same indexing; the entries listed end at 11, so check the bound and for NULL (4 and 9).
const h2_error stream_errors[H2_STREAM_ERRORS] = {
	H2SE_NO_ERROR,
	H2SE_PROTOCOL_ERROR,
	H2SE_INTERNAL_ERROR,
	H2SE_FLOW_CONTROL_ERROR,
	NULL,
	H2SE_STREAM_CLOSED,
	H2SE_FRAME_SIZE_ERROR,
	H2SE_REFUSED_STREAM,
	H2SE_CANCEL,
	NULL,
	H2SE_CONNECT_ERROR,
	H2SE_ENHANCE_YOUR_CALM,
};
