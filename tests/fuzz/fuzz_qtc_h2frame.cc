// The HTTP/2 emulation's frame reader on arbitrary bytes: a frame header
// and payload must be taken apart or refused, never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qtc_h2_frame.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string err;
	h2_frame f;

	if (size < H2_FRAME_HEAD)
		return (0);
	h2_frame_read_head(data, &f);
	f.payload.assign((const char *)data + H2_FRAME_HEAD,
	    size - H2_FRAME_HEAD);
	// The receive thread reads exactly the announced length.
	f.size = (uint32_t)f.payload.size();
	if (h2_frame_parse(&f, err) == nullptr && f.body_off + f.body_len >
	    f.payload.size())
		__builtin_trap();
	return (0);
}
