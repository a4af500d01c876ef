// Expiry: the times at which an object stops being fresh and its grace
// ends, with the request's own upper limits on ttl and grace.
#include <stddef.h>

#include "qas.h"
#include "qexp.h"
#include "qobj.h"
#include "qreq.h"

qtim_real
EXP_Ttl(const struct req *req, const struct objcore *oc)
{
	qtim_dur r;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	r = oc->ttl;
	if (req != NULL) {
		QCHECK_OBJ(req, REQ_MAGIC);
		if (req->d_ttl > 0. && req->d_ttl < r)
			r = req->d_ttl;
	}
	return (oc->t_origin + r);
}

qtim_real
EXP_Ttl_grace(const struct req *req, const struct objcore *oc)
{
	qtim_dur g, d;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	d = oc->ttl;
	g = oc->grace;
	if (req != NULL) {
		QCHECK_OBJ(req, REQ_MAGIC);
		if (req->d_grace >= 0. && req->d_grace < g)
			g = req->d_grace;
		if (req->d_ttl > 0. && req->d_ttl < d)
			d = req->d_ttl;
	}
	return ((oc->t_origin + d) + g);
}
