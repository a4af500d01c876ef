// The delivery half of the gzip benchmark (gzip_deliver.cc).
#ifndef GZIP_DELIVER_H
#define GZIP_DELIVER_H

#include <string>

// Prints a delivery-gunzip hit of `text` as a ratio to a plain hit of the
// same text; 1 if either delivery gave other bytes.
int gzip_deliver_report(const std::string &text);

#endif // GZIP_DELIVER_H
