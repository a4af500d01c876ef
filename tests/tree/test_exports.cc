// A test program linked with the export option: a module it loads resolves
// a daemon function that nothing in the program calls.
#include <dlfcn.h>

#include <cstring>

#include <gtest/gtest.h>

namespace {

typedef const char *hk_reason_f(unsigned);

TEST(Exports, ModuleResolvesFunctionsTheProgramNeverCalls)
{
	// RTLD_NOW: an unexported or absent function fails the load itself.
	void *h = dlopen(HK_CALLBACK_SO, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(nullptr, h) << dlerror();
	auto *f = reinterpret_cast<hk_reason_f *>(dlsym(h, "hk_reason"));
	ASSERT_NE(nullptr, f) << dlerror();

	// Reason phrases as RFC 9110 gives them.
	static const struct {
		unsigned	status;
		const char	*reason;
	} rows[] = {
		{ 200, "OK" },
		{ 404, "Not Found" },
		{ 503, "Service Unavailable" },
	};
	for (const auto &r : rows)
		EXPECT_STREQ(r.reason, f(r.status)) << r.status;
	EXPECT_EQ(0, dlclose(h));
}

}
