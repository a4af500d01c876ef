// Functions of libquorlan that only modules call: named here, so that the
// daemon, which takes this library whole, holds them and exports them to
// the modules it loads.
#include "qas.h"
#include "qbm.h"
#include "qrnd.h"
#include "qsb.h"

extern "C" {

extern const void *const qmod_libquorlan_kept[];
const void *const qmod_libquorlan_kept[] = {
	// directors
	reinterpret_cast<const void *>(qbm_set),
	reinterpret_cast<const void *>(qbm_clear),
	reinterpret_cast<const void *>(qbm_test),
	reinterpret_cast<const void *>(qbm_fini),
	reinterpret_cast<const void *>(QRND_RandomTestable),
	reinterpret_cast<const void *>(QRND_RandomTestableDouble),
	reinterpret_cast<const void *>(QSB_indent),
	reinterpret_cast<const void *>(QSB_quote),
	reinterpret_cast<const void *>(QSB_cat),
	reinterpret_cast<const void *>(QSB_printf),
	reinterpret_cast<const void *>(QAS_Fail),
};

}
