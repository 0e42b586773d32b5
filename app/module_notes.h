// module_notes.h: what the key store's modules have to say
// (keystore/module_messages.h), shown under extended results only, so that
// the specified output never changes, but for a module left out.
//
//   - What a module wrote while it served the provider under test is shown
//     after the next status line, one information line per line it wrote:
//     "  I: Module NAME wrote during C_FUNCTION: TEXT", or "... wrote
//     between calls: TEXT" (control characters as "."); a part that was cut
//     says how many bytes were dropped, and so does what was held beyond 1
//     MiB until the next status line. What modules write while they are
//     merely listed goes nowhere.
//   - A status line that failed because of what a provider's own call
//     answered (keystore/deciding_call.h) is followed by that call:
//     "  I: (C_Decrypt: CKR_GENERAL_ERROR)".
//   - A module whose initialization failed is named at once, on standard
//     error: "W: PKCS#11 module 'NAME' failed to initialize: STATUS
//     (CKR_...)." with the status as a status line shows it; so is one
//     whose slot list could not be read, once: "W: PKCS#11 module 'NAME'
//     failed to list its slots: STATUS (C_GetSlotList: CKR_...)."
//   - A module left out (a function list it cannot be called by, or one
//     that ended or hung the process before: supervisor/) is named at once
//     on standard error, with or without extended results: "W: PKCS#11
//     module 'NAME' was left out: WHY."
#pragma once

namespace varnok {

// installModuleNotes installs the module message sink.
void installModuleNotes();

// startModuleNotesAfterLines installs the report listener that shows the
// held notes after each status line, passing the line on to the listener
// installed before it (the run record); stopModuleNotes removes it and shows
// what is still held.
void startModuleNotesAfterLines();
void stopModuleNotes();

}  // namespace varnok
