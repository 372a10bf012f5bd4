/* A stub of the boot stubs' body, for a handler the test controls; apart
 * from the harness so that a test binary without that handler can link the
 * harness. */
#include "pagetables/exception_entry.h"

    .text
EXCEPTION_ENTRY test_exception_entry, test_exception_handler

    .section .note.GNU-stack, "", @progbits
