// Test set-up for the PROXY transport: the shared log, a pool with request
// and session memory pools, sessions and a reference CRC-32C, and builders
// for version 2 headers.
#ifndef PROXY_ENV_H
#define PROXY_ENV_H

#include <arpa/inet.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qca.h"
#include "qlck.h"
#include "qmgt.h"
#include "qmpl.h"
#include "qsa.h"
#include "qses.h"
#include "qsl.h"
#include "qthr.h"
#include "qtim.h"
#include "qwaiter.h"
#include "qwrk.h"
#include "qxid.h"

#include "qsl_env.h"
#include "obj_env.h"

class ProxyEnv : public ::testing::Environment {
public:
	void SetUp() override {
		// Segments, locks and objects; answers are built in Transient.
		objenv_init();
		qsl_test_params.clock_step = 1.;
		qsl_test_params.timeout_idle = 5.;
		stv_transient = objenv_store("malloc", "Transient", {});
		QSA_Init();
		waiter = &waiter_epoll;
		// Numbers the transports as the manager does before the fork.
		heritage.mgt_pid = (long)getpid();
		if (HTTP1_transport.number == 0)
			XPORT_Init();
	}
};
static auto *proxy_env = ::testing::AddGlobalTestEnvironment(new ProxyEnv);

// A pool with only what sessions and their requests use. A memory pool's
// guard reads the parameters until it has dismantled the pool, some time
// after MPL_Destroy, so they live apart and go once the guards are gone.
struct px_pool_par {
	volatile struct poolparam	par = { 1, 8, 10. };
	volatile unsigned		sess_size;
	volatile unsigned		req_size;
};

struct px_pool {
	struct pool			pp;
	std::string			name;
	px_pool_par			*pa = new px_pool_par;

	px_pool(const char *n, unsigned ssz = 4096,
	    unsigned rsz = 64 * 1024) : name(n) {
		memset(&pp, 0, sizeof pp);
		pp.magic = POOL_MAGIC;
		pa->sess_size = ssz;
		pa->req_size = rsz;
		pp.mpl_sess = MPL_New((name + "s").c_str(), &pa->par,
		    &pa->sess_size);
		pp.mpl_req = MPL_New((name + "r").c_str(), &pa->par,
		    &pa->req_size);
	}
	~px_pool() {
		MPL_Destroy(&pp.mpl_req);
		MPL_Destroy(&pp.mpl_sess);
		bool gone = qsl_test_mpl_gone(name + "r");
		gone = qsl_test_mpl_gone(name + "s") && gone;
		EXPECT_TRUE(gone) << "memory pools of " << name;
		if (gone)
			delete pa;
	}
};

static uint64_t px_next_xid = 5000;

// A session as the acceptor leaves it, without a socket (fd -1): remote
// and client 203.0.113.9:5555, local and server 203.0.113.1:80.
static inline struct sess *
px_sess(px_pool &p)
{
	struct sess *sp;
	struct suckaddr *sa;
	struct sockaddr_in sin;
	unsigned sz;

	sp = SES_New(&p.pp);
	sp->fd = -1;
	sp->qxid.qxid = QXID_CLIENTMARKER | px_next_xid++;
	sp->t_open = sp->t_idle = QTIM_real();
	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	sin.sin_port = htons(5555);
	inet_pton(AF_INET, "203.0.113.9", &sin.sin_addr);
	QCHECK(SES_Reserve_remote_addr(sp, &sa, &sz));
	QCHECK(QSA_Build(sa, (struct sockaddr *)&sin, sizeof sin) == sa);
	sp->sattr[SA_CLIENT_ADDR] = sp->sattr[SA_REMOTE_ADDR];
	sin.sin_port = htons(80);
	inet_pton(AF_INET, "203.0.113.1", &sin.sin_addr);
	QCHECK(SES_Reserve_local_addr(sp, &sa, &sz));
	QCHECK(QSA_Build(sa, (struct sockaddr *)&sin, sizeof sin) == sa);
	sp->sattr[SA_SERVER_ADDR] = sp->sattr[SA_LOCAL_ADDR];
	QCHECK(SES_Set_String_Attr(sp, SA_CLIENT_IP, "203.0.113.9"));
	QCHECK(SES_Set_String_Attr(sp, SA_CLIENT_PORT, "5555"));
	return (sp);
}

// Bitwise CRC-32C, apart from the module's table.
static inline uint32_t
px_ref_crc32c(const std::string &s)
{
	uint32_t c = ~0U;

	for (unsigned char b : s) {
		c ^= b;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? (c >> 1) ^ 0x82F63B78U : c >> 1;
	}
	return (~c);
}

static inline std::string
px_be16(unsigned v)
{
	return (std::string{ (char)(v >> 8), (char)(v & 0xff) });
}

static const std::string px_sig("\r\n\r\n\0\r\nQUIT\n", 12);

// A TLV: type, big-endian length, value.
static inline std::string
px_tlv(unsigned t, const std::string &v)
{
	return (std::string(1, (char)t) + px_be16((unsigned)v.size()) + v);
}

// Address block of one family: source, destination, their ports.
static inline std::string
px_addrs(int fam, const char *src, const char *dst, unsigned sport,
    unsigned dport)
{
	unsigned char a[16], b[16];
	size_t l = fam == AF_INET ? 4 : 16;

	QCHECK(inet_pton(fam, src, a) == 1);
	QCHECK(inet_pton(fam, dst, b) == 1);
	return (std::string((char *)a, l) + std::string((char *)b, l) +
	    px_be16(sport) + px_be16(dport));
}

// A whole version 2 header: version/command byte, family byte, then the
// block after the length field.
static inline std::string
px_v2(unsigned vc, unsigned fam, const std::string &body)
{
	return (px_sig + (char)vc + (char)fam + px_be16((unsigned)body.size()) +
	    body);
}

// Puts the CRC-32C of the header (its own value counted as zero) into the
// four value bytes at off.
static inline std::string
px_with_crc(std::string h, size_t off)
{
	uint32_t c;

	h.replace(off, 4, std::string(4, '\0'));
	c = px_ref_crc32c(h);
	h[off] = (char)(c >> 24);
	h[off + 1] = (char)(c >> 16);
	h[off + 2] = (char)(c >> 8);
	h[off + 3] = (char)c;
	return (h);
}

#endif // PROXY_ENV_H
