// Test hooks of the object-cache stand-ins: attributes a test hands in
// for an object core until the object cache stores them.
#ifndef STUBS_OBJ_H_INCLUDED
#define STUBS_OBJ_H_INCLUDED

#include <sys/types.h>

#include "qobj-t.h"

// Makes ObjGetAttr return ptr and len for this core and attribute (a null
// ptr forgets it); the memory stays the caller's.
void STUB_ObjSetAttr(const struct objcore *oc, enum obj_attr attr,
    const void *ptr, ssize_t len);

#endif
