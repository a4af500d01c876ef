// The std module's generated interface, for C++: its argument records have
// members named "bool", a keyword there, so they are read under another
// name. Include after every standard header.
#ifndef STD_CXX_H
#define STD_CXX_H

extern "C" {
#define bool bool_
#include "qmod_std_if.h"
#undef bool
}

#endif /* STD_CXX_H */
