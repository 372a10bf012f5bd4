#include "pagetables/exception_entry.h"

    .text
EXCEPTION_ENTRY page_fault_entry, page_fault_handle
EXCEPTION_ENTRY vc_entry_early, do_vc_no_ghcb
EXCEPTION_ENTRY vc_entry_main, vc_main_handler

    .section .note.GNU-stack, "", @progbits
