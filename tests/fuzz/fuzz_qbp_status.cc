// Fuzz target for the health probe's reading of an answer's first line:
// free text never matches a status it does not spell out in plain digits,
// and a line with a known version matches exactly when its digits name the
// status expected.
#include <ctype.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "qas.h"
#include "qbp.h"

namespace {

// The first line as the probe keeps it: at most 127 bytes, cut at the first
// NUL, CR or LF.
std::string
first_line(const uint8_t *d, size_t n)
{
	std::string s;

	for (size_t i = 0; i < n && s.size() < 127; i++) {
		if (d[i] == '\0' || d[i] == '\r' || d[i] == '\n')
			break;
		s += (char)d[i];
	}
	return (s);
}

// A maximal run of digits right after white space, naming the status.
bool
spelled_out(const std::string &s, unsigned exp)
{
	const std::string want = std::to_string(exp);

	for (size_t i = 1; i < s.size(); i++) {
		if (!isdigit((unsigned char)s[i]) ||
		    !isspace((unsigned char)s[i - 1]))
			continue;
		size_t e = i;
		while (e < s.size() && isdigit((unsigned char)s[e]))
			e++;
		size_t z = i;
		while (z + 1 < e && s[z] == '0')
			z++;
		if (s.compare(z, e - z, want) == 0)
			return (true);
	}
	return (false);
}

// After "HTTP/1.1" and white space: blanks, then the status in digits.
bool
reference(const std::string &rest, unsigned exp)
{
	size_t i = 0;

	while (i < rest.size() && isspace((unsigned char)rest[i]))
		i++;
	size_t b = i;
	while (i < rest.size() && isdigit((unsigned char)rest[i]))
		i++;
	if (i == b)
		return (false);
	while (b + 1 < i && rest[b] == '0')
		b++;
	return (rest.compare(b, i - b, std::to_string(exp)) == 0);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return (0);
	// Byte 0: the form; byte 1: the status expected, near 200 or near
	// the largest a status field holds.
	unsigned exp = data[1] < 250 ? 200u + data[1] % 8 :
	    UINT_MAX - (unsigned)(data[1] - 250);
	std::string text = first_line(data + 2, size - 2);

	if (data[0] & 1) {
		int happy = QBP_StatusHappy(text.c_str(), exp);
		QCHECK(happy == 0 || happy == 1);
		if (happy)
			QCHECK(text.compare(0, 5, "HTTP/") == 0 &&
			    spelled_out(text, exp));
	} else {
		std::string ws = (data[0] & 2) ? "\t" : " ";
		std::string line = ("HTTP/1.1" + ws + text).substr(0, 127);
		std::string rest = line.substr(9);
		QCHECK(QBP_StatusHappy(line.c_str(), exp) ==
		    (int)reference(rest, exp));
	}
	return (0);
}
