/* The proxy module: the TLVs a load balancer sent in the PROXY version 2
 * header in front of the client connection. */
#include <string.h>

#include "qas.h"
#include "qpx.h"
#include "qreq.h"
#include "qws.h"

#include "qmod_proxy_if.h"

/* TLV types of the version 2 header read here besides those qpx.h names. */
#define TLV_ALPN		0x01
#define TLV_SSL_VERSION		0x21
#define TLV_SSL_CN		0x22
#define TLV_SSL_CIPHER		0x23
#define TLV_SSL_SIG_ALG		0x24
#define TLV_SSL_KEY_ALG		0x25

/* Bits of the SSL TLV's client byte. */
#define SSL_CLIENT_SSL		0x01
#define SSL_CLIENT_CERT_CONN	0x02
#define SSL_CLIENT_CERT_SESS	0x04

/* The TLV's value as text on the workspace; the value may hold any bytes,
 * so the text ends at its first NUL. NULL when absent, or after failing
 * the call when the workspace is short. */
static QCL_STRING
tlv_string(const struct qrt_ctx *ctx, int tlv)
{
	const void *v;
	char *d;
	int len;

	QRT_CHECK_CTX(ctx);
	QCHECK(ctx->req != NULL && ctx->req->magic == REQ_MAGIC);
	if (QPX_tlv(ctx->req, tlv, &v, &len) != 0)
		return (NULL);
	d = WS_Alloc(ctx->ws, (unsigned)len + 1);
	if (d == NULL) {
		QRT_fail(ctx, "proxy.TLV: out of workspace");
		return (NULL);
	}
	memcpy(d, v, (size_t)len);
	d[len] = '\0';
	return (d);
}

/* The SSL TLV's value and length, or NULL; a value too short to hold the
 * client byte counts as absent. */
static const unsigned char *
tlv_ssl(const struct qrt_ctx *ctx, int *len)
{
	const void *v;

	QRT_CHECK_CTX(ctx);
	QCHECK(ctx->req != NULL && ctx->req->magic == REQ_MAGIC);
	if (QPX_tlv(ctx->req, QPX_TLV_SSL, &v, len) != 0 || *len < 1)
		return (NULL);
	return (v);
}

static QCL_BOOL
tlv_ssl_bit(const struct qrt_ctx *ctx, unsigned bit)
{
	const unsigned char *p;
	int len;

	p = tlv_ssl(ctx, &len);
	return (p != NULL && (p[0] & bit) != 0);
}

QCL_BOOL
qmod_is_ssl(const struct qrt_ctx *ctx)
{
	return (tlv_ssl_bit(ctx, SSL_CLIENT_SSL));
}

QCL_BOOL
qmod_client_has_cert_conn(const struct qrt_ctx *ctx)
{
	return (tlv_ssl_bit(ctx, SSL_CLIENT_CERT_CONN));
}

QCL_BOOL
qmod_client_has_cert_sess(const struct qrt_ctx *ctx)
{
	return (tlv_ssl_bit(ctx, SSL_CLIENT_CERT_SESS));
}

/* The verify result follows the client byte, in network byte order. An
 * SSL TLV too short to hold it reads as 0, like a missing one. */
QCL_INT
qmod_ssl_verify_result(const struct qrt_ctx *ctx)
{
	const unsigned char *p;
	int len;

	p = tlv_ssl(ctx, &len);
	if (p == NULL || len < 5)
		return (0);
	return ((QCL_INT)(((uint32_t)p[1] << 24) | ((uint32_t)p[2] << 16) |
	    ((uint32_t)p[3] << 8) | (uint32_t)p[4]));
}

QCL_STRING
qmod_alpn(const struct qrt_ctx *ctx)
{
	return (tlv_string(ctx, TLV_ALPN));
}

QCL_STRING
qmod_authority(const struct qrt_ctx *ctx)
{
	return (tlv_string(ctx, QPX_TLV_AUTHORITY));
}

QCL_STRING
qmod_ssl_version(const struct qrt_ctx *ctx)
{
	return (tlv_string(ctx, TLV_SSL_VERSION));
}

QCL_STRING
qmod_client_cert_cn(const struct qrt_ctx *ctx)
{
	return (tlv_string(ctx, TLV_SSL_CN));
}

QCL_STRING
qmod_ssl_cipher(const struct qrt_ctx *ctx)
{
	return (tlv_string(ctx, TLV_SSL_CIPHER));
}

QCL_STRING
qmod_cert_sign(const struct qrt_ctx *ctx)
{
	return (tlv_string(ctx, TLV_SSL_SIG_ALG));
}

QCL_STRING
qmod_cert_key(const struct qrt_ctx *ctx)
{
	return (tlv_string(ctx, TLV_SSL_KEY_ALG));
}
